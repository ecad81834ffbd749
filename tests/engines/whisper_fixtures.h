/*
 * Finds, loads and compares data for the whisper tests. Paths start from one folder, which the
 * environment can move; files are read whole as bytes, then parsed as JSON or taken as raw floats.
 * The reader does not report a missing file: it yields an empty string, which the JSON parser
 * refuses but the float reader turns into an empty vector. The error measures cover only the
 * length both inputs share, so callers have to compare sizes themselves.
 */
#pragma once
// Access to the golden fixtures of tools/reference/make_whisper_fixtures.py.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace ombrel::testing {

inline std::string whisper_fixtures() {
    const char* dir = std::getenv("OMBREL_TEST_FIXTURES");
    return std::string(dir != nullptr ? dir : OMBREL_SOURCE_DIR "/tests/fixtures") + "/whisper";
}

inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline const nlohmann::json& whisper_golden() {
    // Parsed once, on first use, and kept until the process ends, so references into it stay
    // valid.
    static const nlohmann::json golden = nlohmann::json::parse(read_bytes(whisper_fixtures() + "/golden.json"));
    return golden;
}

inline std::vector<float> read_f32(const std::string& path) {
    const std::string bytes = read_bytes(path);
    // Up to 3 trailing bytes are dropped: 10 bytes give 2 floats.
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// The generator of make_whisper_fixtures.py's test_audio, bit for bit.
inline std::vector<float> fixture_audio(std::size_t n, std::uint32_t seed) {
    std::vector<float> out(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        // The wrap modulo 2^32 is part of the generator, so x has to stay an unsigned 32-bit
        // value.
        x = 1664525u * x + 1013904223u;
        const double noise = static_cast<double>(x >> 8) / 16777216.0 - 0.5;
        const double t = static_cast<double>(i) / 16000.0;
        double sig =
            0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1375.5 * t) * std::sin(2 * M_PI * 1.7 * t);
        sig += 0.1 * noise;
        out[i] = static_cast<float>(sig);
    }
    return out;
}

// Largest |a - b| over the largest |b|.
inline double relative_error(const std::vector<float>& a, const std::vector<float>& b) {
    double diff = 0.0;
    // Starting above zero keeps the quotient finite when b is all zeros.
    double scale = 1e-30;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        diff = std::max(diff, static_cast<double>(std::fabs(a[i] - b[i])));
        scale = std::max(scale, static_cast<double>(std::fabs(b[i])));
    }
    return diff / scale;
}

inline double max_abs_error(const std::vector<float>& a, const std::vector<float>& b) {
    double diff = 0.0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        diff = std::max(diff, static_cast<double>(std::fabs(a[i] - b[i])));
    }
    return diff;
}

}  // namespace ombrel::testing
