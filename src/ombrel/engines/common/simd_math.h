#pragma once
// Vectorised float maths shared by the engines' kernels: exp, erf, softmax and GELU on eight
// AVX2/FMA lanes, with the scalar exp they approximate. Callers check has_avx2_fma() first and
// keep their own scalar reference path.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#define OMBREL_AVX2_FMA __attribute__((target("avx2,fma")))

namespace ombrel::simd {

inline bool has_avx2_fma() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

// Rounds to the nearest integer, ties to even, for |v| < 2^22 (the float adder does the
// rounding); unlike nearbyint it needs no call on the base x86-64 instruction set.
inline float round_even(float v) {
    constexpr float MAGIC = 12582912.0f;  // 1.5 * 2^23
    return (v + MAGIC) - MAGIC;
}

// exp by range reduction to [-ln2/2, ln2/2] and a degree-6 polynomial; 0 below -87.
constexpr float EXP_LOW = -87.0f;
constexpr float EXP_HIGH = 88.0f;
constexpr float LOG2E = 1.44269504088896341f;
constexpr float LN2_HI = 0.693145751953125f;
constexpr float LN2_LO = 1.42860682030941723212e-6f;

inline float exp_approx(float x) {
    if (!(x >= EXP_LOW)) {
        return 0.0f;
    }
    x = std::min(x, EXP_HIGH);
    const float n = round_even(x * LOG2E);
    const float r = x - n * LN2_HI - n * LN2_LO;
    float p = 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23;
    return p * std::bit_cast<float>(bits);
}

constexpr float LOWEST = std::numeric_limits<float>::lowest();

OMBREL_AVX2_FMA inline float hsum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

OMBREL_AVX2_FMA inline float hmax(__m256 v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// exp_approx on eight lanes.
OMBREL_AVX2_FMA inline __m256 exp8(__m256 x) {
    const __m256 live = _mm256_cmp_ps(x, _mm256_set1_ps(EXP_LOW), _CMP_GE_OQ);
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(EXP_LOW)), _mm256_set1_ps(EXP_HIGH));
    const __m256 n =
        _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(LOG2E)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(LN2_HI), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(LN2_LO), r);
    __m256 p = _mm256_set1_ps(1.0f / 720.0f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_and_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(bits)), live);
}

// The first i lanes set, for the tail of a row.
OMBREL_AVX2_FMA inline __m256i tail_mask(int i) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(i), lanes);
}

// Max-subtracted softmax of one row in place; entries equal to the lowest float become 0.
OMBREL_AVX2_FMA inline void softmax_avx2(float* x, int n) {
    const __m256 low = _mm256_set1_ps(LOWEST);
    __m256 mx = low;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        mx = _mm256_max_ps(mx, _mm256_loadu_ps(x + i));
    }
    float top = hmax(mx);
    for (int j = i; j < n; ++j) {
        top = std::max(top, x[j]);
    }
    const __m256 shift = _mm256_set1_ps(top);
    __m256 sum = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 e = _mm256_andnot_ps(_mm256_cmp_ps(v, low, _CMP_EQ_OQ), exp8(_mm256_sub_ps(v, shift)));
        _mm256_storeu_ps(x + i, e);
        sum = _mm256_add_ps(sum, e);
    }
    if (i < n) {
        const __m256i mask = tail_mask(n - i);
        const __m256 v = _mm256_maskload_ps(x + i, mask);
        __m256 e = _mm256_andnot_ps(_mm256_cmp_ps(v, low, _CMP_EQ_OQ), exp8(_mm256_sub_ps(v, shift)));
        e = _mm256_and_ps(e, _mm256_castsi256_ps(mask));
        _mm256_maskstore_ps(x + i, mask, e);
        sum = _mm256_add_ps(sum, e);
    }
    const float total = hsum(sum);
    const __m256 inv = _mm256_set1_ps(total > 0.0f ? 1.0f / total : 0.0f);
    for (i = 0; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), inv));
    }
    if (i < n) {
        const __m256i mask = tail_mask(n - i);
        _mm256_maskstore_ps(x + i, mask, _mm256_mul_ps(_mm256_maskload_ps(x + i, mask), inv));
    }
}

// erf to 2e-7: an odd polynomial below 0.75, 1 - t·P(t)·exp(-x²) with t = 1/(1 + 0.36·x)
// above (least-squares fits, 1.5e-9 relative and 4e-12 absolute).
constexpr float ERF_SMALL[] = {1.128379166e+00f,  -3.761261995e-01f, 1.128339333e-01f,
                               -2.683545428e-02f, 5.116025439e-03f,  -6.761432239e-04f};
constexpr float ERF_LARGE[] = {2.006304215e-01f,  2.318121090e-01f, 4.783966704e-02f, 5.513534465e-01f,
                               -4.946107434e-01f, 6.467169117e-01f, -1.837489627e-01f};
constexpr float ERF_T = 0.36f;
constexpr float ERF_SPLIT = 0.75f;

OMBREL_AVX2_FMA inline __m256 erf8(__m256 x) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 a = _mm256_andnot_ps(sign, x);
    const __m256 z = _mm256_mul_ps(a, a);
    __m256 q = _mm256_set1_ps(ERF_SMALL[5]);
    for (int i = 4; i >= 0; --i) {
        q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(ERF_SMALL[i]));
    }
    const __m256 small = _mm256_mul_ps(a, q);
    const __m256 t =
        _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(_mm256_set1_ps(ERF_T), a, _mm256_set1_ps(1.0f)));
    __m256 p = _mm256_set1_ps(ERF_LARGE[6]);
    for (int i = 5; i >= 0; --i) {
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(ERF_LARGE[i]));
    }
    const __m256 tail = _mm256_mul_ps(_mm256_mul_ps(t, p), exp8(_mm256_sub_ps(_mm256_setzero_ps(), z)));
    const __m256 large = _mm256_min_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), tail), _mm256_set1_ps(1.0f));
    const __m256 r = _mm256_blendv_ps(large, small, _mm256_cmp_ps(a, _mm256_set1_ps(ERF_SPLIT), _CMP_LT_OQ));
    return _mm256_or_ps(r, _mm256_and_ps(sign, x));
}

// Exact GELU, 0.5 x (1 + erf(x / sqrt 2)), in place.
OMBREL_AVX2_FMA inline void gelu_avx2(float* x, std::size_t n) {
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 inv_sqrt2 = _mm256_set1_ps(0.70710678118654752440f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 e = erf8(_mm256_mul_ps(v, inv_sqrt2));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, e)));
    }
    if (i < n) {
        const __m256i mask = tail_mask(static_cast<int>(n - i));
        const __m256 v = _mm256_maskload_ps(x + i, mask);
        const __m256 e = erf8(_mm256_mul_ps(v, inv_sqrt2));
        _mm256_maskstore_ps(x + i, mask, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, e)));
    }
}

}  // namespace ombrel::simd
