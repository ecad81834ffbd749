#pragma once
// Synchronous playback of an in-memory WAV file.
#include <cstdint>
#include <vector>

namespace ombrel::platform {

class ToneOutput {
  public:
    virtual ~ToneOutput() = default;
    // Plays the whole WAV and returns when it has played; false on any failure.
    virtual bool play_wav(const std::vector<std::uint8_t>& wav) = 0;
};

}  // namespace ombrel::platform
