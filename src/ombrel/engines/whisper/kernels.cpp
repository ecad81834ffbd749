#include "ombrel/engines/whisper/kernels.h"

#include "ombrel/engines/whisper/model_bin.h"

#include <cblas.h>
#include <cpuid.h>
#include <immintrin.h>
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ombrel/engines/common/norms.h"
#include "ombrel/engines/common/serial_blas.h"
#include "ombrel/engines/common/simd_math.h"
#include "ombrel/engines/common/team.h"

extern "C" void omp_set_num_threads(int);

// The float16 products also widen with F16C.
#define OMBREL_AVX2_F16C __attribute__((target("avx2,fma,f16c")))

namespace ombrel::whisper::kernels {

namespace {

// Hand-vectorised kernels (AVX2 with FMA), chosen at run time when the CPU has both; the exp
// lanes are shared with the GLiNER engine, and so are the activations (common/activations.h).
using simd::exp_approx;
using simd::has_avx2_fma;
using simd::hmax;
using simd::hsum;
using simd::round_even;

engines::TeamShare g_share;

// CPUID leaf 1, ECX bit 29; asked directly because clang's __builtin_cpu_supports knows no "f16c".
bool has_f16c() {
    static const bool yes = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return has_avx2_fma() && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
    }();
    return yes;
}

using engines::SerialBlas;

float quantize_row_scalar(const float* w, std::int8_t* q, int cols) {
    float amax = 0.0f;
    for (int c = 0; c < cols; ++c) {
        amax = std::max(amax, std::fabs(w[c]));
    }
    const float scale = amax == 0.0f ? 1.0f : 127.0f / amax;
    for (int c = 0; c < cols; ++c) {
        q[c] = static_cast<std::int8_t>(std::min(std::max(round_even(w[c] * scale), -127.0f), 127.0f));
    }
    return scale;
}

// Eight codes round(clamp(p·scale)) + offset (the conversion rounds half to even, as round_even).
OMBREL_AVX2_FMA inline __m256i codes8(const float* p, __m256 scale, __m256i offset) {
    const __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(p), scale), _mm256_set1_ps(-127.0f)),
                                   _mm256_set1_ps(127.0f));
    return _mm256_add_epi32(_mm256_cvtps_epi32(v), offset);
}

// The same quantization on eight lanes (the conversion rounds half to even like round_even),
// plus `offset` on every value: 0 for signed codes, 128 for oneDNN's unsigned activations.
OMBREL_AVX2_FMA float quantize_row_avx2(const float* w, std::uint8_t* q, int cols, int offset) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 vmax = _mm256_setzero_ps();
    int c = 0;
    for (; c + 8 <= cols; c += 8) {
        vmax = _mm256_max_ps(vmax, _mm256_and_ps(abs_mask, _mm256_loadu_ps(w + c)));
    }
    float amax = hmax(vmax);
    for (int j = c; j < cols; ++j) {
        amax = std::max(amax, std::fabs(w[j]));
    }
    const float scale = amax == 0.0f ? 1.0f : 127.0f / amax;
    const __m256 vs = _mm256_set1_ps(scale);
    const __m256i off = _mm256_set1_epi32(offset);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    c = 0;
    for (; c + 32 <= cols; c += 32) {
        // Values in [-127, 255]: pack to int16 (exact), then to uint8 or int8 with saturation
        // that never triggers; the permute undoes the per-lane interleaving of the packs.
        const __m256i ab = _mm256_packs_epi32(codes8(w + c, vs, off), codes8(w + c + 8, vs, off));
        const __m256i cd = _mm256_packs_epi32(codes8(w + c + 16, vs, off), codes8(w + c + 24, vs, off));
        const __m256i bytes = offset == 0 ? _mm256_packs_epi16(ab, cd) : _mm256_packus_epi16(ab, cd);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + c), _mm256_permutevar8x32_epi32(bytes, order));
    }
    for (; c < cols; ++c) {
        const float v = std::min(std::max(round_even(w[c] * scale), -127.0f), 127.0f);
        q[c] = static_cast<std::uint8_t>(static_cast<int>(v) + offset);
    }
    return scale;
}

// y[i, begin:end] = acc · inv_x / w_scale (+ bias), in the operation order of the scalar path.
OMBREL_AVX2_FMA void dequantize_avx2(const std::int32_t* acc, float inv_x, const float* w_scale, const float* bias,
                                     int n, float* y) {
    const __m256 vi = _mm256_set1_ps(inv_x);
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 a = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + j)));
        __m256 v = _mm256_div_ps(_mm256_mul_ps(a, vi), _mm256_loadu_ps(w_scale + j));
        if (bias != nullptr) {
            v = _mm256_add_ps(v, _mm256_loadu_ps(bias + j));
        }
        _mm256_storeu_ps(y + j, v);
    }
    for (; j < n; ++j) {
        float v = static_cast<float>(acc[j]) * inv_x / w_scale[j];
        y[j] = bias != nullptr ? v + bias[j] : v;
    }
}

}  // namespace

// exp(x) by range reduction to [-ln2/2, ln2/2] and a degree-6 polynomial (relative error below
// 2e-7); no calls, so loops over it vectorise.
float fast_exp(float x) {
    return exp_approx(x);
}

