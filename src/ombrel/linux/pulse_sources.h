#pragma once
// The sound server's microphones (PulseAudio, or PipeWire's PulseAudio service): PortAudio reaches
// the server only through ALSA's "pulse" device, which always records the server's default
// source, so choosing among the server's sources and recording from one goes through libpulse.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/platform/audio_input.h"

namespace ombrel::linux_platform {

// The server's sources that record (its monitors of outputs left out), named by their source
// names, which the server keeps from one session to the next. Nothing when no server answers
// within a few seconds.
std::optional<std::vector<platform::InputDevice>> pulse_sources();

// Opens (does not start) a float32 stream on the source named `source`, delivering blocks of
// `frames_per_block` frames on the client library's own thread. Throws platform::AudioError.
std::unique_ptr<platform::AudioInputStream> open_pulse_source(const std::string& source, int sample_rate_hz,
                                                              int channels, int frames_per_block,
                                                              platform::BlockCallback callback);

}  // namespace ombrel::linux_platform
