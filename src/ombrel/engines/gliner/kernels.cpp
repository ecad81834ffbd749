#include "ombrel/engines/gliner/kernels.h"

#include <cblas.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ombrel/engines/common/team.h"

// oneDNN runs on OpenMP, whose thread count is a per-thread setting.
extern "C" int omp_get_max_threads(void);
extern "C" void omp_set_num_threads(int);

namespace ombrel::gliner::kernels {

namespace {

std::atomic<int> g_threads{0};

// Products below this many multiply-adds stay on one thread.
constexpr double SPLIT_MIN_MACS = 1 << 21;

}  // namespace

void set_threads(int threads) {
    g_threads.store(std::clamp(threads, 0, 64));
}
int threads() {
    const int n = g_threads.load();
    return n > 0 ? n : engines::thread_budget();
}

void parallel_for(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) {
    engines::parallel_for(n, std::min(static_cast<std::size_t>(threads()), n / std::max<std::size_t>(grain, 1)), fn);
}

SerialLibraries::SerialLibraries() : saved_omp_threads_(omp_get_max_threads()) {
    omp_set_num_threads(1);
}

SerialLibraries::~SerialLibraries() {
    omp_set_num_threads(saved_omp_threads_);
}

namespace {

// The large products run on oneDNN's matmul: on AVX-512 its kernels for these short products
// (about a hundred rows) are 10-25% faster than OpenBLAS's, reading the weights where they are.
// One primitive per shape, made on first use (a fraction of a millisecond) and kept.
struct ProductShape {
    bool transposed_b = false;
    int m = 0, n = 0, k = 0, lda = 0, ldb = 0, ldc = 0;
    auto operator<=>(const ProductShape&) const = default;
};

struct Product {
    dnnl::matmul primitive;
    dnnl::memory::desc a, b, c, scratch;
};

class Products {
  public:
    // The primitive for `shape`, or null when oneDNN has only its reference code for it.
    std::shared_ptr<const Product> get(const ProductShape& shape) {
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

    std::shared_ptr<const Product> make(const ProductShape& s) const {
        using dims = dnnl::memory::dims;
        using dt = dnnl::memory::data_type;
        auto p = std::make_shared<Product>();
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
    std::map<ProductShape, std::shared_ptr<const Product>> cache_;
    dnnl::engine engine_{dnnl::engine::kind::cpu, 0};
};

Products& products() {
    static Products p;
    return p;
}

// c[m,n] = a[m,k] * b, b being [n,k] (transposed_b) or [k,n]; OpenBLAS when oneDNN cannot.
void large_product(bool transposed_b, int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
                   int ldc) {
    const auto product = products().get(ProductShape{transposed_b, m, n, k, lda, ldb, ldc});
    if (product == nullptr) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, transposed_b ? CblasTrans : CblasNoTrans, m, n, k, 1.0f, a, lda, b,
                    ldb, 0.0f, c, ldc);
        return;
    }
    thread_local std::vector<std::uint8_t> scratch;
    scratch.resize(std::max(scratch.size(), product->scratch.get_size()));
    const dnnl::engine& engine = products().engine();
    dnnl::stream stream(engine);
    product->primitive.execute(stream, {{DNNL_ARG_SRC, dnnl::memory(product->a, engine, const_cast<float*>(a))},
                                        {DNNL_ARG_WEIGHTS, dnnl::memory(product->b, engine, const_cast<float*>(b))},
                                        {DNNL_ARG_DST, dnnl::memory(product->c, engine, c)},
                                        {DNNL_ARG_SCRATCHPAD, dnnl::memory(product->scratch, engine, scratch.data())}});
    stream.wait();
}

// Runs fn(j0, j1) over column blocks of an [m, n] product with inner size k: one block per team
// thread for large products (multiples of 16 columns, the width of the BLAS kernels), one
// block on the caller otherwise. `large` tells fn which case it is in.
template <typename Fn>
void split_columns(int m, int n, int k, const Fn& fn) {
    const double macs = static_cast<double>(m) * n * k;
    const int blocks = (n + 15) / 16;
    if (macs < SPLIT_MIN_MACS) {
        fn(0, n, false);
        return;
    }
    if (blocks < 2) {
        fn(0, n, true);
        return;
    }
    // One slice per thread: a wide slice keeps the product's kernel efficient and reads A once
    // per thread rather than once per narrow piece.
    const int slices = std::min(threads(), blocks);
    engines::parallel_for(static_cast<std::size_t>(slices), static_cast<std::size_t>(slices),
                          [&](std::size_t s0, std::size_t s1) {
                              const int j0 = static_cast<int>(s0) * blocks / slices * 16;
                              const int j1 = std::min(n, static_cast<int>(s1) * blocks / slices * 16);
                              fn(j0, j1, true);
                          });
}

}  // namespace

void matmul_nt(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
    if (m == 0 || n == 0) {
        return;
    }
    if (!reference_kernels() && k > 0 && m == 1) {
        // One row, as in each step of the LSTM: a matrix-vector product.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, 1.0f, b, ldb, a, 1, 0.0f, c, 1);
        return;
    }
    if (!reference_kernels() && k > 0) {
        split_columns(m, n, k, [&](int j0, int j1, bool large) {
            const float* bj = b + static_cast<std::ptrdiff_t>(j0) * ldb;
            if (large) {
                large_product(true, m, j1 - j0, k, a, lda, bj, ldb, c + j0, ldc);
            } else {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, j1 - j0, k, 1.0f, a, lda, bj, ldb, 0.0f, c + j0,
                            ldc);
            }
        });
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
    if (!reference_kernels() && k > 0) {
        split_columns(m, n, k, [&](int j0, int j1, bool large) {
            if (large) {
                large_product(false, m, j1 - j0, k, a, lda, b + j0, ldb, c + j0, ldc);
            } else {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, j1 - j0, k, 1.0f, a, lda, b + j0, ldb, 0.0f,
                            c + j0, ldc);
            }
        });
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
    parallel_for(static_cast<std::size_t>(rows), 8, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            float* xr = x + r * static_cast<std::size_t>(dim);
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

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

}  // namespace ombrel::gliner::kernels
