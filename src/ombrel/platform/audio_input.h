#pragma once
// The microphone as the recorder sees it: the default input device and float32 input streams on
// it, delivered block by block on the audio library's own thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace ombrel::platform {

// A failure reported by the audio library; the message is the library's text.
class AudioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct InputDevice {
    std::string name;
    double default_sample_rate = 0.0;
};

// The status flags of a block (the values PortAudio uses).
namespace audio_status {
inline constexpr unsigned long INPUT_UNDERFLOW = 0x1;
inline constexpr unsigned long INPUT_OVERFLOW = 0x2;
inline constexpr unsigned long OUTPUT_UNDERFLOW = 0x4;
inline constexpr unsigned long OUTPUT_OVERFLOW = 0x8;
inline constexpr unsigned long PRIMING_OUTPUT = 0x10;
}  // namespace audio_status

// Receives each block: `frames` float samples of one channel and the block's status flags.
using BlockCallback = std::function<void(const float* samples, std::size_t frames, unsigned long status_flags)>;

class AudioInputStream {
  public:
    virtual ~AudioInputStream() = default;
    virtual void start() = 0;  // throws AudioError
    // Stops and closes; after it returns the callback is never called again. Throws AudioError.
    virtual void close() = 0;
};

class AudioInput {
  public:
    virtual ~AudioInput() = default;
    // Throws AudioError when there is no default input device.
    virtual InputDevice default_input() = 0;
    // Opens (does not start) a stream on the default input device. Throws AudioError.
    virtual std::unique_ptr<AudioInputStream> open_input(int sample_rate_hz, int channels, int frames_per_block,
                                                         BlockCallback callback) = 0;
    // Makes the library forget its device list and enumerate the devices afresh. Throws AudioError.
    virtual void refresh() = 0;
};

}  // namespace ombrel::platform
