// A recording from outside (WAV, OGG/Opus or anything libsndfile recognises): decoded, mixed
// down and resampled to 16 kHz.
#include <cstdint>
#include <string_view>

#include "ombrel/engines/whisper/audio.h"
#include "ombrel/engines/whisper/whisper.h"

using namespace ombrel::whisper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)decode_audio(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const AudioError&) {
    }
    return 0;
}
