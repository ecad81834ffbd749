/*
 * Computes GELU and softmax in place, choosing the path at run time: AVX-512 first, then AVX2 with
 * FMA, else a plain loop. The reference kernels skip both vector paths.
 */
#include "ombrel/engines/common/activations.h"

#include <algorithm>
#include <cmath>

#include "ombrel/engines/common/reference.h"
#include "ombrel/engines/common/simd_math.h"

namespace ombrel::engines {

void gelu(float* x, std::size_t n) {
    if (!reference_kernels() && simd::has_avx512()) {
        simd::gelu_avx512(x, n);
        return;
    }
    if (!reference_kernels() && simd::has_avx2_fma()) {
        simd::gelu_avx2(x, n);
        return;
    }
    constexpr float INV_SQRT2 = 0.70710678118654752440f;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * INV_SQRT2));
    }
}

void softmax(float* x, int n) {
    const bool exact = reference_kernels();
    if (!exact && simd::has_avx512()) {
        simd::softmax_avx512(x, n);
        return;
    }
    if (!exact && simd::has_avx2_fma()) {
        simd::softmax_avx2(x, n);
        return;
    }
    float mx = simd::LOWEST;
    for (int i = 0; i < n; ++i) {
        mx = std::max(mx, x[i]);
    }
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        // With the maximum subtracted, no exponent exceeds 0 and exp cannot overflow. A row {1, 1,
        // LOWEST} becomes {1, 1, 0}, sums to 2 and ends as {0.5, 0.5, 0}.
        x[i] = x[i] == simd::LOWEST ? 0.0f : exact ? std::exp(x[i] - mx) : simd::exp_approx(x[i] - mx);
        sum += x[i];
    }
    // A fully disabled row sums to 0; the zero factor avoids dividing by it.
    const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
    for (int i = 0; i < n; ++i) {
        x[i] *= inv;
    }
}

}  // namespace ombrel::engines