void parallel_for(std::size_t n, std::size_t min_per_task, const engines::RangeFn& fn) {
    g_share.parallel_for(n, min_per_task, fn);
}

void set_threads(int n) {
    g_share.set_threads(n);
}
int threads() {
    return g_share.threads();
}

void dgemm_nt(int m, int n, int k, const double* a, int lda, const double* b, int ldb, double* c, int ldc) {
    if (m == 0 || n == 0) {
        return;
    }
    if (!reference_kernels()) {
        engines::split_columns(threads(), m, n, k, [&](int j0, int j1) {
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, j1 - j0, k, 1.0, a, lda,
                        b + static_cast<std::size_t>(j0) * ldb, ldb, 0.0, c + j0, ldc);
        });
        return;
    }
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            double acc = 0.0;
            for (int p = 0; p < k; ++p) {
                acc += a[static_cast<std::size_t>(i) * lda + p] * b[static_cast<std::size_t>(j) * ldb + p];
            }
            c[static_cast<std::size_t>(i) * ldc + j] = acc;
        }
    }
}

QuantizedMatrix quantize_rows(const float* w, int rows, int cols) {
    QuantizedMatrix out;
    out.rows = rows;
    out.cols = cols;
    out.q.resize(static_cast<std::size_t>(rows) * cols);
    out.scale.resize(rows);
    const bool simd = !reference_kernels() && has_avx2_fma();
    parallel_for(static_cast<std::size_t>(rows), 32, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            std::int8_t* q = out.q.data() + r * cols;
            out.scale[r] = simd ? quantize_row_avx2(w + r * cols, reinterpret_cast<std::uint8_t*>(q), cols, 0)
                                : quantize_row_scalar(w + r * cols, q, cols);
        }
    });
    return out;
}

namespace {

// Exact int8 dot products, 16 lanes of int16 products summed in int32 (vpmaddwd cannot
// saturate here: |a·b + c·d| <= 2·128·127).
__attribute__((target("avx2"))) void int8_rows_avx2(const std::int8_t* x, const std::int8_t* w, int n, int k,
                                                    std::int32_t* out) {
    for (int j = 0; j < n; ++j) {
        const std::int8_t* wr = w + static_cast<std::size_t>(j) * k;
        __m256i acc = _mm256_setzero_si256();
        int p = 0;
        for (; p + 16 <= k; p += 16) {
            const __m256i xv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + p)));
            const __m256i wv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wr + p)));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(xv, wv));
        }
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        s = _mm_hadd_epi32(s, s);
        s = _mm_hadd_epi32(s, s);
        std::int32_t total = _mm_cvtsi128_si32(s);
        for (; p < k; ++p) {
            total += static_cast<std::int32_t>(x[p]) * static_cast<std::int32_t>(wr[p]);
        }
        out[j] = total;
    }
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// oneDNN's u8·s8 product is exact only with VNNI; without it the CPU adds pairs of products
// in saturating int16 (vpmaddubsw), which loses whole units on real activations.
bool has_vnni() {
    static const bool yes = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 11)) != 0 &&
            __builtin_cpu_supports("avx512f")) {
            return true;  // AVX512_VNNI
        }
        return __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) != 0 && (eax & (1u << 4)) != 0 &&
               has_avx2();  // AVX_VNNI
    }();
    return yes;
}

bool has_avx512_vnni() {
    static const bool yes = __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw");
    return yes;
}

// GCC 12 takes the undefined upper lanes inside _mm512_reduce_add_epi32 and the 256-bit
// extractions for uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
// M activation rows (int8 codes shifted by +128 to unsigned) against weight rows [j0, j1), each
// weight row read once for all M. vpdpbusd adds four u8·s8 products to int32 without
// saturation, so the sums are exact; the shift comes back off as 128·Σw, summed beside them.
template <int M>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void int8_rows_vnni(const std::uint8_t* xu, const std::int8_t* w,
                                                                           std::size_t j0, std::size_t j1, int k,
                                                                           std::int32_t* out, int ldo) {
    const __m512i ones = _mm512_set1_epi8(1);
    const int full = k / 64 * 64;
    const __mmask64 tail = k % 64 == 0 ? 0 : (~0ULL >> (64 - k % 64));
    for (std::size_t j = j0; j < j1; ++j) {
        const std::int8_t* wr = w + j * static_cast<std::size_t>(k);
        __m512i acc[M];
        for (int i = 0; i < M; ++i) {
            acc[i] = _mm512_setzero_si512();
        }
        __m512i wsum = _mm512_setzero_si512();
        int p = 0;
        for (; p < full; p += 64) {
            const __m512i wv = _mm512_loadu_si512(wr + p);
            wsum = _mm512_dpbusd_epi32(wsum, ones, wv);
            for (int i = 0; i < M; ++i) {
                acc[i] = _mm512_dpbusd_epi32(acc[i], _mm512_loadu_si512(xu + static_cast<std::size_t>(i) * k + p), wv);
            }
        }
        if (tail != 0) {
            const __m512i wv = _mm512_maskz_loadu_epi8(tail, wr + p);
            wsum = _mm512_dpbusd_epi32(wsum, ones, wv);
            for (int i = 0; i < M; ++i) {
                acc[i] = _mm512_dpbusd_epi32(
                    acc[i], _mm512_maskz_loadu_epi8(tail, xu + static_cast<std::size_t>(i) * k + p), wv);
            }
        }
        const std::int32_t shift = 128 * _mm512_reduce_add_epi32(wsum);
        for (int i = 0; i < M; ++i) {
            out[static_cast<std::size_t>(i) * ldo + j] = _mm512_reduce_add_epi32(acc[i]) - shift;
        }
    }
}

