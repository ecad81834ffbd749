#pragma once
// The microphone: float32 input streams on the default input device or a named one. Where a sound
// server answers, its sources are the devices and they record through the server's own client
// library (pulse_sources.h); elsewhere PortAudio's input devices, under the process's PortAudio
// session (portaudio_session.h).
#include "ombrel/platform/audio_input.h"

namespace ombrel::linux_platform {

class PortAudioInput : public platform::AudioInput {
  public:
    platform::InputDevice default_input() override;
    std::vector<platform::InputDevice> list_input_devices() override;
    std::unique_ptr<platform::AudioInputStream> open_input(const std::string& device, int sample_rate_hz, int channels,
                                                           int frames_per_block,
                                                           platform::BlockCallback callback) override;
    void refresh() override;
};

}  // namespace ombrel::linux_platform
