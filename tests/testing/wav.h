/*
 * Builds a whole RIFF/WAVE file as a byte string. The samples are generated first, because the
 * header's two size fields depend on their total length. Header numbers and samples both go
 * through one little-endian writer.
 */
#pragma once
// Test WAV files built in memory: PCM, any rate, channel count and sample width.
#include <cmath>
#include <cstdint>
#include <string>

namespace ombrel::testing {

// Writes the low `bytes` bytes of v, lowest first: 0x0102 with 2 bytes gives 02 01.
inline void put_le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

// A sine tone of `frames` frames (440 Hz, half scale) in every channel.
inline std::string make_wav(int rate, int channels, int bits, std::size_t frames, double freq = 440.0) {
    const int width = bits / 8;
    std::string data;
    data.reserve(frames * static_cast<std::size_t>(channels * width));
    for (std::size_t i = 0; i < frames; ++i) {
        double s = 0.5 * std::sin(2 * M_PI * freq * static_cast<double>(i) / rate);
        for (int c = 0; c < channels; ++c) {
            if (width == 1) {
                // 8-bit PCM is unsigned with silence at 128; the half-scale peak 63.5 truncates to
                // 63, so values stay within 65 to 191.
                put_le(data, static_cast<std::uint32_t>(128 + static_cast<int>(s * 127)), 1);
            } else {
                // Wider samples are signed: at 16 bits the peak is 0.5 * 32767, cut to 16383.
                // Negative values keep their two's complement low bytes.
                put_le(data, static_cast<std::uint32_t>(static_cast<std::int32_t>(s * ((1 << (bits - 1)) - 1))), width);
            }
        }
    }
    std::string w = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 44 header bytes - 8 = 36, plus the samples.
    put_le(w, static_cast<std::uint32_t>(36 + data.size()), 4);
    w += "WAVEfmt ";
    put_le(w, 16, 4);
    put_le(w, 1, 2);
    put_le(w, static_cast<std::uint32_t>(channels), 2);
    put_le(w, static_cast<std::uint32_t>(rate), 4);
    put_le(w, static_cast<std::uint32_t>(rate * channels * width), 4);
    put_le(w, static_cast<std::uint32_t>(channels * width), 2);
    put_le(w, static_cast<std::uint32_t>(bits), 2);
    w += "data";
    put_le(w, static_cast<std::uint32_t>(data.size()), 4);
    return w + data;
}

}  // namespace ombrel::testing
