#pragma once
// Reproducible test data for the numeric kernels: n floats uniform in [-scale, scale].
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace ombrel::testing {

inline std::vector<float> random_values(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = d(rng);
    }
    return v;
}

}  // namespace ombrel::testing