// The few-row products (decoder steps) on AVX-512 VNNI: exact, as the AVX2 kernel is.
void int8_few_rows_vnni(int m, const float* x, const QuantizedMatrix& w, std::int32_t* acc, float* x_scale) {
    const int k = w.cols;
    const int n = w.rows;
    std::vector<std::uint8_t> xu(static_cast<std::size_t>(m) * k);
    for (int i = 0; i < m; ++i) {
        x_scale[i] =
            quantize_row_avx2(x + static_cast<std::size_t>(i) * k, xu.data() + static_cast<std::size_t>(i) * k, k, 128);
    }
    parallel_for(static_cast<std::size_t>(n), 512, [&](std::size_t begin, std::size_t end) {
        switch (m) {
            case 1:
                int8_rows_vnni<1>(xu.data(), w.q.data(), begin, end, k, acc, n);
                break;
            case 2:
                int8_rows_vnni<2>(xu.data(), w.q.data(), begin, end, k, acc, n);
                break;
            case 3:
                int8_rows_vnni<3>(xu.data(), w.q.data(), begin, end, k, acc, n);
                break;
            default:
                int8_rows_vnni<4>(xu.data(), w.q.data(), begin, end, k, acc, n);
                break;
        }
    });
}

bool has_avx512bw() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return yes;
}

// Activation rows prepared for vpmaddubsw (unsigned by signed bytes, pairs added in saturating
// int16) so that the products are exact for any int8 weight, -128 included: |x| is the unsigned
// side and the weight's bits are flipped where x < 0. As ~w = -w - 1, |x|·~w + |x| = x·w, so the
// row's sum of |x| over its negative codes, added once per output, restores the dot product.
// Each pair stays within 2·127·128 < 32767.
// The buffers are left uninitialised: every byte is written before it is read.
struct SplitRows {
    std::size_t k = 0;
    std::unique_ptr<std::uint8_t[]> magnitude;     // [m, k]
    std::unique_ptr<std::int8_t[]> flip;           // [m, k]: -1 where the code is negative, else 0
    std::unique_ptr<std::int32_t[]> negative_sum;  // [m]
    std::unique_ptr<float[]> inv_scale;            // [m]: 1 / the row's multiplier
};

__attribute__((target("avx512f,avx512bw"))) std::int32_t split_row_avx512bw(const std::int8_t* x, int k,
                                                                            std::uint8_t* magnitude,
                                                                            std::int8_t* flip) {
    const __m512i zero = _mm512_setzero_si512();
    __m512i sum = zero;
    for (int p = 0; p < k; p += 64) {
        const __mmask64 lanes = k - p >= 64 ? ~0ULL : (~0ULL >> (64 - (k - p)));
        const __m512i xv = _mm512_maskz_loadu_epi8(lanes, x + p);
        const __mmask64 negative = _mm512_movepi8_mask(xv);
        const __m512i mag = _mm512_abs_epi8(xv);
        _mm512_mask_storeu_epi8(magnitude + p, lanes, mag);
        _mm512_mask_storeu_epi8(flip + p, lanes, _mm512_movm_epi8(negative));
        sum = _mm512_add_epi64(sum, _mm512_sad_epu8(_mm512_maskz_mov_epi8(negative, mag), zero));
    }
    return static_cast<std::int32_t>(_mm512_reduce_add_epi64(sum));
}

// Quantizes the m rows of x and prepares them for the kernels below.
SplitRows split_rows(int m, const float* x, int k) {
    SplitRows s;
    s.k = static_cast<std::size_t>(k);
    const std::size_t size = static_cast<std::size_t>(m) * s.k;
    s.magnitude = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    s.flip = std::make_unique_for_overwrite<std::int8_t[]>(size);
    s.negative_sum = std::make_unique_for_overwrite<std::int32_t[]>(static_cast<std::size_t>(m));
    s.inv_scale = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(m));
    parallel_for(static_cast<std::size_t>(m), 32, [&](std::size_t begin, std::size_t end) {
        // The codes of one row at a time, in a buffer that stays in the cache.
        const auto codes = std::make_unique_for_overwrite<std::int8_t[]>(s.k);
        for (std::size_t i = begin; i < end; ++i) {
            const float scale = quantize_row_avx2(x + i * s.k, reinterpret_cast<std::uint8_t*>(codes.get()), k, 0);
            s.inv_scale[i] = 1.0f / scale;
            s.negative_sum[i] = split_row_avx512bw(codes.get(), k, s.magnitude.get() + i * s.k, s.flip.get() + i * s.k);
        }
    });
    return s;
}

