#include "ombrel/engines/common/products.h"

#include <cblas.h>
#include <oneapi/dnnl/dnnl.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "ombrel/engines/common/reference.h"
#include "ombrel/engines/common/serial_blas.h"
#include "ombrel/engines/common/team.h"

// oneDNN runs on OpenMP, whose thread count is a per-thread setting.
extern "C" void omp_set_num_threads(int);

namespace ombrel::engines {

namespace {

constexpr int BLOCK = 16;  // the width of the libraries' kernels

// --- Reference ---

void reference_nt(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc, float beta,
                  float alpha) {
    for (int i = 0; i < m; ++i) {
        const float* ar = a + static_cast<std::size_t>(i) * lda;
        for (int j = 0; j < n; ++j) {
            const float* br = b + static_cast<std::size_t>(j) * ldb;
            float acc = 0.0f;
            for (int p = 0; p < k; ++p) {
                acc += ar[p] * br[p];
            }
            acc *= alpha;
            float& out = c[static_cast<std::size_t>(i) * ldc + j];
            out = beta == 0.0f ? acc : acc + beta * out;
        }
    }
}

void reference_nn(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
                  float beta) {
    std::vector<float> row(static_cast<std::size_t>(n));
    for (int i = 0; i < m; ++i) {
        std::fill(row.begin(), row.end(), 0.0f);
        const float* ar = a + static_cast<std::size_t>(i) * lda;
        for (int p = 0; p < k; ++p) {
            const float av = ar[p];
            const float* br = b + static_cast<std::size_t>(p) * ldb;
            for (int j = 0; j < n; ++j) {
                row[j] += av * br[j];
            }
        }
        float* cr = c + static_cast<std::size_t>(i) * ldc;
        for (int j = 0; j < n; ++j) {
            cr[j] = beta == 0.0f ? row[j] : row[j] + beta * cr[j];
        }
    }
}

// --- Sgemm ---

// A product on the calling thread alone.
void sgemm_serial(bool trans_b, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
                  float beta, float* c, int ldc) {
    omp_set_num_threads(1);
    if (dnnl_sgemm('N', trans_b ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc) != dnnl_success) {
        throw std::runtime_error("float matrix product failed in oneDNN");
    }
}

void sgemm_nt(int threads, int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
              float beta, float alpha) {
    split_columns(threads, m, n, k, [&](int j0, int j1) {
        const float* bj = b + static_cast<std::size_t>(j0) * ldb;
        if (m == 1) {
            // One row (a decoder step): the matrix-vector product streams the weights faster.
            cblas_sgemv(CblasRowMajor, CblasNoTrans, j1 - j0, k, alpha, bj, ldb, a, 1, beta, c + j0, 1);
        } else {
            sgemm_serial(true, m, j1 - j0, k, alpha, a, lda, bj, ldb, beta, c + j0, ldc);
        }
    });
}

void sgemm_nn(int threads, int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
              float beta) {
    split_columns(threads, m, n, k, [&](int j0, int j1) {
        if (m == 1) {
            cblas_sgemv(CblasRowMajor, CblasTrans, k, j1 - j0, 1.0f, b + j0, ldb, a, 1, beta, c + j0, 1);
        } else {
            sgemm_serial(false, m, j1 - j0, k, 1.0f, a, lda, b + j0, ldb, beta, c + j0, ldc);
        }
    });
}

// --- Matmul ---

// Below this many multiply-adds a product stays on the caller, on OpenBLAS.
constexpr double MATMUL_MIN_MACS = 1 << 21;

// On AVX-512 oneDNN's matmul kernels for short products (about a hundred rows) run 10-25% faster
// than OpenBLAS's, reading the weights where they are. One primitive per shape, made on first
// use (a fraction of a millisecond) and kept.
struct ProductShape {
    bool transposed_b = false;
    int m = 0, n = 0, k = 0, lda = 0, ldb = 0, ldc = 0;
    auto operator<=>(const ProductShape&) const = default;
};

struct Primitive {
    dnnl::matmul primitive;
    dnnl::memory::desc a, b, c, scratch;
};

class Primitives {
  public:
    // The primitive for `shape`, or null when oneDNN has only its reference code for it.
    std::shared_ptr<const Primitive> get(const ProductShape& shape) {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(shape);
        if (it != cache_.end()) {
            return it->second;
        }
        if (cache_.size() >= MAX_SHAPES) {
            cache_.clear();
        }
        return cache_[shape] = make(shape);
    }
    const dnnl::engine& engine() const { return engine_; }

  private:
    static constexpr std::size_t MAX_SHAPES = 256;

    std::shared_ptr<const Primitive> make(const ProductShape& s) const {
        using dims = dnnl::memory::dims;
        using dt = dnnl::memory::data_type;
        auto p = std::make_shared<Primitive>();
        p->a = dnnl::memory::desc(dims{s.m, s.k}, dt::f32, dims{s.lda, 1});
        p->b = s.transposed_b ? dnnl::memory::desc(dims{s.k, s.n}, dt::f32, dims{1, s.ldb})
                              : dnnl::memory::desc(dims{s.k, s.n}, dt::f32, dims{s.ldb, 1});
        p->c = dnnl::memory::desc(dims{s.m, s.n}, dt::f32, dims{s.ldc, 1});
        try {
            dnnl::primitive_attr attr;
            attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
            dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(p->a, p->b, p->c), attr, engine_);
            if (std::string_view(pd.impl_info_str()).starts_with("ref")) {
                return nullptr;
            }
            p->scratch = pd.scratchpad_desc();
            p->primitive = dnnl::matmul(pd);
        } catch (const dnnl::error&) {
            return nullptr;
        }
        return p;
    }

