/*
 * The kernels are layered: softmax and erf call the vector exp, and GELU calls erf on its scaled
 * input. Softmax and GELU rewrite the caller's array in place through unaligned loads and stores,
 * and masks cover the last partial block, so nothing at or past index n is read or written.
 * Eight-lane and sixteen-lane forms stay bit-identical only while their operations, constants and
 * summation order match, so a change to one has to be made in the other.
 */
#pragma once
// Vectorised float maths shared by the engines' kernels: exp, erf, softmax and GELU on eight
// AVX2/FMA lanes, with the scalar exp they approximate, and the same on sixteen AVX-512 lanes
// with the same bits. Callers check has_avx2_fma() (has_avx512() for the wide forms) first and
// keep their own scalar reference path.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

// The attribute enables these instructions for one function at a time, so the including file can
// be built for base x86-64. Executing such a function on a CPU without them raises an illegal
// instruction.
#define OMBREL_AVX2_FMA __attribute__((target("avx2,fma")))
// AVX512DQ supplies the 256-bit float extract and the float and/or/andnot used below; AVX2 and FMA
// are listed because the wide kernels also work on 256-bit halves.
#define OMBREL_AVX512 __attribute__((target("avx2,fma,avx512f,avx512dq")))

// GCC 12 takes the undefined pass-through lanes of its AVX-512 intrinsics for uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace ombrel::simd {

inline bool has_avx2_fma() {
    // The CPU is asked once, on the first call; later calls read the stored answer.
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

inline bool has_avx512() {
    static const bool yes = has_avx2_fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    return yes;
}

// Rounds to the nearest integer, ties to even, for |v| < 2^22 (the float adder does the
// rounding); unlike nearbyint it needs no call on the base x86-64 instruction set.
inline float round_even(float v) {
    // Between 2^23 and 2^24 neighbouring floats are 1 apart, so the addition drops the fraction
    // and the subtraction restores the magnitude: 2.5 gives 12582914.5, which rounds to the even
    // 12582914, hence 2. Compiler options that let float sums be reassociated would cancel the two
    // steps.
    constexpr float MAGIC = 12582912.0f;  // 1.5 * 2^23
    return (v + MAGIC) - MAGIC;
}

// exp by range reduction to [-ln2/2, ln2/2] and a degree-6 polynomial; 0 below -87.
constexpr float EXP_LOW = -87.0f;
// At 88 the power of two is round(126.96) = 127, the largest a finite float can hold; at -87 it is
// round(-125.5) = -126, the smallest normal one. Widening either bound would push the exponent
// field out of range.
constexpr float EXP_HIGH = 88.0f;
constexpr float LOG2E = 1.44269504088896341f;
// ln 2 is split in two. The high part has few enough significant bits that its product with any n
// from -126 to 127 is exact, and the low part then restores the precision it lacks.
constexpr float LN2_HI = 0.693145751953125f;
constexpr float LN2_LO = 1.42860682030941723212e-6f;

inline float exp_approx(float x) {
    // Written as a negated comparison so that NaN also returns 0.
    if (!(x >= EXP_LOW)) {
        return 0.0f;
    }
    // Larger inputs saturate at exp(88), about 1.65e38, and never reach infinity.
    x = std::min(x, EXP_HIGH);
    // x = n·ln2 + r, so exp(x) = 2^n · exp(r). For x = 1, n = 1 and r = 0.3069; the polynomial
    // gives about 1.3591, and doubling it gives 2.7183.
    const float n = round_even(x * LOG2E);
    const float r = x - n * LN2_HI - n * LN2_LO;
    // Taylor coefficients 1/k! in Horner form, highest power first. With |r| at most about 0.347,
    // the first omitted term, r^7/5040, stays near 1.2e-7.
    float p = 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    // Builds 2^n directly as float bits: n + 127 is the biased exponent, from 1 to 254 after the
    // clamps, moved above the 23 mantissa bits.
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23;
    return p * std::bit_cast<float>(bits);
}

// Softmax treats this finite value as the mark of an excluded entry.
constexpr float LOWEST = std::numeric_limits<float>::lowest();

// Folds the upper half onto the lower, then pairs, then singles: ((0+4)+(2+6)) + ((1+5)+(3+7)).
// Both softmax forms finish here, so the order of these additions is part of their matching bits.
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
    // Taken before the clamp, after which no lane would be below the limit. The ordered comparison
    // is false for NaN, so such lanes end as 0, as in the scalar form.
    const __m256 live = _mm256_cmp_ps(x, _mm256_set1_ps(EXP_LOW), _CMP_GE_OQ);
    // Lanes that will be zeroed are clamped too, which keeps their exponent arithmetic in range.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(EXP_LOW)), _mm256_set1_ps(EXP_HIGH));
    const __m256 n =
        _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(LOG2E)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // Each fused step rounds once, whereas the scalar form may round the product and the
    // difference separately, so the last bits of the two can differ.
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

// exp8 on sixteen lanes: the same operations lane by lane, so the same bits.
OMBREL_AVX512 inline __m512 exp16(__m512 x) {
    // The comparison yields a bit mask here, and the zero-masked multiply at the end does the work
    // of exp8's final AND.
    const __mmask16 live = _mm512_cmp_ps_mask(x, _mm512_set1_ps(EXP_LOW), _CMP_GE_OQ);
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(EXP_LOW)), _mm512_set1_ps(EXP_HIGH));
    const __m512 n =
        _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(LOG2E)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(LN2_HI), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(LN2_LO), r);
    __m512 p = _mm512_set1_ps(1.0f / 720.0f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
    return _mm512_maskz_mul_ps(live, p, _mm512_castsi512_ps(bits));
}

