#include "ombrel/engines/whisper/kernels.h"

#include <cblas.h>
#include <immintrin.h>
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

extern "C" void omp_set_num_threads(int);

// An AVX2 and a baseline copy of a hot loop, chosen at load time through an ifunc. Sanitizer
// builds keep one copy: their instrumented resolvers would run before the runtime is ready.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define OMBREL_AVX2_CLONES
#else
#define OMBREL_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace ombrel::whisper::kernels {

namespace {

bool env_reference() {
    const char* v = std::getenv("OMBREL_WHISPER_REFERENCE");
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

std::atomic<bool> g_reference{env_reference()};
std::atomic<int> g_threads{0};
std::atomic<int> g_blas_threads{0};
std::mutex g_threads_mutex;
int g_applied_threads = -1;
int g_applied_blas_threads = -1;

int default_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores == 0 ? 1u : cores, 1u, 4u));
}

// The backends keep one global thread count; set it before a call when it changed.
void apply_threads() {
    const int wanted = threads();
    const int blas = g_blas_threads > 0 ? static_cast<int>(g_blas_threads) : wanted;
    std::lock_guard lock(g_threads_mutex);
    if (wanted != g_applied_threads) {
        omp_set_num_threads(wanted);
        g_applied_threads = wanted;
    }
    if (blas != g_applied_blas_threads) {
        openblas_set_num_threads(blas);
        g_applied_blas_threads = blas;
    }
}

// Set on the pool's threads and during a run: a nested parallel_for runs serially.
thread_local bool t_in_parallel = false;

// A fixed team of worker threads for the element-wise work around the GEMMs.
class Pool {
  public:
    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) {
            t.join();
        }
    }

    void run(std::size_t n, std::size_t tasks, const std::function<void(std::size_t, std::size_t)>& fn) {
        std::lock_guard turn(turn_);
        ensure_workers(tasks - 1);
        {
            std::lock_guard lock(mutex_);
            fn_ = &fn;
            n_ = n;
            tasks_ = tasks;
            next_ = 0;
            pending_ = tasks;
            ++generation_;
        }
        wake_.notify_all();
        // The caller takes tasks too, so a busy team never stalls the call.
        for (;;) {
            std::size_t task = 0;
            {
                std::lock_guard lock(mutex_);
                if (next_ >= tasks_) {
                    break;
                }
                task = next_++;
            }
            fn(task * n / tasks, (task + 1) * n / tasks);
            finish_one();
        }
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return pending_ == 0; });
        fn_ = nullptr;
        tasks_ = 0;
    }

  private:
    void finish_one() {
        std::lock_guard lock(mutex_);
        if (--pending_ == 0) {
            done_.notify_all();
        }
    }

    void ensure_workers(std::size_t wanted) {
        while (workers_.size() < wanted) {
            workers_.emplace_back([this] {
                t_in_parallel = true;
                work();
            });
        }
    }

    void work() {
        for (;;) {
            std::size_t task = 0;
            const std::function<void(std::size_t, std::size_t)>* fn = nullptr;
            std::size_t n = 0;
            std::size_t tasks = 0;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || next_ < tasks_; });
                if (stop_) {
                    return;
                }
                task = next_++;
                fn = fn_;
                n = n_;
                tasks = tasks_;
            }
            (*fn)(task * n / tasks, (task + 1) * n / tasks);
            finish_one();
        }
    }

    std::mutex turn_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> workers_;
    const std::function<void(std::size_t, std::size_t)>* fn_ = nullptr;
    std::size_t n_ = 0;
    std::size_t tasks_ = 0;
    std::size_t next_ = 0;
    std::size_t pending_ = 0;
    std::uint64_t generation_ = 0;
    bool stop_ = false;
};

Pool& pool() {
    static Pool p;
    return p;
}

// Rounds to the nearest integer, ties to even, for |v| < 2^22 (the float adder does the
// rounding); unlike nearbyint it needs no call on the base x86-64 instruction set.
inline float round_even(float v) {
    constexpr float MAGIC = 12582912.0f;  // 1.5 * 2^23
    return (v + MAGIC) - MAGIC;
}

inline float exp_approx(float x) {
    x = std::min(std::max(x, -87.0f), 88.0f);
    const float n = round_even(x * 1.44269504088896341f);
    const float r = x - n * 0.693145751953125f - n * 1.42860682030941723212e-6f;
    float p = 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23;
    return p * std::bit_cast<float>(bits);
}

OMBREL_AVX2_CLONES void exp_shifted(float* x, int n, float shift) {
    constexpr float LOW = std::numeric_limits<float>::lowest();
    for (int i = 0; i < n; ++i) {
        const float e = exp_approx(x[i] - shift);
        x[i] = x[i] == LOW ? 0.0f : e;
    }
}

