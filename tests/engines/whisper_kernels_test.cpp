// Every optimised kernel against the scalar reference in the same binary, on odd and boundary
// shapes, with guard values around the output.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>

#include "ombrel/engines/whisper/kernels.h"
#include "ombrel/engines/whisper/model_bin.h"
#include "testing/random_values.h"

namespace ombrel::whisper::kernels {
namespace {

struct Reference {
    explicit Reference(bool on) : saved(engines::reference_kernels()) { engines::set_reference_kernels(on); }
    ~Reference() { engines::set_reference_kernels(saved); }
    bool saved;
};

using ombrel::testing::random_values;

constexpr float GUARD = 12345.0f;

TEST(WhisperKernels, Int8ProductsAreExact) {
    // Exact integer arithmetic on every path, with or without VNNI (without it oneDNN's u8·s8
    // product saturates pairs of products, so it must not be used there).
    for (const auto& [m, n, k] :
         {std::tuple{1, 1, 1}, std::tuple{1, 50, 15}, std::tuple{1, 33, 17}, std::tuple{4, 9, 48},
          std::tuple{5, 40, 77}, std::tuple{32, 64, 64}, std::tuple{70, 301, 256}}) {
        SCOPED_TRACE(::testing::Message() << m << "x" << n << "x" << k);
        const auto x = random_values(static_cast<std::size_t>(m) * k, 4, 3.0f);
        auto w = random_values(static_cast<std::size_t>(n) * k, 5);
        std::fill(w.begin(), w.begin() + k, 0.0f);  // an all-zero row gets multiplier 1
        const QuantizedMatrix q = quantize_rows(w.data(), n, k);
        EXPECT_EQ(q.scale[0], 1.0f);
        const auto bias = random_values(static_cast<std::size_t>(n), 6);
        for (const float* b : {static_cast<const float*>(nullptr), bias.data()}) {
            std::vector<float> ref(static_cast<std::size_t>(m) * n);
            std::vector<float> opt(ref.size());
            {
                Reference r(true);
                int8_gemm(m, x.data(), q, ref.data(), b);
            }
            {
                Reference r(false);
                int8_gemm(m, x.data(), q, opt.data(), b);
            }
            for (std::size_t i = 0; i < ref.size(); ++i) {
                ASSERT_EQ(opt[i], ref[i]) << i;
            }
        }
        std::vector<float> ref(static_cast<std::size_t>(m) * n);
        {
            Reference r(true);
            int8_gemm(m, x.data(), q, ref.data());
        }
        // Quantization keeps each product within the rounding of both operands.
        for (int i = 0; i < m; ++i) {
            for (int j = 1; j < n; ++j) {
                double exact_dot = 0.0;
                for (int p = 0; p < k; ++p) {
                    exact_dot += static_cast<double>(x[static_cast<std::size_t>(i) * k + p]) *
                                 w[static_cast<std::size_t>(j) * k + p];
                }
                ASSERT_NEAR(ref[static_cast<std::size_t>(i) * n + j], exact_dot, 0.03 * 3.0 * k) << i << "," << j;
            }
        }
    }
}

// Every half value (NaNs aside) widens to the same float on both paths, from any offset.
TEST(WhisperKernels, HalvesWidenExactly) {
    std::vector<std::uint16_t> all(65536 + 3);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint16_t>(i);
    }
    for (std::size_t offset : {std::size_t{0}, std::size_t{3}}) {
        const std::size_t n = all.size() - offset;
        std::vector<float> ref(n);
        std::vector<float> opt(n);
        {
            Reference r(true);
            widen_half(all.data() + offset, n, ref.data());
        }
        widen_half(all.data() + offset, n, opt.data());
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint16_t h = all[offset + i];
            ASSERT_EQ(std::bit_cast<std::uint32_t>(ref[i]), std::bit_cast<std::uint32_t>(half_to_float(h))) << h;
            if (!std::isnan(ref[i])) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(opt[i]), std::bit_cast<std::uint32_t>(ref[i])) << h;
            }
        }
    }
}