// Where the products go: y = sum · inv_scale / w_scale (+ bias), in the reference's operation
// order, so that the results are its bits.
struct Output {
    const float* w_scale;
    const float* bias;  // or null
    float* y;
    std::size_t ldy;
};

// [Σa, Σb, Σc, Σd] of four vectors of int32 sums, in one transposing tree.
__attribute__((target("avx512f,avx512bw"))) inline __m128i sum4(__m512i a, __m512i b, __m512i c, __m512i d) {
    const __m512i ab = _mm512_add_epi32(_mm512_unpacklo_epi32(a, b), _mm512_unpackhi_epi32(a, b));
    const __m512i cd = _mm512_add_epi32(_mm512_unpacklo_epi32(c, d), _mm512_unpackhi_epi32(c, d));
    const __m512i abcd = _mm512_add_epi32(_mm512_unpacklo_epi64(ab, cd), _mm512_unpackhi_epi64(ab, cd));
    const __m256i half = _mm256_add_epi32(_mm512_castsi512_si256(abcd), _mm512_extracti64x4_epi64(abcd, 1));
    return _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

// Adds one 64-byte step (bytes outside `load` read as 0) of M activation rows times R weight rows
// (rows k apart from w) to acc.
template <int M, int R>
__attribute__((target("avx512f,avx512bw"))) inline void int8_step_avx512bw(const std::uint8_t* mag,
                                                                           const std::int8_t* flip, std::size_t ldx,
                                                                           const std::int8_t* w, std::size_t k,
                                                                           __mmask64 load, __m512i (&acc)[M][R]) {
    const __m512i ones = _mm512_set1_epi16(1);
    __m512i a[M];
    __m512i s[M];
#pragma GCC unroll 4
    for (int i = 0; i < M; ++i) {
        a[i] = _mm512_maskz_loadu_epi8(load, mag + static_cast<std::size_t>(i) * ldx);
        s[i] = _mm512_maskz_loadu_epi8(load, flip + static_cast<std::size_t>(i) * ldx);
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        const __m512i wv = _mm512_maskz_loadu_epi8(load, w + static_cast<std::size_t>(r) * k);
#pragma GCC unroll 4
        for (int i = 0; i < M; ++i) {
            const __m512i pairs = _mm512_maddubs_epi16(a[i], _mm512_xor_si512(wv, s[i]));
            acc[i][r] = _mm512_add_epi32(acc[i][r], _mm512_madd_epi16(pairs, ones));
        }
    }
}

// Outputs [j, j + R) of M activation rows (from row `row` of x) against the weights: R weight
// rows per pass share each activation load, and their sums are reduced four at a time.
template <int M, int R>
__attribute__((target("avx512f,avx512bw"))) void int8_tile_avx512bw(const SplitRows& x, std::size_t row,
                                                                    const std::int8_t* w, std::size_t j,
                                                                    const Output& out) {
    const std::size_t k = x.k;
    const std::uint8_t* mag = x.magnitude.get() + row * k;
    const std::int8_t* flip = x.flip.get() + row * k;
    const std::int8_t* wr = w + j * k;
    __m512i acc[M][R];
#pragma GCC unroll 4
    for (int i = 0; i < M; ++i) {
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            acc[i][r] = _mm512_setzero_si512();
        }
    }
    const std::size_t full = k / 64 * 64;
    std::size_t p = 0;
    for (; p < full; p += 64) {
        int8_step_avx512bw<M, R>(mag + p, flip + p, k, wr + p, k, ~0ULL, acc);
    }
    if (p < k) {
        int8_step_avx512bw<M, R>(mag + p, flip + p, k, wr + p, k, ~0ULL >> (64 - (k - p)), acc);
    }
#pragma GCC unroll 4
    for (int i = 0; i < M; ++i) {
        const std::int32_t negative_sum = x.negative_sum[row + i];
        const float inv_scale = x.inv_scale[row + i];
        float* y = out.y + (row + i) * out.ldy + j;
        if constexpr (R % 4 == 0) {
            const __m128i c = _mm_set1_epi32(negative_sum);
            const __m128 inv = _mm_set1_ps(inv_scale);
#pragma GCC unroll 4
            for (int r = 0; r < R; r += 4) {
                const __m128i total = _mm_add_epi32(sum4(acc[i][r], acc[i][r + 1], acc[i][r + 2], acc[i][r + 3]), c);
                __m128 v = _mm_div_ps(_mm_mul_ps(_mm_cvtepi32_ps(total), inv), _mm_loadu_ps(out.w_scale + j + r));
                if (out.bias != nullptr) {
                    v = _mm_add_ps(v, _mm_loadu_ps(out.bias + j + r));
                }
                _mm_storeu_ps(y + r, v);
            }
        } else {
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const float v = static_cast<float>(_mm512_reduce_add_epi32(acc[i][r]) + negative_sum) * inv_scale /
                                out.w_scale[j + r];
                y[r] = out.bias != nullptr ? v + out.bias[j + r] : v;
            }
        }
    }
}

