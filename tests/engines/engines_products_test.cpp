// The engines' shared float products and layer norm against plain double-precision loops, on
// both kinds of library kernels and on the scalar reference; and each engine held to its own
// layer-norm rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "ombrel/engines/common/norms.h"
#include "ombrel/engines/common/products.h"
#include "ombrel/engines/common/reference.h"
#include "ombrel/engines/gliner/kernels.h"
#include "ombrel/engines/whisper/kernels.h"
#include "testing/random_values.h"

namespace ombrel::engines {
namespace {

using ombrel::testing::random_values;

struct UseReference {
    explicit UseReference(bool on) : saved(reference_kernels()) { set_reference_kernels(on); }
    ~UseReference() { set_reference_kernels(saved); }
    bool saved;
};

constexpr float GUARD = 12345.0f;

enum class Path { Reference, Sgemm, Matmul };

const char* name(Path p) {
    return p == Path::Reference ? "reference" : p == Path::Sgemm ? "sgemm" : "matmul";
}

// Row strides wider than the rows, as the attention heads use them; the column past each row
// of C holds GUARD and must keep it.
struct Case {
    int m, n, k;
    int lda() const { return k + 3; }
    int ldb_nt() const { return k + 5; }
    int ldb_nn() const { return n + 2; }
    int ldc() const { return n + 1; }
};

// alpha·A·op(B) + beta·C0 in double, op(B) = Bᵀ (B [n, k]) or B (B [k, n]).
std::vector<double> plain_product(const Case& s, bool nt, const std::vector<float>& a, const std::vector<float>& b,
                                  const std::vector<float>& c0, float beta, float alpha) {
    std::vector<double> out(static_cast<std::size_t>(s.m) * s.ldc());
    for (int i = 0; i < s.m; ++i) {
        for (int j = 0; j < s.n; ++j) {
            double acc = 0.0;
            for (int p = 0; p < s.k; ++p) {
                const float bv = nt ? b[static_cast<std::size_t>(j) * s.ldb_nt() + p]
                                    : b[static_cast<std::size_t>(p) * s.ldb_nn() + j];
                acc += static_cast<double>(a[static_cast<std::size_t>(i) * s.lda() + p]) * bv;
            }
            const std::size_t at = static_cast<std::size_t>(i) * s.ldc() + j;
            out[at] = alpha * acc + (beta == 0.0f ? 0.0 : beta * static_cast<double>(c0[at]));
        }
    }
    return out;
}

// Every path on every thread count: large shapes are split by columns over the team (ragged
// widths leave a partial last block), one-row products take the matrix-vector kernels, small
// ones stay on the caller, and alpha and beta reach every kernel.
TEST(EnginesProducts, MatchAPlainProductOnEveryPathAndThreadCount) {
    const std::vector<Case> cases = {{1, 1, 1},      {1, 67, 33},    {3, 5, 7},     {5, 7, 3},      {4, 33, 0},
                                     {17, 31, 64},   {37, 301, 211}, {64, 129, 96}, {64, 1024, 64}, {1, 1024, 256},
                                     {1, 4099, 300}, {70, 203, 256}, {3, 2050, 512}};
    // Each path on each thread count it splits differently for.
    const std::vector<std::pair<Path, int>> runs = {{Path::Reference, 1}, {Path::Sgemm, 1},  {Path::Sgemm, 2},
                                                    {Path::Sgemm, 3},     {Path::Matmul, 1}, {Path::Matmul, 2},
                                                    {Path::Matmul, 3}};
    for (const Case& s : cases) {
        const auto a = random_values(static_cast<std::size_t>(s.m) * s.lda(), 1);
        const auto b_nt = random_values(static_cast<std::size_t>(s.n) * s.ldb_nt(), 2);
        const auto b_nn = random_values(static_cast<std::size_t>(s.k) * s.ldb_nn(), 3);
        auto c0 = random_values(static_cast<std::size_t>(s.m) * s.ldc(), 4);
        for (int i = 0; i < s.m; ++i) {
            c0[static_cast<std::size_t>(i) * s.ldc() + s.n] = GUARD;
        }
        for (const auto& [nt, beta, alpha] :
             {std::tuple{true, 0.0f, 1.0f}, std::tuple{true, 1.0f, 1.0f}, std::tuple{true, 1.0f, 0.125f},
              std::tuple{true, 0.0f, 0.125f}, std::tuple{false, 0.0f, 1.0f}, std::tuple{false, 1.0f, 1.0f}}) {
            const auto want = plain_product(s, nt, a, nt ? b_nt : b_nn, c0, beta, alpha);
            for (const auto& [path, threads] : runs) {
                SCOPED_TRACE(::testing::Message()
                             << name(path) << ", " << threads << " threads, " << s.m << "x" << s.n << "x" << s.k
                             << (nt ? " nt" : " nn") << " beta " << beta << " alpha " << alpha);
                UseReference use(path == Path::Reference);
                const Products how{path == Path::Matmul ? ProductKernels::Matmul : ProductKernels::Sgemm, threads};
                std::vector<float> c = c0;
                if (nt) {
                    gemm_nt(how, s.m, s.n, s.k, a.data(), s.lda(), b_nt.data(), s.ldb_nt(), c.data(), s.ldc(), beta,
                            alpha);
                } else {
                    gemm_nn(how, s.m, s.n, s.k, a.data(), s.lda(), b_nn.data(), s.ldb_nn(), c.data(), s.ldc(), beta);
                }
                for (int i = 0; i < s.m; ++i) {
                    const std::size_t row = static_cast<std::size_t>(i) * s.ldc();
                    ASSERT_EQ(c[row + s.n], GUARD) << "row " << i;
                    for (int j = 0; j < s.n; ++j) {
                        // Float sums of k products in some order: rounding grows with k; a
                        // misplaced block or a lost alpha or beta is off by O(1).
                        const double w = want[row + j];
                        ASSERT_NEAR(c[row + j], w, 1e-6 * (s.k + 1) * std::max(1.0, std::fabs(w)))
                            << "at " << i << "," << j;
                    }
                }
            }
        }
    }
}

// (x - mean) / sqrt(var + eps) · gamma + beta in long double, two passes.
std::vector<float> plain_layer_norm(const std::vector<float>& x, std::size_t rows, int dim,
                                    const std::vector<float>& gamma, const std::vector<float>& beta, float eps) {
    std::vector<float> out(x.size());
    for (std::size_t r = 0; r < rows; ++r) {
        const float* xr = x.data() + r * dim;
        long double mean = 0.0L;
        for (int i = 0; i < dim; ++i) {
            mean += xr[i];
        }
        mean /= dim;
        long double var = 0.0L;
        for (int i = 0; i < dim; ++i) {
            var += (xr[i] - mean) * (xr[i] - mean);
        }
        var /= dim;
        for (int i = 0; i < dim; ++i) {
            out[r * dim + i] = static_cast<float>((xr[i] - mean) / std::sqrt(var + eps) * gamma[i] +
                                                  static_cast<long double>(beta[i]));
        }
    }
    return out;
}

// Random rows, a constant row (variance 0: the output is beta), a row far from zero (where the
// one-pass sums cancel most), one-element rows; in place and out of place alike.
TEST(EnginesLayerNorm, MatchesAPlainNormInEitherStatistics) {
    for (const int dim : {1, 7, 384, 1000}) {
        constexpr std::size_t ROWS = 4;
        auto x = random_values(ROWS * dim, 7, 3.0f);
        for (int i = 0; i < dim; ++i) {
            x[static_cast<std::size_t>(dim) + i] = 0.75f;
            x[2 * static_cast<std::size_t>(dim) + i] += 1000.0f;
        }
        const auto gamma = random_values(static_cast<std::size_t>(dim), 8, 2.0f);
        const auto beta = random_values(static_cast<std::size_t>(dim), 9);
        const float eps = 1e-5f;
        const auto want = plain_layer_norm(x, ROWS, dim, gamma, beta, eps);
        for (const auto stats : {LayerNormStats::OnePass, LayerNormStats::TwoPass}) {
            SCOPED_TRACE(::testing::Message()
                         << "dim " << dim << (stats == LayerNormStats::OnePass ? " one" : " two") << " pass");
            std::vector<float> out(x.size(), GUARD);
            layer_norm(x.data(), ROWS, dim, gamma.data(), beta.data(), eps, out.data(), stats);
            for (std::size_t i = 0; i < out.size(); ++i) {
                // The row far from zero has a deviation of 1e-4 relative to its values: the float
                // input's own rounding allows no better there.
                const float tol = (i / dim == 2 ? 2e-4f : 2e-6f) * std::max(1.0f, std::fabs(want[i]));
                ASSERT_NEAR(out[i], want[i], tol) << "row " << i / dim << " element " << i % dim;
            }
            for (int i = 0; i < dim; ++i) {
                EXPECT_EQ(out[static_cast<std::size_t>(dim) + i], beta[static_cast<std::size_t>(i)]);
            }
            std::vector<float> in_place = x;
            layer_norm(in_place.data(), ROWS, dim, gamma.data(), beta.data(), eps, in_place.data(), stats);
            EXPECT_EQ(in_place, out);
        }
    }
}

// Each engine's outputs are held to the rounding they were matched with: Whisper's layer norm is
// the one-pass one and GLiNER's the two-pass one, bit for bit, however the team splits the rows.
TEST(EnginesLayerNorm, EachEngineKeepsItsOwnRounding) {
    constexpr int ROWS = 300;
    constexpr int DIM = 96;
    const auto x = random_values(static_cast<std::size_t>(ROWS) * DIM, 11, 4.0f);
    const auto gamma = random_values(DIM, 12);
    const auto beta = random_values(DIM, 13);
    std::vector<float> one(x.size()), two(x.size());
    layer_norm(x.data(), ROWS, DIM, gamma.data(), beta.data(), 1e-5f, one.data(), LayerNormStats::OnePass);
    layer_norm(x.data(), ROWS, DIM, gamma.data(), beta.data(), 1e-5f, two.data(), LayerNormStats::TwoPass);
    ASSERT_NE(one, two) << "the data must tell the two roundings apart";
    whisper::kernels::set_threads(3);
    std::vector<float> whisper_out(x.size());
    whisper::kernels::layer_norm(x.data(), ROWS, DIM, gamma.data(), beta.data(), 1e-5f, whisper_out.data());
    whisper::kernels::set_threads(0);
    EXPECT_EQ(whisper_out, one);
    const int saved = gliner::kernels::threads();
    gliner::kernels::set_threads(3);
    std::vector<float> gliner_out = x;
    gliner::kernels::layer_norm(gliner_out.data(), ROWS, DIM, gamma.data(), beta.data(), 1e-5f);
    gliner::kernels::set_threads(saved);
    EXPECT_EQ(gliner_out, two);
}

}  // namespace
}  // namespace ombrel::engines
