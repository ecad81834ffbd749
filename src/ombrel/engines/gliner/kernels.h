#pragma once
// Numerical kernels of the GLiNER engine. Two paths compute the same maths: OpenBLAS and oneDNN
// on the engines' thread team (the default) and a plain scalar reference that is always built,
// forced for the whole process by engines::set_reference_kernels (common/reference.h).
// All matrices are row-major float32.
#include <cstddef>
#include <functional>

#include "ombrel/engines/common/activations.h"
#include "ombrel/engines/common/products.h"
#include "ombrel/engines/common/reference.h"
#include "ombrel/engines/common/serial_blas.h"

namespace ombrel::gliner::kernels {

using engines::reference_kernels;

// Threads of one prediction on the engines' team (the caller and threads-1 workers), which
// split the large products by columns and run attention heads side by side; 0 (the start)
// takes the engines' budget (engines::thread_budget). Process-wide.
void set_threads(int threads);
int threads();

// Runs fn over [0, n) on at most threads() threads of the engines' team, each with `grain`
// indices or more to do, as engines::parallel_for does (a few ranges per thread).
void parallel_for(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn);

// While one exists, OpenBLAS runs every product on its calling thread, and so does oneDNN on the
// thread that made it, so that the libraries and the team never compete for the cores. The last
// holder (of either engine) restores OpenBLAS's previous thread count; each restores its
// thread's OpenMP count.
// The model's load and forward pass hold one around all their products.
class SerialLibraries {
  public:
    SerialLibraries();
    ~SerialLibraries();
    SerialLibraries(const SerialLibraries&) = delete;
    SerialLibraries& operator=(const SerialLibraries&) = delete;

  private:
    engines::SerialBlas blas_;
    int saved_omp_threads_;
};

// The products on threads() threads, on the kernels the golden outputs were matched with
// (common/products.h).
inline engines::Products products() {
    return {engines::ProductKernels::Matmul, threads()};
}
// c[m,n] = a[m,k] * b[n,k]^T   (lda, ldb, ldc are row strides)
inline void gemm_nt(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
    engines::gemm_nt(products(), m, n, k, a, lda, b, ldb, c, ldc);
}
// c[m,n] = a[m,k] * b[k,n]
inline void gemm_nn(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
    engines::gemm_nn(products(), m, n, k, a, lda, b, ldb, c, ldc);
}
// y[m,n] = x[m,k] * w[n,k]^T + bias[n]   (the nn.Linear convention; bias may be null)
void linear(int m, int n, int k, const float* x, const float* w, const float* bias, float* y);

// In place: engines::layer_norm with two-pass statistics, split over the team.
void layer_norm(float* x, int rows, int dim, const float* gamma, const float* beta, float eps);
// engines::gelu, split over the team for long arrays.
void gelu(float* x, std::size_t n);
void relu(float* x, std::size_t n);
// engines::softmax.
inline void softmax_row(float* x, int n) {
    engines::softmax(x, n);
}
float sigmoid(float x);

}  // namespace ombrel::gliner::kernels