// M activation rows against weight rows [j0, j1): as many weight rows per pass as the registers
// hold accumulators for (16 in all), then four, then one.
template <int M>
void int8_rows_avx512bw(const SplitRows& x, std::size_t row, const std::int8_t* w, std::size_t j0, std::size_t j1,
                        const Output& out) {
    constexpr int R = M == 1 ? 16 : M == 2 ? 8 : 4;
    std::size_t j = j0;
    for (; j + R <= j1; j += R) {
        int8_tile_avx512bw<M, R>(x, row, w, j, out);
    }
    if constexpr (R > 4) {
        for (; j + 4 <= j1; j += 4) {
            int8_tile_avx512bw<M, 4>(x, row, w, j, out);
        }
    }
    for (; j < j1; ++j) {
        int8_tile_avx512bw<M, 1>(x, row, w, j, out);
    }
}

// Activation rows [i0, i0 + count) against weight rows [j0, j1), four activation rows at a time.
void int8_block_avx512bw(const SplitRows& x, int i0, int count, const QuantizedMatrix& w, std::size_t j0,
                         std::size_t j1, const Output& out) {
    auto i = static_cast<std::size_t>(i0);
    const auto last = static_cast<std::size_t>(i0 + count);
    for (; i + 4 <= last; i += 4) {
        int8_rows_avx512bw<4>(x, i, w.q.data(), j0, j1, out);
    }
    switch (last - i) {
        case 1:
            int8_rows_avx512bw<1>(x, i, w.q.data(), j0, j1, out);
            break;
        case 2:
            int8_rows_avx512bw<2>(x, i, w.q.data(), j0, j1, out);
            break;
        case 3:
            int8_rows_avx512bw<3>(x, i, w.q.data(), j0, j1, out);
            break;
        default:
            break;
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Exact products on AVX-512BW without VNNI: few rows (decoder steps) split the weight rows over
// the team; more rows take blocks of weight rows small enough to stay in cache while the
// activation rows pass over them four at a time.
// The results are written dequantized, with no int32 matrix between.
void int8_gemm_avx512bw(int m, const float* xf, const QuantizedMatrix& w, float* y, const float* bias) {
    const int k = w.cols;
    const int n = w.rows;
    const SplitRows x = split_rows(m, xf, k);
    const Output out{w.scale.data(), bias, y, static_cast<std::size_t>(n)};
    // Blocks of 64 KiB of weights: few rows are bound by the weights' memory traffic, which both
    // cores stream faster than one, so even a 512-row matrix is split.
    const std::size_t block =
        std::max<std::size_t>(16, (64u * 1024u) / static_cast<std::size_t>(std::max(k, 1)) / 16 * 16);
    parallel_for(static_cast<std::size_t>(n), block, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; j += block) {
            int8_block_avx512bw(x, 0, m, w, j, std::min(end, j + block), out);
        }
    });
}

// Exact products for many rows without VNNI: blocks of weight rows small enough to stay in
// cache while every activation row passes over them.
void int8_block_avx2(int m, const std::int8_t* xq, const QuantizedMatrix& w, std::int32_t* acc) {
    const int k = w.cols;
    const int n = w.rows;
    const std::size_t block = std::max<std::size_t>(8, (64u * 1024u) / static_cast<std::size_t>(std::max(k, 1)));
    parallel_for(static_cast<std::size_t>(n), block, [&](std::size_t begin, std::size_t end) {
        for (int i = 0; i < m; ++i) {
            int8_rows_avx2(xq + static_cast<std::size_t>(i) * k, w.q.data() + begin * static_cast<std::size_t>(k),
                           static_cast<int>(end - begin), k, acc + static_cast<std::size_t>(i) * n + begin);
        }
    });
}

}  // namespace

bool uses_avx512_vnni() {
    return has_avx512_vnni();
}

bool uses_avx512bw_int8() {
    return has_avx512bw() && !has_vnni();
}