// The int8 product of m rows of x with q, by the kernel this CPU picks, equals the reference's
// bit for bit.
void expect_int8_gemm_exact(int m, const std::vector<float>& x, const QuantizedMatrix& q) {
    std::vector<float> ref(static_cast<std::size_t>(m) * static_cast<std::size_t>(q.rows));
    std::vector<float> opt(ref.size());
    {
        Reference r(true);
        int8_gemm(m, x.data(), q, ref.data());
    }
    int8_gemm(m, x.data(), q, opt.data());
    for (std::size_t i = 0; i < ref.size(); ++i) {
        ASSERT_EQ(opt[i], ref[i]) << i;
    }
}

// The decoder's few-row int8 products on AVX-512 VNNI: every row count it has a kernel for,
// k with and without a 64-byte tail, rows split over the team, and codes at both ends of the
// range (the +128 shift turns -127 into 1 and 127 into 255).
TEST(WhisperKernels, Int8VnniKernelIsExact) {
    if (!uses_avx512_vnni()) {
        GTEST_SKIP() << "this CPU has no AVX-512 VNNI: its int8 kernel cannot run here";
    }
    for (const int m : {1, 2, 3, 4}) {
        for (const auto& [n, k] : {std::pair{3, 1}, std::pair{7, 63}, std::pair{9, 64}, std::pair{5, 65},
                                   std::pair{1500, 130}, std::pair{40, 1031}}) {
            SCOPED_TRACE(::testing::Message() << m << "x" << n << "x" << k);
            auto x = random_values(static_cast<std::size_t>(m) * k, 7, 2.0f);
            x[0] = 2.0f;  // the row's largest: code 127
            if (k > 1) {
                x[1] = -2.0f;  // code -127
            }
            auto w = random_values(static_cast<std::size_t>(n) * k, 8);
            std::fill(w.begin(), w.begin() + k, -1.0f);  // a row of -127 codes
            const QuantizedMatrix q = quantize_rows(w.data(), n, k);
            ASSERT_NO_FATAL_FAILURE(expect_int8_gemm_exact(m, x, q));
        }
    }
}

// The int8 products of CPUs with AVX-512BW but no VNNI: few rows and blocks of four with every
// remainder, weight rows in passes of 16, 8, 4 and one with every remainder (23 = 16 + 4 + 3),
// k with and without a 64-byte tail, weight blocks split over the team, activation codes at both
// ends and weights at both ends of the int8 range (-128 can come from a model file; its
// magnitude does not fit a signed byte, and -(-128) does not either).
TEST(WhisperKernels, Int8Avx512BwKernelIsExact) {
    if (!uses_avx512bw_int8()) {
        GTEST_SKIP() << "this CPU has VNNI or no AVX-512BW: its int8 products take other kernels";
    }
    for (const int m : {1, 2, 3, 4, 5, 7, 9}) {
        for (const auto& [n, k] : {std::pair{3, 1}, std::pair{7, 63}, std::pair{9, 64}, std::pair{5, 65},
                                   std::pair{23, 96}, std::pair{1500, 130}, std::pair{40, 1031}, std::pair{300, 512}}) {
            SCOPED_TRACE(::testing::Message() << m << "x" << n << "x" << k);
            auto x = random_values(static_cast<std::size_t>(m) * k, 7, 2.0f);
            x[0] = 2.0f;  // the row's largest: code 127
            if (k > 1) {
                x[1] = -2.0f;  // code -127
            }
            const auto w = random_values(static_cast<std::size_t>(n) * k, 8);
            QuantizedMatrix q = quantize_rows(w.data(), n, k);
            std::fill(q.q.begin(), q.q.begin() + k, std::int8_t{-128});
            for (int r = 1; r < n; ++r) {  // one in every pass and remainder too
                q.q[static_cast<std::size_t>(r) * k + static_cast<std::size_t>(r * 7 % k)] = -128;
            }
            q.q.back() = 127;
            ASSERT_NO_FATAL_FAILURE(expect_int8_gemm_exact(m, x, q));
        }
    }
}