// The first i lanes set, for the tail of a row.
OMBREL_AVX2_FMA inline __m256i tail_mask(int i) {
    // Lane j is set when i > j: i = 3 sets lanes 0, 1 and 2. Set lanes are all ones, which serves
    // both masked loads and stores, which test the sign bit, and bitwise ANDs.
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
    // Fewer than eight entries remain here, and they must count towards the maximum before
    // anything is subtracted.
    for (int j = i; j < n; ++j) {
        top = std::max(top, x[j]);
    }
    // With the maximum subtracted, the largest exponent is 0, so every exponential is at most 1
    // and the sum cannot overflow through one large entry.
    const __m256 shift = _mm256_set1_ps(top);
    __m256 sum = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // The explicit mask matters when the whole row is LOWEST: the difference is then 0 and its
        // exponential 1, but the result must be 0.
        const __m256 e = _mm256_andnot_ps(_mm256_cmp_ps(v, low, _CMP_EQ_OQ), exp8(_mm256_sub_ps(v, shift)));
        _mm256_storeu_ps(x + i, e);
        sum = _mm256_add_ps(sum, e);
    }
    if (i < n) {
        const __m256i mask = tail_mask(n - i);
        const __m256 v = _mm256_maskload_ps(x + i, mask);
        __m256 e = _mm256_andnot_ps(_mm256_cmp_ps(v, low, _CMP_EQ_OQ), exp8(_mm256_sub_ps(v, shift)));
        // Lanes past the row were loaded as 0, and exp(0 - top) need not be 0: with top = -2 each
        // would add about 7.39 to the sum.
        e = _mm256_and_ps(e, _mm256_castsi256_ps(mask));
        _mm256_maskstore_ps(x + i, mask, e);
        sum = _mm256_add_ps(sum, e);
    }
    const float total = hsum(sum);
    // A row with no live entry has total 0 and stays all zeros instead of becoming NaN. For {1, 1,
    // LOWEST} the exponentials are 1, 1, 0, the total is 2 and the row becomes 0.5, 0.5, 0.
    const __m256 inv = _mm256_set1_ps(total > 0.0f ? 1.0f / total : 0.0f);
    for (i = 0; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), inv));
    }
    if (i < n) {
        const __m256i mask = tail_mask(n - i);
        _mm256_maskstore_ps(x + i, mask, _mm256_mul_ps(_mm256_maskload_ps(x + i, mask), inv));
    }
}

