#pragma once
// In-memory WAV files: PCM, 16-bit signed little-endian, one channel, the canonical 44-byte header.
#include <cstdint>
#include <vector>

namespace ombrel::wav {

inline constexpr std::size_t HEADER_BYTES = 44;

// A complete WAV file holding `samples` at `sample_rate_hz`.
std::vector<std::uint8_t> encode_pcm16_mono(const std::vector<std::int16_t>& samples, int sample_rate_hz);

}  // namespace ombrel::wav
