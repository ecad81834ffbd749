#pragma once
// Row-major float32 matrix products for both engines (leading dimensions in elements). Under
// the reference kernels each is one plain loop, the same for every caller. Otherwise they run on
// `threads` threads of the engines' team, split by columns, on the library kernels the caller
// names: those sum in different orders, and each engine keeps the kernels its reference outputs
// were matched with.
#include <functional>

namespace ombrel::engines {

enum class ProductKernels {
    // oneDNN's sgemm (OpenBLAS's sgemv for one row) on column slices of 2^20 multiply-adds or more.
    Sgemm,
    // oneDNN's matmul primitive, one kept per shape, on a block of columns per thread for products
    // of 2^21 multiply-adds or more; OpenBLAS below that, for one row, and where alpha or beta is
    // not the plain product's.
    Matmul,
};

struct Products {
    ProductKernels kernels = ProductKernels::Sgemm;
    int threads = 1;
};

// C[M,N] = alpha·A[M,K]·B[N,K]ᵀ + beta·C.
void gemm_nt(const Products& how, int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
             int ldc, float beta = 0.0f, float alpha = 1.0f);
// C[M,N] = A[M,K]·B[K,N] + beta·C.
void gemm_nn(const Products& how, int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
             int ldc, float beta = 0.0f);

// The Sgemm kernels' split of an [m, n] product with inner size k: slice(j0, j1) over blocks of
// 16 columns (each slice packs only its part of B), slices of 2^20 multiply-adds or more, on at
// most `threads` threads of the team with OpenBLAS held single-threaded; one slice over all
// columns from inside a team run. For the engines' other products that slice the same way.
void split_columns(int threads, int m, int n, int k, const std::function<void(int j0, int j1)>& slice);

}  // namespace ombrel::engines
