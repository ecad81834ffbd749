#pragma once
// The sound server (PulseAudio, or PipeWire's PulseAudio service) through its own client library.
// PortAudio reaches the server only through ALSA's "pulse" device, which always records the
// server's default source, and its start-up opens every device ALSA's configuration names,
// loading each plugin and what it links (the A52 encoder alone maps libavcodec and its codecs).
// Where a server answers, the microphones and the tones go to it directly instead.
#include <cstddef>
#include <cstdint>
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

// The server's default source; nothing when no server answers or it has none.
std::optional<platform::InputDevice> pulse_default_source();

// Opens (does not start) a float32 stream on the source named `source` (empty: the server's
// default source), delivering blocks of `frames_per_block` frames on the client library's own
// thread. Null when no server answers; throws platform::AudioError when the server refuses.
std::unique_ptr<platform::AudioInputStream> open_pulse_source(const std::string& source, int sample_rate_hz,
                                                              int channels, int frames_per_block,
                                                              platform::BlockCallback callback);

// Signed 16-bit little-endian samples, interleaved.
struct PcmChunk {
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
};
// Plays the chunks one after the other on the server's default output, returning once they have
// been played. Nothing when no server answers; false when the playback failed.
std::optional<bool> pulse_play(const std::vector<PcmChunk>& chunks, int sample_rate_hz, int channels);

}  // namespace ombrel::linux_platform
