#pragma once
// The numeric kernels of the Whisper engine. Each has a scalar reference implementation that
// is always built and an optimised one (OpenBLAS for float32 GEMM, oneDNN for int8 GEMM);
// engines::set_reference_kernels (common/reference.h) forces the reference everywhere.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ombrel/engines/common/activations.h"
#include "ombrel/engines/common/products.h"
#include "ombrel/engines/common/reference.h"

namespace ombrel::whisper::kernels {

using engines::reference_kernels;

// Threads used by the optimised kernels (0 = the engines' budget, engines::thread_budget): the products
// run on this many threads of the engines' team (common/team.h), OpenBLAS and oneDNN called
// single-threaded on slices of each.
void set_threads(int threads);
int threads();

// Runs fn over [0, n) on at most threads() threads of the engines' team, each with
// min_per_task indices or more to do, as engines::parallel_for does (a few ranges per thread).
void parallel_for(std::size_t n, std::size_t min_per_task, const std::function<void(std::size_t, std::size_t)>& fn);

// The float products on threads() threads, on the kernels the float32 parity with the reference
// was reached with (common/products.h).
inline engines::Products products() {
    return {engines::ProductKernels::Sgemm, threads()};
}
// C[M,N] = alpha·A[M,K] · B[N,K]ᵀ + beta·C (row-major, leading dimensions in elements).
inline void gemm_nt(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
                    float beta = 0.0f, float alpha = 1.0f) {
    engines::gemm_nt(products(), m, n, k, a, lda, b, ldb, c, ldc, beta, alpha);
}
// C[M,N] = A[M,K] · B[K,N] + beta·C.
inline void gemm_nn(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
                    float beta = 0.0f) {
    engines::gemm_nn(products(), m, n, k, a, lda, b, ldb, c, ldc, beta);
}
// Double-precision C[M,N] = A[M,K] · B[N,K]ᵀ, for the STFT.
void dgemm_nt(int m, int n, int k, const double* a, int lda, const double* b, int ldb, double* c, int ldc);

// An int8 weight matrix with one multiplier per row: w ≈ q / scale (CTranslate2's layout).
struct QuantizedMatrix {
    int rows = 0;
    int cols = 0;
    std::vector<std::int8_t> q;
    std::vector<float> scale;
};

// Per-row quantization: scale = 127 / max|w| (1 when the row is zero), q = round-half-even(w·scale).
QuantizedMatrix quantize_rows(const float* w, int rows, int cols);

// y[M,N] = dequantize(quantize_rows(x) · wᵀ) + bias: the int8 linear layer (bias [N] or null).
// The integer sums are exact on every path, so every path gives the reference's result bit for
// bit. Chosen at run time: up to four rows on AVX-512 VNNI where the CPU has it; more rows on
// oneDNN where the CPU has VNNI; the rest on AVX-512BW where present, else AVX2.
void int8_gemm(int m, const float* x, const QuantizedMatrix& w, float* y, const float* bias = nullptr);
// Whether this CPU runs int8_gemm's few-row products on the AVX-512 VNNI kernel.
bool uses_avx512_vnni();
// Whether this CPU runs int8_gemm's products (all of them: it has no VNNI) on the AVX-512BW kernel.
bool uses_avx512bw_int8();

// A weight matrix kept in IEEE half precision, as a float16 model stores it: widened to float
// on use, so the products see exactly the stored values at half the memory traffic.
struct HalfMatrix {
    int rows = 0;
    int cols = 0;
    std::vector<std::uint16_t> h;
};

// n IEEE halves (unaligned) widened to float, exactly.
void widen_half(const std::uint16_t* h, std::size_t n, float* out);

// y[M,N] = x[M,K] · float(w)ᵀ + bias (bias [N] or null), in float arithmetic.
void half_gemm(int m, const float* x, const HalfMatrix& w, float* y, const float* bias = nullptr);

// Row-wise operations on a [rows, dim] matrix, in place where out == in.
// engines::layer_norm with one-pass statistics, split over the team.
void layer_norm(const float* in, int rows, int dim, const float* gamma, const float* beta, float epsilon, float* out);
// engines::gelu, split over the team for long arrays.
void gelu(float* x, std::size_t n);
// exp for float, accurate to 2e-7 relative, vectorisable.
float fast_exp(float x);
using engines::softmax;
// Log-softmax of one row, in place.
void log_softmax(float* x, int n);

}  // namespace ombrel::whisper::kernels