void int8_gemm(int m, const float* x, const QuantizedMatrix& w, float* y, const float* bias) {
    const int k = w.cols;
    const int n = w.rows;
    if (m == 0 || n == 0) {
        return;
    }
    const bool optimised = !reference_kernels();
    if (optimised && has_avx512bw() && (m <= 4 ? !has_avx512_vnni() : !has_vnni())) {
        int8_gemm_avx512bw(m, x, w, y, bias);
        return;
    }
    std::vector<std::int32_t> acc(static_cast<std::size_t>(m) * n);
    std::vector<float> x_scale(static_cast<std::size_t>(m));
    if (optimised && m > 4 && has_avx2() && !has_vnni()) {
        std::vector<std::int8_t> xq(static_cast<std::size_t>(m) * k);
        const bool simd = has_avx2_fma();
        parallel_for(static_cast<std::size_t>(m), 32, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                x_scale[i] =
                    simd ? quantize_row_avx2(x + i * k, reinterpret_cast<std::uint8_t*>(xq.data()) + i * k, k, 0)
                         : quantize_row_scalar(x + i * k, xq.data() + i * k, k);
            }
        });
        int8_block_avx2(m, xq.data(), w, acc.data());
    } else if (optimised && m <= 4 && has_avx512_vnni()) {
        int8_few_rows_vnni(m, x, w, acc.data(), x_scale.data());
    } else if (optimised && m <= 4 && has_avx2()) {
        // Decoder steps: a few rows against the whole matrix, bound by memory: exact int16
        // products on the team's threads.
        std::vector<std::int8_t> xq(static_cast<std::size_t>(m) * k);
        for (int i = 0; i < m; ++i) {
            x_scale[i] = has_avx2_fma()
                             ? quantize_row_avx2(x + static_cast<std::size_t>(i) * k,
                                                 reinterpret_cast<std::uint8_t*>(xq.data()) + i * k, k, 0)
                             : quantize_row_scalar(x + static_cast<std::size_t>(i) * k, xq.data() + i * k, k);
        }
        for (int i = 0; i < m; ++i) {
            const std::int8_t* xr = xq.data() + static_cast<std::size_t>(i) * k;
            std::int32_t* out = acc.data() + static_cast<std::size_t>(i) * n;
            parallel_for(static_cast<std::size_t>(n), 512, [&](std::size_t begin, std::size_t end) {
                int8_rows_avx2(xr, w.q.data() + begin * static_cast<std::size_t>(k), static_cast<int>(end - begin), k,
                               out + begin);
            });
        }
    } else if (optimised) {
        // u8·s8 with the activations shifted by +128 and the same offset given back as the
        // zero point of A: the product is exactly xq·wᵀ where the CPU has VNNI.
        std::vector<std::uint8_t> xu(static_cast<std::size_t>(m) * k);
        const bool simd = has_avx2_fma();
        parallel_for(static_cast<std::size_t>(m), 32, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                std::uint8_t* row = xu.data() + i * k;
                if (simd) {
                    x_scale[i] = quantize_row_avx2(x + i * k, row, k, 128);
                    continue;
                }
                x_scale[i] = quantize_row_scalar(x + i * k, reinterpret_cast<std::int8_t*>(row), k);
                for (int p = 0; p < k; ++p) {
                    row[p] = static_cast<std::uint8_t>(static_cast<int>(static_cast<std::int8_t>(row[p])) + 128);
                }
            }
        });
        std::atomic<bool> failed{false};
        engines::split_columns(threads(), m, n, k, [&](int j0, int j1) {
            // oneDNN runs on OpenMP: one thread per slice, the team gives the parallelism.
            omp_set_num_threads(1);
            const std::int32_t co = 0;
            const dnnl_status_t status =
                dnnl_gemm_u8s8s32('N', 'T', 'F', m, j1 - j0, k, 1.0f, xu.data(), k, 128,
                                  w.q.data() + static_cast<std::size_t>(j0) * k, k, 0, 0.0f, acc.data() + j0, n, &co);
            if (status != dnnl_success) {
                failed = true;
            }
        });
        if (failed) {
            throw std::runtime_error("int8 matrix product failed in oneDNN");
        }
    } else {
        std::vector<std::int8_t> xq(static_cast<std::size_t>(m) * k);
        for (int i = 0; i < m; ++i) {
            x_scale[i] = quantize_row_scalar(x + static_cast<std::size_t>(i) * k, xq.data() + i * k, k);
        }
        for (int i = 0; i < m; ++i) {
            const std::int8_t* xr = xq.data() + static_cast<std::size_t>(i) * k;
            for (int j = 0; j < n; ++j) {
                const std::int8_t* wr = w.q.data() + static_cast<std::size_t>(j) * k;
                std::int32_t s = 0;
                for (int p = 0; p < k; ++p) {
                    s += static_cast<std::int32_t>(xr[p]) * static_cast<std::int32_t>(wr[p]);
                }
                acc[static_cast<std::size_t>(i) * n + j] = s;
            }
        }
    }
    const bool simd = optimised && has_avx2_fma();
    parallel_for(static_cast<std::size_t>(m), 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const float inv_x = 1.0f / x_scale[i];
            if (simd) {
                dequantize_avx2(acc.data() + i * n, inv_x, w.scale.data(), bias, n, y + i * n);
                continue;
            }
            for (int j = 0; j < n; ++j) {
                const float v = static_cast<float>(acc[i * n + j]) * inv_x / w.scale[j];
                y[i * n + j] = bias != nullptr ? v + bias[j] : v;
            }
        }
    });
}

