#include "ombrel/engines/gliner/kernels.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ombrel::gliner::kernels {

namespace {

Backend initial_backend() {
    const char* v = std::getenv("OMBREL_GLINER_REFERENCE");
    return (v != nullptr && std::strcmp(v, "1") == 0) ? Backend::Reference : Backend::Blas;
}

std::atomic<Backend>& current() {
    static std::atomic<Backend> b{initial_backend()};
    return b;
}

}  // namespace

Backend backend() {
    return current().load(std::memory_order_relaxed);
}
void set_backend(Backend b) {
    current().store(b, std::memory_order_relaxed);
}

void set_threads(int threads) {
#if defined(__SANITIZE_THREAD__)
    // OpenBLAS's worker pool hands work over through spin-waits in uninstrumented code, which
    // ThreadSanitizer reports as races; one thread runs every product on the caller's thread.
    threads = 1;
#endif
    if (threads > 0) {
        openblas_set_num_threads(threads);
    }
}

void matmul_nt(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
    if (m == 0 || n == 0) {
        return;
    }
    if (backend() == Backend::Blas && k > 0) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
        return;
    }
    for (int i = 0; i < m; ++i) {
        const float* ai = a + static_cast<std::ptrdiff_t>(i) * lda;
        for (int j = 0; j < n; ++j) {
            const float* bj = b + static_cast<std::ptrdiff_t>(j) * ldb;
            float s = 0.0f;
            for (int p = 0; p < k; ++p) {
                s += ai[p] * bj[p];
            }
            c[static_cast<std::ptrdiff_t>(i) * ldc + j] = s;
        }
    }
}

void matmul_nn(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
    if (m == 0 || n == 0) {
        return;
    }
    if (backend() == Backend::Blas && k > 0) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
        return;
    }
    for (int i = 0; i < m; ++i) {
        float* ci = c + static_cast<std::ptrdiff_t>(i) * ldc;
        std::fill(ci, ci + n, 0.0f);
        const float* ai = a + static_cast<std::ptrdiff_t>(i) * lda;
        for (int p = 0; p < k; ++p) {
            const float* bp = b + static_cast<std::ptrdiff_t>(p) * ldb;
            const float av = ai[p];
            for (int j = 0; j < n; ++j) {
                ci[j] += av * bp[j];
            }
        }
    }
}

void linear(int m, int n, int k, const float* x, const float* w, const float* bias, float* y) {
    matmul_nt(m, n, k, x, k, w, k, y, n);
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
    for (int r = 0; r < rows; ++r) {
        float* xr = x + static_cast<std::ptrdiff_t>(r) * dim;
        double mean = 0.0;
        for (int i = 0; i < dim; ++i) {
            mean += xr[i];
        }
        mean /= dim;
        double var = 0.0;
        for (int i = 0; i < dim; ++i) {
            double d = xr[i] - mean;
            var += d * d;
        }
        var /= dim;
        const double inv = 1.0 / std::sqrt(var + static_cast<double>(eps));
        for (int i = 0; i < dim; ++i) {
            xr[i] = static_cast<float>((xr[i] - mean) * inv) * gamma[i] + beta[i];
        }
    }
}

void gelu(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
    }
}

void relu(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = std::max(x[i], 0.0f);
    }
}

void softmax_row(float* x, int n) {
    float mx = x[0];
    for (int i = 1; i < n; ++i) {
        mx = std::max(mx, x[i]);
    }
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - mx);
        sum += x[i];
    }
    for (int i = 0; i < n; ++i) {
        x[i] /= sum;
    }
}

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

}  // namespace ombrel::gliner::kernels