OMBREL_AVX2_CLONES float quantize_row(const float* w, std::int8_t* q, int cols) {
    float amax = 0.0f;
    for (int c = 0; c < cols; ++c) {
        amax = std::max(amax, std::fabs(w[c]));
    }
    const float scale = amax == 0.0f ? 1.0f : 127.0f / amax;
    for (int c = 0; c < cols; ++c) {
        q[c] = static_cast<std::int8_t>(std::min(std::max(round_even(w[c] * scale), -127.0f), 127.0f));
    }
    return scale;
}

}  // namespace

// exp(x) by range reduction to [-ln2/2, ln2/2] and a degree-6 polynomial (relative error below
// 2e-7); no calls, so loops over it vectorise.
float fast_exp(float x) {
    return exp_approx(x);
}

void parallel_for(std::size_t n, std::size_t min_per_task, const std::function<void(std::size_t, std::size_t)>& fn) {
    const std::size_t team = reference_kernels() ? 1 : static_cast<std::size_t>(threads());
    const std::size_t tasks = std::min(team, std::max<std::size_t>(1, n / std::max<std::size_t>(1, min_per_task)));
    if (tasks <= 1 || t_in_parallel) {
        fn(0, n);
        return;
    }
    t_in_parallel = true;
    try {
        pool().run(n, tasks, fn);
    } catch (...) {
        t_in_parallel = false;
        throw;
    }
    t_in_parallel = false;
}

void set_reference_kernels(bool on) {
    g_reference = on;
}
bool reference_kernels() {
    return g_reference;
}

void set_blas_threads(int n) {
    g_blas_threads = std::max(0, n);
}

void set_threads(int n) {
    g_threads = std::max(0, n);
}
int threads() {
    const int n = g_threads;
#if defined(__SANITIZE_THREAD__)
    // OpenBLAS's and OpenMP's worker pools hand work over in code that ThreadSanitizer cannot
    // see, so each product would be reported as a race; run them on the caller's thread.
    (void)n;
    (void)default_threads;
    return 1;
#else
    return n > 0 ? n : default_threads();
#endif
}

void gemm_nt(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc, float beta) {
    if (m == 0 || n == 0) {
        return;
    }
    if (!reference_kernels()) {
        apply_threads();
        if (m == 1) {
            // One row (a decoder step): the matrix-vector product streams the weights faster.
            cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, 1.0f, b, ldb, a, 1, beta, c, 1);
        } else {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
        }
        return;
    }
    for (int i = 0; i < m; ++i) {
        const float* ar = a + static_cast<std::size_t>(i) * lda;
        for (int j = 0; j < n; ++j) {
            const float* br = b + static_cast<std::size_t>(j) * ldb;
            float acc = 0.0f;
            for (int p = 0; p < k; ++p) {
                acc += ar[p] * br[p];
            }
            float& out = c[static_cast<std::size_t>(i) * ldc + j];
            out = beta == 0.0f ? acc : acc + beta * out;
        }
    }
}

void gemm_nn(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc, float beta) {
    if (m == 0 || n == 0) {
        return;
    }
    if (!reference_kernels()) {
        apply_threads();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
        return;
    }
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

void dgemm_nt(int m, int n, int k, const double* a, int lda, const double* b, int ldb, double* c, int ldc) {
    if (m == 0 || n == 0) {
        return;
    }
    if (!reference_kernels()) {
        apply_threads();
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0, a, lda, b, ldb, 0.0, c, ldc);
        return;
    }
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            double acc = 0.0;
            for (int p = 0; p < k; ++p) {
                acc += a[static_cast<std::size_t>(i) * lda + p] * b[static_cast<std::size_t>(j) * ldb + p];
            }
            c[static_cast<std::size_t>(i) * ldc + j] = acc;
        }
    }
}

QuantizedMatrix quantize_rows(const float* w, int rows, int cols) {
    QuantizedMatrix out;
    out.rows = rows;
    out.cols = cols;
    out.q.resize(static_cast<std::size_t>(rows) * cols);
    out.scale.resize(rows);
    parallel_for(static_cast<std::size_t>(rows), 32, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            out.scale[r] = quantize_row(w + r * cols, out.q.data() + r * cols, cols);
        }
    });
    return out;
}

namespace {

// Exact int8 dot products, 16 lanes of int16 products summed in int32 (vpmaddwd cannot
// saturate here: |a·b + c·d| <= 2·128·127).
__attribute__((target("avx2"))) void int8_rows_avx2(const std::int8_t* x, const std::int8_t* w, int n, int k,
                                                    std::int32_t* out) {
    for (int j = 0; j < n; ++j) {
        const std::int8_t* wr = w + static_cast<std::size_t>(j) * k;
        __m256i acc = _mm256_setzero_si256();
        int p = 0;
        for (; p + 16 <= k; p += 16) {
            const __m256i xv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + p)));
            const __m256i wv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wr + p)));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(xv, wv));
        }
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        s = _mm_hadd_epi32(s, s);
        s = _mm_hadd_epi32(s, s);
        std::int32_t total = _mm_cvtsi128_si32(s);
        for (; p < k; ++p) {
            total += static_cast<std::int32_t>(x[p]) * static_cast<std::int32_t>(wr[p]);
        }
        out[j] = total;
    }
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

}  // namespace