// softmax_avx2 on sixteen lanes with the same bits: the exponentials are the same, and the two
// halves of each block are added to eight running sums in the order the eight-lane loop adds them.
OMBREL_AVX512 inline void softmax_avx512(float* x, int n) {
    const __m512 low = _mm512_set1_ps(LOWEST);
    __m512 mx = low;
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        mx = _mm512_max_ps(mx, _mm512_loadu_ps(x + i));
    }
    // Between 0 and 15 entries remain, one bit for each: 3 gives binary 111, and 0 gives an empty
    // mask, which makes the next load a no-op.
    const auto rest = static_cast<__mmask16>((1u << (n - i)) - 1u);
    // Lanes outside the mask take LOWEST, so they cannot raise the maximum.
    mx = _mm512_max_ps(mx, _mm512_mask_loadu_ps(low, rest, x + i));
    const __m512 shift = _mm512_set1_ps(hmax(_mm256_max_ps(_mm512_castps512_ps256(mx), _mm512_extractf32x8_ps(mx, 1))));
    __m256 sum = _mm256_setzero_ps();
    for (i = 0; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        const __m512 e = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, low, _CMP_NEQ_UQ), exp16(_mm512_sub_ps(v, shift)));
        _mm512_storeu_ps(x + i, e);
        // Low half first, then high, just as two successive eight-lane steps would add them.
        // Summing in sixteen lanes would round differently.
        sum = _mm256_add_ps(sum, _mm512_castps512_ps256(e));
        sum = _mm256_add_ps(sum, _mm512_extractf32x8_ps(e, 1));
    }
    if (i < n) {
        const __m512 v = _mm512_maskz_loadu_ps(rest, x + i);
        const __m512 e =
            _mm512_maskz_mov_ps(rest & _mm512_cmp_ps_mask(v, low, _CMP_NEQ_UQ), exp16(_mm512_sub_ps(v, shift)));
        _mm512_mask_storeu_ps(x + i, rest, e);
        sum = _mm256_add_ps(sum, _mm512_castps512_ps256(e));
        // The upper half has live lanes only when more than eight entries remain. With 13 left,
        // the low eight go in first and then the other five, matching one full step and one tail
        // step of softmax_avx2.
        if (n - i > 8) {
            sum = _mm256_add_ps(sum, _mm512_extractf32x8_ps(e, 1));
        }
    }
    const float total = hsum(sum);
    const __m512 inv = _mm512_set1_ps(total > 0.0f ? 1.0f / total : 0.0f);
    for (i = 0; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(x + i, _mm512_mul_ps(_mm512_loadu_ps(x + i), inv));
    }
    if (i < n) {
        _mm512_mask_storeu_ps(x + i, rest, _mm512_mul_ps(_mm512_maskz_loadu_ps(rest, x + i), inv));
    }
}

// erf to 2e-7: an odd polynomial below 0.75, 1 - t·P(t)·exp(-x²) with t = 1/(1 + 0.36·x)
// above (least-squares fits, 1.5e-9 relative and 4e-12 absolute).
constexpr float ERF_SMALL[] = {1.128379166e+00f,  -3.761261995e-01f, 1.128339333e-01f,
                               -2.683545428e-02f, 5.116025439e-03f,  -6.761432239e-04f};
// Coefficients are in ascending powers of t, so the Horner loops start from the last one.
constexpr float ERF_LARGE[] = {2.006304215e-01f,  2.318121090e-01f, 4.783966704e-02f, 5.513534465e-01f,
                               -4.946107434e-01f, 6.467169117e-01f, -1.837489627e-01f};
constexpr float ERF_T = 0.36f;
constexpr float ERF_SPLIT = 0.75f;

OMBREL_AVX2_FMA inline __m256 erf8(__m256 x) {
    // -0.0f has only the sign bit set: it strips the sign to get |x| and later puts it back, since
    // erf is odd.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 a = _mm256_andnot_ps(sign, x);
    const __m256 z = _mm256_mul_ps(a, a);
    __m256 q = _mm256_set1_ps(ERF_SMALL[5]);
    for (int i = 4; i >= 0; --i) {
        q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(ERF_SMALL[i]));
    }
    // Both branches are computed for every lane and the blend picks one, so neither needs a jump.
    const __m256 small = _mm256_mul_ps(a, q);
    const __m256 t =
        _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(_mm256_set1_ps(ERF_T), a, _mm256_set1_ps(1.0f)));
    __m256 p = _mm256_set1_ps(ERF_LARGE[6]);
    for (int i = 5; i >= 0; --i) {
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(ERF_LARGE[i]));
    }
    // Once a² passes 87 the exponential is exactly 0, so erf becomes exactly 1 from about |x| =
    // 9.33.
    const __m256 tail = _mm256_mul_ps(_mm256_mul_ps(t, p), exp8(_mm256_sub_ps(_mm256_setzero_ps(), z)));
    // The cap stops rounding or fitting error from lifting the result above 1.
    const __m256 large = _mm256_min_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), tail), _mm256_set1_ps(1.0f));
    const __m256 r = _mm256_blendv_ps(large, small, _mm256_cmp_ps(a, _mm256_set1_ps(ERF_SPLIT), _CMP_LT_OQ));
    // The chosen magnitude is not negative, so OR-ing in the sign bit is enough to negate it; -0
    // stays -0.
    return _mm256_or_ps(r, _mm256_and_ps(sign, x));
}

