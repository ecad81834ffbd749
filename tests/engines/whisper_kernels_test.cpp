// Every optimised kernel against the scalar reference in the same binary, on odd and boundary
// shapes, with guard values around the output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>

#include "ombrel/engines/whisper/kernels.h"

namespace ombrel::whisper::kernels {
namespace {

struct Reference {
    explicit Reference(bool on) : saved(reference_kernels()) { set_reference_kernels(on); }
    ~Reference() { set_reference_kernels(saved); }
    bool saved;
};

std::vector<float> random_values(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = d(rng);
    }
    return v;
}

bool cpu_has_vnni() {
    std::ifstream in("/proc/cpuinfo");
    std::string word;
    while (in >> word) {
        if (word == "avx512_vnni" || word == "avx_vnni") {
            return true;
        }
    }
    return false;
}

constexpr float GUARD = 12345.0f;

TEST(WhisperKernels, FloatProductsMatchTheReference) {
    for (const auto& [m, n, k] : {std::tuple{1, 1, 1}, std::tuple{1, 67, 33}, std::tuple{3, 5, 7},
                                 std::tuple{17, 31, 64}, std::tuple{64, 129, 96}}) {
        SCOPED_TRACE(testing::Message() << m << "x" << n << "x" << k);
        const auto a = random_values(static_cast<std::size_t>(m) * k, 1);
        const auto b = random_values(static_cast<std::size_t>(n) * k, 2);
        const auto bt = random_values(static_cast<std::size_t>(k) * n, 3);
        for (float beta : {0.0f, 1.0f}) {
            std::vector<float> ref(static_cast<std::size_t>(m) * n + 1, 0.5f);
            std::vector<float> opt(ref);
            ref.back() = opt.back() = GUARD;
            {
                Reference r(true);
                gemm_nt(m, n, k, a.data(), k, b.data(), k, ref.data(), n, beta);
            }
            {
                Reference r(false);
                gemm_nt(m, n, k, a.data(), k, b.data(), k, opt.data(), n, beta);
            }
            for (std::size_t i = 0; i + 1 < ref.size(); ++i) {
                ASSERT_NEAR(opt[i], ref[i], 1e-4f * k) << i;
            }
            EXPECT_EQ(opt.back(), GUARD);
            std::vector<float> ref2(static_cast<std::size_t>(m) * n, 0.25f);
            std::vector<float> opt2(ref2);
            {
                Reference r(true);
                gemm_nn(m, n, k, a.data(), k, bt.data(), n, ref2.data(), n, beta);
            }
            {
                Reference r(false);
                gemm_nn(m, n, k, a.data(), k, bt.data(), n, opt2.data(), n, beta);
            }
            for (std::size_t i = 0; i < ref2.size(); ++i) {
                ASSERT_NEAR(opt2[i], ref2[i], 1e-4f * k) << i;
            }
        }
    }
}

TEST(WhisperKernels, Int8ProductsAreExact) {
    // Exact integer arithmetic on every path where the CPU has VNNI; without it oneDNN's u8·s8
    // product may saturate pairs of products (the one-row path never does).
    const bool exact = cpu_has_vnni();
    for (const auto& [m, n, k] : {std::tuple{1, 1, 1}, std::tuple{1, 50, 15}, std::tuple{1, 33, 17},
                                 std::tuple{4, 9, 48}, std::tuple{5, 40, 77}, std::tuple{32, 64, 64}}) {
        SCOPED_TRACE(testing::Message() << m << "x" << n << "x" << k);
        const auto x = random_values(static_cast<std::size_t>(m) * k, 4, 3.0f);
        auto w = random_values(static_cast<std::size_t>(n) * k, 5);
        std::fill(w.begin(), w.begin() + k, 0.0f);  // an all-zero row gets multiplier 1
        const QuantizedMatrix q = quantize_rows(w.data(), n, k);
        EXPECT_EQ(q.scale[0], 1.0f);
        std::vector<float> ref(static_cast<std::size_t>(m) * n);
        std::vector<float> opt(ref.size());
        {
            Reference r(true);
            int8_gemm(m, x.data(), q, ref.data());
        }
        {
            Reference r(false);
            int8_gemm(m, x.data(), q, opt.data());
        }
        for (std::size_t i = 0; i < ref.size(); ++i) {
            if (exact || m <= 4) {
                ASSERT_EQ(opt[i], ref[i]) << i;
            } else {
                ASSERT_NEAR(opt[i], ref[i], 0.05f * k) << i;
            }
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

TEST(WhisperKernels, QuantizesHalfwayValuesToEven) {
    // 127 / amax = 1 with amax 127: 0.5 -> 0, 1.5 -> 2, -2.5 -> -2.
    const std::vector<float> w = {127.0f, 0.5f, 1.5f, -2.5f};
    const QuantizedMatrix q = quantize_rows(w.data(), 1, 4);
    EXPECT_EQ(q.scale[0], 1.0f);
    EXPECT_EQ(q.q, (std::vector<std::int8_t>{127, 0, 2, -2}));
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

}  // namespace
}  // namespace ombrel::whisper::kernels
