#pragma once
// One recording on its way to a recogniser: the encoded bytes, their format and the length of
// the speech they hold.
#include <string>

namespace ombrel {

enum class AudioFormat { Wav, OggOpus };

// The short name the proxy and the log lines use: "wav" or "ogg".
constexpr const char* audio_format_name(AudioFormat format) {
    return format == AudioFormat::OggOpus ? "ogg" : "wav";
}

struct Recording {
    std::string bytes;
    AudioFormat format = AudioFormat::Wav;
    double duration_s = 0.0;  // 0 when unknown
};

}  // namespace ombrel