namespace {

OMBREL_AVX2_F16C inline __m256 widen8(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// One row of x (a decoder step) against rows [j0, j1) of w, each weight read once: the step's
// products are bound by the weights' memory traffic. Four partial sums in registers keep the
// FMA latency off the loads.
OMBREL_AVX2_F16C void half_row_avx2(const float* x, const std::uint16_t* w, int j0, int j1, int k, const float* bias,
                                    float* y) {
    for (int j = j0; j < j1; ++j) {
        const std::uint16_t* wr = w + static_cast<std::size_t>(j) * k;
        __m256 a0 = _mm256_setzero_ps();
        __m256 a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps();
        __m256 a3 = _mm256_setzero_ps();
        int p = 0;
        for (; p + 32 <= k; p += 32) {
            a0 = _mm256_fmadd_ps(widen8(wr + p), _mm256_loadu_ps(x + p), a0);
            a1 = _mm256_fmadd_ps(widen8(wr + p + 8), _mm256_loadu_ps(x + p + 8), a1);
            a2 = _mm256_fmadd_ps(widen8(wr + p + 16), _mm256_loadu_ps(x + p + 16), a2);
            a3 = _mm256_fmadd_ps(widen8(wr + p + 24), _mm256_loadu_ps(x + p + 24), a3);
        }
        for (; p + 8 <= k; p += 8) {
            a0 = _mm256_fmadd_ps(widen8(wr + p), _mm256_loadu_ps(x + p), a0);
        }
        float total = hsum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
        for (; p < k; ++p) {
            total += half_to_float(wr[p]) * x[p];
        }
        y[j] = bias != nullptr ? total + bias[j] : total;
    }
}

// Two to four rows of x: the same with one pair of partial sums per row.
template <int M>
OMBREL_AVX2_F16C void half_rows_avx2(const float* x, const std::uint16_t* w, int j0, int j1, int k, const float* bias,
                                     float* y, int ldy) {
    for (int j = j0; j < j1; ++j) {
        const std::uint16_t* wr = w + static_cast<std::size_t>(j) * k;
        __m256 acc[M][2];
#pragma GCC unroll 4
        for (int i = 0; i < M; ++i) {
            acc[i][0] = _mm256_setzero_ps();
            acc[i][1] = _mm256_setzero_ps();
        }
        int p = 0;
        for (; p + 16 <= k; p += 16) {
            const __m256 w0 = widen8(wr + p);
            const __m256 w1 = widen8(wr + p + 8);
#pragma GCC unroll 4
            for (int i = 0; i < M; ++i) {
                const float* xr = x + static_cast<std::size_t>(i) * k + p;
                acc[i][0] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(xr), acc[i][0]);
                acc[i][1] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(xr + 8), acc[i][1]);
            }
        }
#pragma GCC unroll 4
        for (int i = 0; i < M; ++i) {
            float total = hsum(_mm256_add_ps(acc[i][0], acc[i][1]));
            const float* xr = x + static_cast<std::size_t>(i) * k;
            for (int q = p; q < k; ++q) {
                total += half_to_float(wr[q]) * xr[q];
            }
            y[static_cast<std::size_t>(i) * ldy + j] = bias != nullptr ? total + bias[j] : total;
        }
    }
}

OMBREL_AVX2_F16C void widen_avx2(const std::uint16_t* h, std::size_t n, float* out) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i))));
    }
    for (; i < n; ++i) {
        out[i] = half_to_float(h[i]);
    }
}

}  // namespace

void widen_half(const std::uint16_t* h, std::size_t n, float* out) {
    if (!reference_kernels() && has_f16c()) {
        widen_avx2(h, n, out);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = half_to_float(h[i]);
    }
}

void half_gemm(int m, const float* x, const HalfMatrix& w, float* y, const float* bias) {
    const int n = w.rows;
    const int k = w.cols;
    if (m == 0 || n == 0) {
        return;
    }
    if (reference_kernels() || !has_f16c()) {
        parallel_for(static_cast<std::size_t>(n), 64, [&](std::size_t begin, std::size_t end) {
            std::vector<float> row(static_cast<std::size_t>(k));
            for (std::size_t j = begin; j < end; ++j) {
                for (int p = 0; p < k; ++p) {
                    row[p] = half_to_float(w.h[j * k + p]);
                }
                for (int i = 0; i < m; ++i) {
                    const float* xr = x + static_cast<std::size_t>(i) * k;
                    float acc = 0.0f;
                    for (int p = 0; p < k; ++p) {
                        acc += xr[p] * row[p];
                    }
                    y[static_cast<std::size_t>(i) * n + j] = bias != nullptr ? acc + bias[j] : acc;
                }
            }
        });
        return;
    }
    if (m <= 4) {
        parallel_for(static_cast<std::size_t>(n), 256, [&](std::size_t begin, std::size_t end) {
            const int j0 = static_cast<int>(begin);
            const int j1 = static_cast<int>(end);
            switch (m) {
                case 1:
                    half_row_avx2(x, w.h.data(), j0, j1, k, bias, y);
                    break;
                case 2:
                    half_rows_avx2<2>(x, w.h.data(), j0, j1, k, bias, y, n);
                    break;
                case 3:
                    half_rows_avx2<3>(x, w.h.data(), j0, j1, k, bias, y, n);
                    break;
                default:
                    half_rows_avx2<4>(x, w.h.data(), j0, j1, k, bias, y, n);
                    break;
            }
        });
        return;
    }
    // More rows (a prompt): widen a block of weight rows at a time into the cache and multiply it
    // with OpenBLAS.
    constexpr int BLOCK = 64;
    const int blocks = (n + BLOCK - 1) / BLOCK;
    SerialBlas blas;
    parallel_for(static_cast<std::size_t>(blocks), 1, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> wide;
        wide.resize(static_cast<std::size_t>(BLOCK) * k);
        for (std::size_t b = begin; b < end; ++b) {
            const int j0 = static_cast<int>(b) * BLOCK;
            const int rows = std::min(BLOCK, n - j0);
            widen_avx2(w.h.data() + static_cast<std::size_t>(j0) * k, static_cast<std::size_t>(rows) * k, wide.data());
            float beta = 0.0f;
            if (bias != nullptr) {
                for (int i = 0; i < m; ++i) {
                    std::copy(bias + j0, bias + j0 + rows, y + static_cast<std::size_t>(i) * n + j0);
                }
                beta = 1.0f;
            }
            // One thread: the block is this thread's share already.
            engines::gemm_nt({engines::ProductKernels::Sgemm, 1}, m, rows, k, x, k, wide.data(), k, y + j0, n, beta);
        }
    });
}

