/*
 * Splits the element-wise kernels over the engines' thread team and leaves matrix products to the
 * shared product code, which gets its thread count from the same process-wide g_share.
 * SerialLibraries keeps the libraries' own threading off meanwhile.
 */
#include "ombrel/engines/gliner/kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

#include "ombrel/engines/common/norms.h"
#include "ombrel/engines/common/team.h"

// oneDNN runs on OpenMP, whose thread count is a per-thread setting.
extern "C" int omp_get_max_threads(void);
extern "C" void omp_set_num_threads(int);

namespace ombrel::gliner::kernels {

namespace {

engines::TeamShare g_share;

}  // namespace

void set_threads(int threads) {
    g_share.set_threads(threads);
}
int threads() {
    return g_share.threads();
}

void parallel_for(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) {
    g_share.parallel_for(n, grain, fn);
}

SerialLibraries::SerialLibraries() : saved_omp_threads_(omp_get_max_threads()) {
    omp_set_num_threads(1);
}

// Must run on the thread that ran the constructor, because the OpenMP count belongs to the calling
// thread. blas_ is released after this body.
SerialLibraries::~SerialLibraries() {
    omp_set_num_threads(saved_omp_threads_);
}

void linear(int m, int n, int k, const float* x, const float* w, const float* bias, float* y) {
    gemm_nt(m, n, k, x, k, w, k, y, n);
    // gemm_nt has filled y by now, so the bias is added in place, the same n values to each of the
    // m rows.
    if (bias != nullptr) {
        for (int i = 0; i < m; ++i) {
            float* yi = y + static_cast<std::ptrdiff_t>(i) * n;
            for (int j = 0; j < n; ++j) {
                yi[j] += bias[j];
            }
        }
    }
}

void layer_norm(float* x, int rows, int dim, const float* gamma, const float* beta, float eps) {
    parallel_for(static_cast<std::size_t>(rows), 8, [&](std::size_t r0, std::size_t r1) {
        // Rows are normalised independently, so ranges can run in parallel. The offset is computed
        // in size_t, beyond the reach of int overflow.
        float* block = x + r0 * static_cast<std::size_t>(dim);
        engines::layer_norm(block, r1 - r0, dim, gamma, beta, eps, block, engines::LayerNormStats::TwoPass);
    });
}

void gelu(float* x, std::size_t n) {
    parallel_for(n, 16384, [x](std::size_t begin, std::size_t end) { engines::gelu(x + begin, end - begin); });
}

void relu(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = std::max(x[i], 0.0f);
    }
}

// For a strongly negative x, such as -100, exp overflows to infinity and the result is 0, not NaN.
float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

}  // namespace ombrel::gliner::kernels