// erf8 on sixteen lanes, with the same bits.
OMBREL_AVX512 inline __m512 erf16(__m512 x) {
    const __m512 sign = _mm512_set1_ps(-0.0f);
    const __m512 a = _mm512_andnot_ps(sign, x);
    const __m512 z = _mm512_mul_ps(a, a);
    __m512 q = _mm512_set1_ps(ERF_SMALL[5]);
    for (int i = 4; i >= 0; --i) {
        q = _mm512_fmadd_ps(q, z, _mm512_set1_ps(ERF_SMALL[i]));
    }
    const __m512 small = _mm512_mul_ps(a, q);
    const __m512 t =
        _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_fmadd_ps(_mm512_set1_ps(ERF_T), a, _mm512_set1_ps(1.0f)));
    __m512 p = _mm512_set1_ps(ERF_LARGE[6]);
    for (int i = 5; i >= 0; --i) {
        p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(ERF_LARGE[i]));
    }
    const __m512 tail = _mm512_mul_ps(_mm512_mul_ps(t, p), exp16(_mm512_sub_ps(_mm512_setzero_ps(), z)));
    const __m512 large = _mm512_min_ps(_mm512_sub_ps(_mm512_set1_ps(1.0f), tail), _mm512_set1_ps(1.0f));
    // A set mask bit selects the last operand, so lanes below the split take the small-range
    // polynomial.
    const __m512 r = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(a, _mm512_set1_ps(ERF_SPLIT), _CMP_LT_OQ), large, small);
    return _mm512_or_ps(r, _mm512_and_ps(sign, x));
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
        // For x = 1, erf(0.7071) is about 0.6827 and the result 0.5 · 1.6827 = 0.8413. Far below
        // zero, 1 + erf rounds to 0 and so does the product.
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, e)));
    }
    if (i < n) {
        // At most seven elements remain, so narrowing the count to int loses nothing.
        const __m256i mask = tail_mask(static_cast<int>(n - i));
        const __m256 v = _mm256_maskload_ps(x + i, mask);
        const __m256 e = erf8(_mm256_mul_ps(v, inv_sqrt2));
        _mm256_maskstore_ps(x + i, mask, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, e)));
    }
}

// gelu_avx2 on sixteen lanes, with the same bits.
OMBREL_AVX512 inline void gelu_avx512(float* x, std::size_t n) {
    const __m512 half = _mm512_set1_ps(0.5f);
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 inv_sqrt2 = _mm512_set1_ps(0.70710678118654752440f);
    for (std::size_t i = 0; i < n; i += 16) {
        // One loop serves full and partial blocks: n = 20 gives the masks 0xffff and then 0xf.
        // Testing for 16 or more first keeps the shift count below 16; a shift by 32 or more would
        // be undefined.
        const auto lanes = static_cast<__mmask16>(n - i >= 16 ? 0xffffu : (1u << (n - i)) - 1u);
        const __m512 v = _mm512_maskz_loadu_ps(lanes, x + i);
        const __m512 e = erf16(_mm512_mul_ps(v, inv_sqrt2));
        // Unset lanes were computed from zeros and are not stored, so memory after the array keeps
        // its contents.
        _mm512_mask_storeu_ps(x + i, lanes, _mm512_mul_ps(_mm512_mul_ps(half, v), _mm512_add_ps(one, e)));
    }
}

}  // namespace ombrel::simd

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