TEST(WhisperKernels, HalfProductsMatchTheReference) {
    // Few rows (the decoder's step kernel) and more (widened blocks), tails in k, a weight
    // matrix large enough to be split over the team, with and without a bias.
    for (const auto& [m, n, k] : {std::tuple{1, 1, 1}, std::tuple{1, 37, 15}, std::tuple{3, 70, 33},
                                  std::tuple{4, 600, 64}, std::tuple{5, 130, 17}, std::tuple{9, 67, 48}}) {
        SCOPED_TRACE(::testing::Message() << m << "x" << n << "x" << k);
        std::mt19937 rng(static_cast<std::uint32_t>(m * 1000 + n));
        HalfMatrix w;
        w.rows = n;
        w.cols = k;
        w.h.resize(static_cast<std::size_t>(n) * k);
        std::vector<float> wide(w.h.size());
        for (std::size_t i = 0; i < w.h.size(); ++i) {
            // Sign, exponents 2^-3 .. 2^1, any mantissa; every 50th value a subnormal.
            const auto bits = static_cast<std::uint16_t>(
                (rng() & 0x8000u) | (i % 50 == 0 ? 0u : (12u + rng() % 5u) << 10) | (rng() & 0x3ffu));
            w.h[i] = bits;
            wide[i] = half_to_float(bits);
        }
        const auto x = random_values(static_cast<std::size_t>(m) * k, 8);
        const auto bias = random_values(static_cast<std::size_t>(n), 9);
        for (const float* b : {static_cast<const float*>(nullptr), bias.data()}) {
            std::vector<float> expected(static_cast<std::size_t>(m) * n);
            std::vector<float> ref(expected.size());
            std::vector<float> opt(expected.size());
            {
                Reference r(true);
                gemm_nt(m, n, k, x.data(), k, wide.data(), k, expected.data(), n);
                half_gemm(m, x.data(), w, ref.data(), b);
            }
            half_gemm(m, x.data(), w, opt.data(), b);
            for (std::size_t i = 0; i < expected.size(); ++i) {
                const float e = expected[i] + (b != nullptr ? b[i % n] : 0.0f);
                ASSERT_EQ(ref[i], e) << i;
                ASSERT_NEAR(opt[i], e, 1e-5f * k) << i;
            }
        }
    }
}

TEST(WhisperKernels, QuantizesHalfwayValuesToEven) {
    // 127 / amax = 1 with amax 127: 0.5 -> 0, 1.5 -> 2, -2.5 -> -2, on both paths and in the
    // vector body (the row is longer than 32) as well as its tail.
    std::vector<float> w(70, 0.0f);
    const std::vector<float> head = {127.0f, 0.5f, 1.5f, -2.5f, -127.0f, 126.5f, -0.5f};
    for (std::size_t i = 0; i < w.size(); ++i) {
        w[i] = head[i % head.size()];
    }
    const std::vector<std::int8_t> expected = {127, 0, 2, -2, -127, 126, 0};
    for (bool reference : {true, false}) {
        Reference r(reference);
        const QuantizedMatrix q = quantize_rows(w.data(), 1, static_cast<int>(w.size()));
        EXPECT_EQ(q.scale[0], 1.0f);
        for (std::size_t i = 0; i < w.size(); ++i) {
            ASSERT_EQ(q.q[i], expected[i % expected.size()]) << reference << " " << i;
        }
    }
}