    std::mutex mutex_;
    std::map<ProductShape, std::shared_ptr<const Primitive>> cache_;
    dnnl::engine engine_{dnnl::engine::kind::cpu, 0};
};

Primitives& primitives() {
    static Primitives p;
    return p;
}

void blas_product(bool transposed_b, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
                  float beta, float* c, int ldc) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, transposed_b ? CblasTrans : CblasNoTrans, m, n, k, alpha, a, lda, b, ldb,
                beta, c, ldc);
}

// c[m,n] = a[m,k] · b, b being [n,k] (transposed_b) or [k,n]; OpenBLAS where oneDNN cannot.
void matmul_product(bool transposed_b, int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
                    int ldc) {
    const auto product = primitives().get(ProductShape{transposed_b, m, n, k, lda, ldb, ldc});
    if (product == nullptr) {
        blas_product(transposed_b, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
        return;
    }
    thread_local std::vector<std::uint8_t> scratch;
    scratch.resize(std::max(scratch.size(), product->scratch.get_size()));
    const dnnl::engine& engine = primitives().engine();
    dnnl::stream stream(engine);
    product->primitive.execute(stream, {{DNNL_ARG_SRC, dnnl::memory(product->a, engine, const_cast<float*>(a))},
                                        {DNNL_ARG_WEIGHTS, dnnl::memory(product->b, engine, const_cast<float*>(b))},
                                        {DNNL_ARG_DST, dnnl::memory(product->c, engine, c)},
                                        {DNNL_ARG_SCRATCHPAD, dnnl::memory(product->scratch, engine, scratch.data())}});
    stream.wait();
}

// A product of several rows: one block of columns per team thread when large, else OpenBLAS
// on the caller.
void matmul(bool transposed_b, int threads, int m, int n, int k, const float* a, int lda, const float* b, int ldb,
            float* c, int ldc) {
    const auto columns = [&](int j0) { return transposed_b ? b + static_cast<std::ptrdiff_t>(j0) * ldb : b + j0; };
    if (static_cast<double>(m) * n * k < MATMUL_MIN_MACS) {
        blas_product(transposed_b, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
        return;
    }
    const int blocks = (n + BLOCK - 1) / BLOCK;
    if (blocks < 2) {
        matmul_product(transposed_b, m, n, k, a, lda, b, ldb, c, ldc);
        return;
    }
    // One slice per thread: a wide slice keeps the product's kernel efficient and reads A once
    // per thread rather than once per narrow piece.
    const int slices = std::min(std::max(threads, 1), blocks);
    parallel_for(static_cast<std::size_t>(slices), static_cast<std::size_t>(slices),
                 [&](std::size_t s0, std::size_t s1) {
                     const int j0 = static_cast<int>(s0) * blocks / slices * BLOCK;
                     const int j1 = std::min(n, static_cast<int>(s1) * blocks / slices * BLOCK);
                     matmul_product(transposed_b, m, j1 - j0, k, a, lda, columns(j0), ldb, c + j0, ldc);
                 });
}

}  // namespace

void split_columns(int threads, int m, int n, int k, const std::function<void(int, int)>& slice) {
    constexpr double MIN_WORK = 1 << 20;  // multiply-adds per slice
    const int blocks = (n + BLOCK - 1) / BLOCK;
    const double per_block = static_cast<double>(m) * BLOCK * std::max(k, 1);
    const auto min_blocks = static_cast<std::size_t>(std::max(1.0, std::ceil(MIN_WORK / per_block)));
    // Held on the caller too: its one slice runs OpenBLAS's kernels on this thread alone.
    SerialBlas blas;
    parallel_for_grain(threads, static_cast<std::size_t>(blocks), min_blocks, [&](std::size_t begin, std::size_t end) {
        const int j0 = static_cast<int>(begin) * BLOCK;
        const int j1 = std::min(n, static_cast<int>(end) * BLOCK);
        if (j1 > j0) {
            slice(j0, j1);
        }
    });
}

void gemm_nt(const Products& how, int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
             int ldc, float beta, float alpha) {
    if (m == 0 || n == 0) {
        return;
    }
    // With nothing to sum C only scales (oneDNN's sgemm refuses k = 0 for B untransposed).
    if (reference_kernels() || k == 0) {
        reference_nt(m, n, k, a, lda, b, ldb, c, ldc, beta, alpha);
        return;
    }
    if (how.kernels == ProductKernels::Sgemm) {
        sgemm_nt(how.threads, m, n, k, a, lda, b, ldb, c, ldc, beta, alpha);
        return;
    }
    // OpenBLAS's own threads would compete with the team's (the Sgemm split holds this too).
    SerialBlas blas;
    if (m == 1) {
        // One row, as in each step of the LSTM: a matrix-vector product.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, alpha, b, ldb, a, 1, beta, c, 1);
    } else if (beta != 0.0f || alpha != 1.0f) {
        blas_product(true, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    } else {
        matmul(true, how.threads, m, n, k, a, lda, b, ldb, c, ldc);
    }
}

void gemm_nn(const Products& how, int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
             int ldc, float beta) {
    if (m == 0 || n == 0) {
        return;
    }
    if (reference_kernels() || k == 0) {
        reference_nn(m, n, k, a, lda, b, ldb, c, ldc, beta);
        return;
    }
    if (how.kernels == ProductKernels::Sgemm) {
        sgemm_nn(how.threads, m, n, k, a, lda, b, ldb, c, ldc, beta);
        return;
    }
    SerialBlas blas;
    if (beta != 0.0f) {
        blas_product(false, m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
    } else {
        matmul(false, how.threads, m, n, k, a, lda, b, ldb, c, ldc);
    }
}

}  // namespace ombrel::engines