void layer_norm(const float* in, int rows, int dim, const float* gamma, const float* beta, float epsilon, float* out) {
    parallel_for(static_cast<std::size_t>(rows), 64, [&](std::size_t begin, std::size_t end) {
        const std::size_t offset = begin * static_cast<std::size_t>(dim);
        engines::layer_norm(in + offset, end - begin, dim, gamma, beta, epsilon, out + offset,
                            engines::LayerNormStats::OnePass);
    });
}

void gelu(float* x, std::size_t n) {
    parallel_for(n, 16384, [x](std::size_t begin, std::size_t end) { engines::gelu(x + begin, end - begin); });
}

namespace {

bool has_avx512vl() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    return yes;
}

// GCC 12's AVX-512 intrinsics start some results from _mm512_undefined_*(), which it then
// reports as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
// Σ exp(x[i] - mx) in double over the entries that are not disabled (the lowest float), eight
// lanes at a time: std::exp, once per vocabulary entry, took 1.5 ms of a 13 ms decoder step.
// exp(t) = 2^j · exp(r) with j = round(t / ln 2) and r = t - j·ln 2 (ln 2 in two parts, so
// |r| <= ln2/2), exp(r) by its Taylor series to degree 13 (truncation below 1e-17): within a few
// ulps of std::exp, so the float log-sum-exp comes out the same.
__attribute__((target("avx512f,avx512vl"))) double exp_sum_avx512(const float* x, int n, float mx) {
    const __m512d shift = _mm512_set1_pd(mx);
    const __m512d log2e = _mm512_set1_pd(1.4426950408889634);
    const __m512d ln2_hi = _mm512_set1_pd(6.93147180369123816490e-01);
    const __m512d ln2_lo = _mm512_set1_pd(1.90821492927058770002e-10);
    const __m512d lowest_t = _mm512_set1_pd(-760.0);  // exp underflows to 0 well before
    const __m256 disabled = _mm256_set1_ps(std::numeric_limits<float>::lowest());
    static constexpr double INV_FACTORIAL[14] = {
        1.0,        1.0,         1.0 / 2,      1.0 / 6,       1.0 / 24,       1.0 / 120,       1.0 / 720,
        1.0 / 5040, 1.0 / 40320, 1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600, 1.0 / 6227020800};
    __m512d sum = _mm512_setzero_pd();
    for (int i = 0; i < n; i += 8) {
        const __mmask8 lanes = n - i >= 8 ? 0xFF : static_cast<__mmask8>((1u << (n - i)) - 1);
        const __m256 xf = _mm256_maskz_loadu_ps(lanes, x + i);
        const __mmask8 enabled = _mm256_mask_cmp_ps_mask(lanes, xf, disabled, _CMP_NEQ_OQ);
        const __m512d t = _mm512_max_pd(_mm512_sub_pd(_mm512_cvtps_pd(xf), shift), lowest_t);
        const __m512d j = _mm512_roundscale_pd(_mm512_mul_pd(t, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m512d r = _mm512_fnmadd_pd(j, ln2_lo, _mm512_fnmadd_pd(j, ln2_hi, t));
        __m512d p = _mm512_set1_pd(INV_FACTORIAL[13]);
        for (int d = 12; d >= 0; --d) {
            p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(INV_FACTORIAL[d]));
        }
        sum = _mm512_mask_add_pd(sum, enabled, sum, _mm512_scalef_pd(p, j));
    }
    return _mm512_reduce_add_pd(sum);
}

// The largest of x[0, n), sixteen lanes at a time (the scalar loop's value when no entry is NaN).
__attribute__((target("avx512f"))) float max_avx512(const float* x, int n) {
    const __m512 none = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    __m512 mx = none;
    for (int i = 0; i < n; i += 16) {
        const __mmask16 lanes = n - i >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - i)) - 1);
        mx = _mm512_max_ps(mx, _mm512_mask_loadu_ps(none, lanes, x + i));
    }
    return _mm512_reduce_max_ps(mx);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

void log_softmax(float* x, int n) {
    float mx = -std::numeric_limits<float>::infinity();
    double sum = 0.0;
    if (!reference_kernels() && has_avx512vl()) {
        mx = max_avx512(x, n);
        sum = exp_sum_avx512(x, n, mx);
    } else {
        for (int i = 0; i < n; ++i) {
            mx = std::max(mx, x[i]);
        }
        for (int i = 0; i < n; ++i) {
            // Disabled entries (the lowest float) add nothing; skipping them avoids exp's slow underflow path.
            if (x[i] != std::numeric_limits<float>::lowest()) {
                sum += std::exp(static_cast<double>(x[i]) - mx);
            }
        }
    }
    const float lse = mx + static_cast<float>(std::log(sum));
    for (int i = 0; i < n; ++i) {
        x[i] -= lse;
    }
}

}  // namespace ombrel::whisper::kernels
