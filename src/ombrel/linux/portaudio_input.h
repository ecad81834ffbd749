#pragma once
// The microphone through PortAudio: float32 input streams on the default input device, opened
// under the process's PortAudio session (portaudio_session.h).
#include "ombrel/platform/audio_input.h"

namespace ombrel::linux_platform {

class PortAudioInput : public platform::AudioInput {
  public:
    platform::InputDevice default_input() override;
    std::unique_ptr<platform::AudioInputStream> open_input(int sample_rate_hz, int channels, int frames_per_block,
                                                           platform::BlockCallback callback) override;
    void refresh() override;
};

}  // namespace ombrel::linux_platform