void int8_gemm(int m, const float* x, const QuantizedMatrix& w, float* y) {
    const int k = w.cols;
    const int n = w.rows;
    if (m == 0 || n == 0) {
        return;
    }
    const QuantizedMatrix xq = quantize_rows(x, m, k);
    std::vector<std::int32_t> acc(static_cast<std::size_t>(m) * n);
    if (!reference_kernels() && m <= 4 && has_avx2()) {
        // Decoder steps: a few rows against the whole matrix, bound by memory, not worth
        // waking oneDNN's OpenMP team (whose spinning also competes with OpenBLAS's threads).
        for (int i = 0; i < m; ++i) {
            const std::int8_t* xr = xq.q.data() + static_cast<std::size_t>(i) * k;
            std::int32_t* out = acc.data() + static_cast<std::size_t>(i) * n;
            parallel_for(static_cast<std::size_t>(n), 512, [&](std::size_t begin, std::size_t end) {
                int8_rows_avx2(xr, w.q.data() + begin * static_cast<std::size_t>(k), static_cast<int>(end - begin), k,
                               out + begin);
            });
        }
    } else if (!reference_kernels()) {
        apply_threads();
        // u8·s8 with the activations shifted by +128 and the same offset given back as the
        // zero point of A: the product is exactly xq·wᵀ where the CPU has VNNI.
        std::vector<std::uint8_t> xu(xq.q.size());
        for (std::size_t i = 0; i < xu.size(); ++i) {
            xu[i] = static_cast<std::uint8_t>(static_cast<int>(xq.q[i]) + 128);
        }
        const std::int32_t co = 0;
        const dnnl_status_t status = dnnl_gemm_u8s8s32('N', 'T', 'F', m, n, k, 1.0f, xu.data(), k, 128, w.q.data(), k,
                                                       0, 0.0f, acc.data(), n, &co);
        if (status != dnnl_success) {
            throw std::runtime_error("int8 matrix product failed in oneDNN");
        }
    } else {
        for (int i = 0; i < m; ++i) {
            const std::int8_t* xr = xq.q.data() + static_cast<std::size_t>(i) * k;
            for (int j = 0; j < n; ++j) {
                const std::int8_t* wr = w.q.data() + static_cast<std::size_t>(j) * k;
                std::int32_t s = 0;
                for (int p = 0; p < k; ++p) {
                    s += static_cast<std::int32_t>(xr[p]) * static_cast<std::int32_t>(wr[p]);
                }
                acc[static_cast<std::size_t>(i) * n + j] = s;
            }
        }
    }
    parallel_for(static_cast<std::size_t>(m), 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const float inv_x = 1.0f / xq.scale[i];
            for (int j = 0; j < n; ++j) {
                y[i * n + j] = static_cast<float>(acc[i * n + j]) * inv_x / w.scale[j];
            }
        }
    });
}

void layer_norm(const float* in, int rows, int dim, const float* gamma, const float* beta, float epsilon, float* out) {
    parallel_for(static_cast<std::size_t>(rows), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const float* x = in + r * dim;
            float* y = out + r * dim;
            double sum = 0.0;
            double sq = 0.0;
            for (int i = 0; i < dim; ++i) {
                sum += x[i];
                sq += static_cast<double>(x[i]) * x[i];
            }
            const double mean = sum / dim;
            const double var = std::max(sq / dim - mean * mean, 0.0);
            const float inv = static_cast<float>(1.0 / std::sqrt(var + epsilon));
            const float m = static_cast<float>(mean);
            for (int i = 0; i < dim; ++i) {
                y[i] = (x[i] - m) * inv * gamma[i] + beta[i];
            }
        }
    });
}

void gelu(float* x, std::size_t n) {
    constexpr float INV_SQRT2 = 0.70710678118654752440f;
    parallel_for(n, 16384, [x](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * INV_SQRT2));
        }
    });
}

void softmax(float* x, int n) {
    float mx = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < n; ++i) {
        mx = std::max(mx, x[i]);
    }
    if (reference_kernels()) {
        for (int i = 0; i < n; ++i) {
            x[i] = x[i] == std::numeric_limits<float>::lowest() ? 0.0f : std::exp(x[i] - mx);
        }
    } else {
        exp_shifted(x, n, mx);
    }
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        sum += x[i];
    }
    const float inv = 1.0f / sum;
    for (int i = 0; i < n; ++i) {
        x[i] *= inv;
    }
}

void log_softmax(float* x, int n) {
    float mx = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < n; ++i) {
        mx = std::max(mx, x[i]);
    }
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        // Disabled entries (the lowest float) add nothing; skipping them avoids exp's slow underflow path.
        if (x[i] != std::numeric_limits<float>::lowest()) {
            sum += std::exp(static_cast<double>(x[i]) - mx);
        }
    }
    const float lse = mx + static_cast<float>(std::log(sum));
    for (int i = 0; i < n; ++i) {
        x[i] -= lse;
    }
}

}  // namespace ombrel::whisper::kernels
