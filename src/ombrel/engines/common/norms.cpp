/*
 * Normalises each row independently with one of two routines, picked once per call. Both finish a
 * row's statistics before writing any of it, and each output element then depends only on the
 * input at its own index, which is what lets the output overwrite the input.
 */
#include "ombrel/engines/common/norms.h"

#include <algorithm>
#include <cmath>

namespace ombrel::engines {

namespace {

void one_pass(const float* x, int dim, const float* gamma, const float* beta, float eps, float* y) {
    double sum = 0.0;
    double sq = 0.0;
    for (int i = 0; i < dim; ++i) {
        sum += x[i];
        // Widened before multiplying, so the square of a float is exact in double. For {1, 3} the
        // sums are 4 and 10, giving mean 2 and variance 5 - 4 = 1.
        sq += static_cast<double>(x[i]) * x[i];
    }
    const double mean = sum / dim;
    // Cancellation can leave a tiny negative variance for a constant row.
    const double var = std::max(sq / dim - mean * mean, 0.0);
    const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    const float m = static_cast<float>(mean);
    for (int i = 0; i < dim; ++i) {
        y[i] = (x[i] - m) * inv * gamma[i] + beta[i];
    }
}

void two_pass(const float* x, int dim, const float* gamma, const float* beta, float eps, float* y) {
    double mean = 0.0;
    for (int i = 0; i < dim; ++i) {
        mean += x[i];
    }
    mean /= dim;
    double var = 0.0;
    for (int i = 0; i < dim; ++i) {
        const double d = x[i] - mean;
        var += d * d;
    }
    var /= dim;
    const double inv = 1.0 / std::sqrt(var + static_cast<double>(eps));
    for (int i = 0; i < dim; ++i) {
        // The cast comes before gamma and beta, which are applied in float; moving it would change
        // the rounding.
        y[i] = static_cast<float>((x[i] - mean) * inv) * gamma[i] + beta[i];
    }
}

}  // namespace

void layer_norm(const float* in, std::size_t rows, int dim, const float* gamma, const float* beta, float eps,
                float* out, LayerNormStats stats) {
    const auto norm = stats == LayerNormStats::OnePass ? one_pass : two_pass;
    for (std::size_t r = 0; r < rows; ++r) {
        norm(in + r * dim, dim, gamma, beta, eps, out + r * dim);
    }
}

}  // namespace ombrel::engines
