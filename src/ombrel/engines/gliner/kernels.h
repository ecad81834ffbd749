#pragma once
// Numerical kernels of the GLiNER engine. Two back ends compute the same maths: OpenBLAS
// (multi-threaded, the default) and a plain scalar reference that is always built. The
// reference can be forced for the whole process with set_backend() or by setting
// OMBREL_GLINER_REFERENCE=1 in the environment, so that one test suite covers both paths.
// All matrices are row-major float32.
#include <cstddef>

namespace ombrel::gliner::kernels {

enum class Backend { Reference, Blas };

Backend backend();
void set_backend(Backend b);
// Threads used by OpenBLAS; 0 leaves its default. Process-wide. Always 1 under ThreadSanitizer.
void set_threads(int threads);

// c[m,n] = a[m,k] * b[n,k]^T   (lda, ldb, ldc are row strides)
void matmul_nt(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc);
// c[m,n] = a[m,k] * b[k,n]
void matmul_nn(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc);
// y[m,n] = x[m,k] * w[n,k]^T + bias[n]   (the nn.Linear convention; bias may be null)
void linear(int m, int n, int k, const float* x, const float* w, const float* bias, float* y);

// In place, per row of `dim`: (x - mean) / sqrt(var + eps) * gamma + beta, biased variance.
void layer_norm(float* x, int rows, int dim, const float* gamma, const float* beta, float eps);
void gelu(float* x, std::size_t n);  // exact: 0.5 x (1 + erf(x / sqrt 2))
void relu(float* x, std::size_t n);
void softmax_row(float* x, int n);
float sigmoid(float x);

}  // namespace ombrel::gliner::kernels