TEST(WhisperKernels, QuantizationMatchesTheReferenceExactly) {
    for (int cols : {1, 7, 31, 32, 33, 64, 77}) {
        SCOPED_TRACE(cols);
        auto w = random_values(static_cast<std::size_t>(5) * cols, 7, 40.0f);
        std::fill(w.begin(), w.begin() + cols, 0.0f);  // a zero row
        QuantizedMatrix ref;
        {
            Reference r(true);
            ref = quantize_rows(w.data(), 5, cols);
        }
        const QuantizedMatrix opt = quantize_rows(w.data(), 5, cols);
        EXPECT_EQ(opt.scale, ref.scale);
        EXPECT_EQ(opt.q, ref.q);
    }
}

TEST(WhisperKernels, SoftmaxMatchesTheReference) {
    const float low = std::numeric_limits<float>::lowest();
    const float inf = std::numeric_limits<float>::infinity();
    // Rows of every tail length, disabled entries, -inf, and logits far below the maximum
    // (whose exp underflows to 0).
    std::vector<std::vector<float>> rows;
    for (int n : {1, 2, 7, 8, 9, 16, 23, 1500}) {
        rows.push_back(random_values(static_cast<std::size_t>(n), 10 + n, 30.0f));
    }
    rows.push_back({3.0f, low, -inf, -200.0f, 2.0f, low, 1.0f, -90.0f, -86.0f, 0.5f});
    rows.push_back({-1e30f, 0.0f, -88.0f, -87.5f, -86.9f});
    rows.push_back({low, 5.0f});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size());
        std::vector<float> ref = row;
        std::vector<float> opt = row;
        {
            Reference r(true);
            softmax(ref.data(), static_cast<int>(ref.size()));
        }
        softmax(opt.data(), static_cast<int>(opt.size()));
        float sum = 0.0f;
        for (std::size_t i = 0; i < row.size(); ++i) {
            ASSERT_NEAR(opt[i], ref[i], 1e-6f * ref[i] + 1e-30f) << i;
            if (row[i] == low || row[i] == -inf) {
                ASSERT_EQ(opt[i], 0.0f) << i;
            }
            sum += opt[i];
        }
        EXPECT_NEAR(sum, 1.0f, 1e-5f);
    }
    // No entries, and every entry disabled: nothing to normalise, the row stays zero.
    for (bool reference : {true, false}) {
        Reference r(reference);
        std::vector<float> guard = {GUARD};
        softmax(guard.data(), 0);
        EXPECT_EQ(guard[0], GUARD);
        for (int n : {3, 8, 11}) {
            std::vector<float> masked(static_cast<std::size_t>(n), low);
            softmax(masked.data(), n);
            for (float v : masked) {
                ASSERT_EQ(v, 0.0f) << reference << " " << n;
            }
        }
    }
}

TEST(WhisperKernels, GeluMatchesTheReference) {
    // Both sides of the two erf formulas (|x/√2| = 0.75), the saturated tails, zero, tiny
    // values and a length that leaves a tail after the vector body.
    std::vector<float> x = random_values(1003, 11, 6.0f);
    for (float v : {0.0f, -0.0f, 1e-30f, -1e-20f, 1.0606601f, 1.0606602f, -1.0606602f, 5.5f, -5.5f, 9.0f, -9.0f, -30.0f,
                    40.0f, 1e6f, -1e6f}) {
        x.push_back(v);
    }
    std::vector<float> ref = x;
    std::vector<float> opt = x;
    {
        Reference r(true);
        gelu(ref.data(), ref.size());
    }
    gelu(opt.data(), opt.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // erf within 2e-7 absolute: the product with x/2 bounds the error.
        ASSERT_NEAR(opt[i], ref[i], 2e-7f * std::fabs(x[i]) + 1e-7f * std::fabs(ref[i]) + 1e-38f) << x[i];
    }
    EXPECT_EQ(opt[x.size() - 2], 1e6f);
    EXPECT_EQ(opt.back(), -0.0f);
}

