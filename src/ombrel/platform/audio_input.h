#pragma once
// The microphone as the recorder sees it: the input devices, and float32 input streams on one of
// them, delivered block by block on the audio library's own thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel::platform {

// A failure reported by the audio library; the message is the library's text.
class AudioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct InputDevice {
    // What identifies the device from one run to the next (what a saved choice keeps).
    std::string name;
    double default_sample_rate = 0.0;
    // The device as the user knows it (for a list to choose from); may equal `name`.
    std::string description;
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
    // The devices that can record, each name once, in the audio system's order. Throws AudioError.
    virtual std::vector<InputDevice> list_input_devices() = 0;
    // Opens (does not start) a stream on the input device named `device` (a name from
    // list_input_devices), or on the system default when `device` is empty. Throws AudioError,
    // also when no device has that name.
    virtual std::unique_ptr<AudioInputStream> open_input(const std::string& device, int sample_rate_hz, int channels,
                                                         int frames_per_block, BlockCallback callback) = 0;
    // Makes the library forget its device list and enumerate the devices afresh. Throws AudioError.
    virtual void refresh() = 0;
};

}  // namespace ombrel::platform
