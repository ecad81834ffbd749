#pragma once
// Tone playback on the default output: the sound server's where one answers (pulse_sources.h),
// otherwise a PortAudio output stream on the default output device (blocking writes).
// Several WAV files of one format play through one stream, so they follow each other with no gap.
// No output device, or a WAV that is not 16-bit PCM, means false and silence.
#include "ombrel/platform/tone_output.h"

namespace ombrel::linux_platform {

class PortAudioToneOutput : public platform::ToneOutput {
  public:
    bool play_wav(const std::vector<std::uint8_t>& wav) override;
    bool play_wavs(const std::vector<std::vector<std::uint8_t>>& wavs) override;
};

}  // namespace ombrel::linux_platform
