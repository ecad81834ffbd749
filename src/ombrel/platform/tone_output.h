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
    // Plays several WAV files one after the other with no gap between them (all of one format).
    virtual bool play_wavs(const std::vector<std::vector<std::uint8_t>>& wavs) {
        bool ok = true;
        for (const auto& w : wavs) {
            ok = play_wav(w) && ok;
        }
        return ok;
    }
};

}  // namespace ombrel::platform
