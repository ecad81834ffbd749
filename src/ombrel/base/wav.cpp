/*
 * Builds a WAV file in one pass by appending the header fields in their fixed order, then the
 * samples. The put_ helpers write low byte first by shifting, whatever the byte order of the
 * machine.
 */
#include "ombrel/base/wav.h"

namespace ombrel::wav {

namespace {
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_tag(std::vector<std::uint8_t>& out, const char* tag) {
    out.insert(out.end(), tag, tag + 4);
}
}  // namespace

std::vector<std::uint8_t> encode_pcm16_mono(const std::vector<std::int16_t>& samples, int sample_rate_hz) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out;
    out.reserve(HEADER_BYTES + data_bytes);
    put_tag(out, "RIFF");
    // The RIFF size leaves out its own 8 bytes of tag and size: 44 - 8 = 36, so two samples give
    // 40.
    put_u32(out, 36 + data_bytes);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);  // PCM format chunk size
    put_u16(out, 1);   // PCM
    put_u16(out, 1);   // channels
    put_u32(out, static_cast<std::uint32_t>(sample_rate_hz));
    put_u32(out, static_cast<std::uint32_t>(sample_rate_hz) * 2);  // byte rate
    put_u16(out, 2);                                               // block align
    put_u16(out, 16);                                              // bits per sample
    put_tag(out, "data");
    put_u32(out, data_bytes);
    for (std::int16_t s : samples) {
        // The cast keeps the two's complement bits: -2 becomes 0xFFFE and is written as FE FF.
        put_u16(out, static_cast<std::uint16_t>(s));
    }
    return out;
}

}  // namespace ombrel::wav