TEST(WhisperKernels, ParallelForCoversEveryIndexOnceAndPassesErrorsOn) {
    for (std::size_t n : {0u, 1u, 5u, 1000u, 4097u}) {
        std::vector<std::atomic<int>> seen(n);
        parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                seen[i].fetch_add(1);
            }
        });
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(seen[i].load(), 1) << n << " " << i;
        }
    }
    // An exception in any range, the caller's or a worker's, reaches the caller.
    for (std::size_t bad : {0u, 999u}) {
        EXPECT_THROW(parallel_for(1000, 1,
                                  [&](std::size_t begin, std::size_t end) {
                                      if (bad >= begin && bad < end) {
                                          throw std::runtime_error("range failed");
                                      }
                                  }),
                     std::runtime_error);
    }
    // The team still works afterwards.
    std::atomic<std::size_t> total{0};
    parallel_for(100, 1, [&](std::size_t begin, std::size_t end) { total += end - begin; });
    EXPECT_EQ(total.load(), 100u);
}

TEST(WhisperKernels, SoftmaxIgnoresDisabledEntries) {
    const float low = std::numeric_limits<float>::lowest();
    std::vector<float> x = {1.0f, low, 1.0f, low};
    softmax(x.data(), 4);
    EXPECT_FLOAT_EQ(x[0], 0.5f);
    EXPECT_EQ(x[1], 0.0f);
    std::vector<float> y = {0.0f, low, 0.0f};
    log_softmax(y.data(), 3);
    EXPECT_NEAR(y[0], -std::log(2.0f), 1e-6f);
    EXPECT_LT(y[1], -1e30f);
    std::vector<float> ln = {1.0f, 2.0f, 3.0f, 4.0f};
    const std::vector<float> gamma(4, 1.0f);
    const std::vector<float> beta(4, 0.0f);
    layer_norm(ln.data(), 1, 4, gamma.data(), beta.data(), 1e-5f, ln.data());
    EXPECT_NEAR(ln[0], -1.3416f, 1e-3f);
    EXPECT_NEAR(ln[3], 1.3416f, 1e-3f);
}

// The decoder's log-softmax sums its exponentials eight lanes at a time: on a vocabulary-sized
// row (disabled entries, entries whose exp underflows, ragged tails) it must give the
// reference's log-probabilities to within one rounding of the shared log-sum-exp.
TEST(WhisperKernels, VectorLogSoftmaxMatchesTheReference) {
    const float low = std::numeric_limits<float>::lowest();
    std::mt19937 rng(11);
    std::normal_distribution<float> logit(0.0f, 4.0f);
    for (int n : {1, 7, 8, 9, 23, 51864}) {
        std::vector<float> x(static_cast<std::size_t>(n));
        for (auto& v : x) {
            v = logit(rng);
        }
        for (int i = 3; i < n; i += 5) {
            x[static_cast<std::size_t>(i)] = low;
        }
        if (n > 9) {
            x[2] = 15.0f;    // the maximum, with the bulk of the sum in the others
            x[8] = -900.0f;  // exp underflows after the shift
        }
        std::vector<float> ref = x;
        std::vector<float> opt = x;
        {
            const Reference on(true);
            log_softmax(ref.data(), n);
        }
        log_softmax(opt.data(), n);
        for (int i = 0; i < n; ++i) {
            const auto at = static_cast<std::size_t>(i);
            if (x[at] == low) {
                EXPECT_LT(opt[at], -1e30f) << n << " " << i;
                continue;
            }
            // One ulp of the log-sum-exp, and the subtraction's rounding.
            const float scale = std::max(std::fabs(x[at] - ref[at]), std::fabs(ref[at]));
            EXPECT_LE(std::fabs(opt[at] - ref[at]), 2 * (std::nextafter(scale, INFINITY) - scale))
                << "n " << n << ", entry " << i;
        }
    }
}

}  // namespace
}  // namespace ombrel::whisper::kernels
