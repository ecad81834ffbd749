#include "ombrel/engines/common/team.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ombrel/base/cpu_budget.h"
#include "ombrel/engines/common/reference.h"
#include "ombrel/engines/common/serial_blas.h"

extern "C" void omp_set_num_threads(int);

namespace ombrel::engines {

namespace {

// Set on the team's threads and during a run: a nested parallel_for runs serially.
thread_local bool t_in_parallel = false;

constexpr std::size_t MAX_PIECES = 0xffff;
// A waiting thread spins this long before it sleeps in the kernel: long enough to bridge the
// short serial stretches between the products of one decoder step, short enough that a team
// larger than the CPUs it gets does not burn the time its busy members need.
constexpr auto SPIN_TIME = std::chrono::microseconds(100);

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int count) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Waits until changed() holds: spins for SPIN_TIME, then sleeps on `word` (announced in
// `sleeping`, so that the waker only makes the system call when someone sleeps) while `word`
// still holds what `current` reads.
template <typename Changed, typename Current>
void wait_for(std::atomic<std::uint32_t>& word, std::atomic<std::uint32_t>& sleeping, Changed changed,
              Current current) {
    const auto until = std::chrono::steady_clock::now() + SPIN_TIME;
    for (unsigned spins = 0; !changed(); ++spins) {
        if (spins % 32 != 31 || std::chrono::steady_clock::now() < until) {
            _mm_pause();
            continue;
        }
        sleeping.store(1, std::memory_order_seq_cst);
        const std::uint32_t seen = current();
        if (!changed()) {
            futex_wait(word, seen);
        }
        sleeping.store(0, std::memory_order_relaxed);
    }
}

// The state of a run packs into one word, so that a thread claims a piece of exactly the run it
// was woken for: generation (32 bits), pieces (16), next piece to take (16).
constexpr std::uint64_t pack(std::uint32_t generation, std::uint64_t pieces, std::uint64_t next) {
    return (static_cast<std::uint64_t>(generation) << 32) | (pieces << 16) | next;
}
constexpr std::uint32_t generation_of(std::uint64_t w) {
    return static_cast<std::uint32_t>(w >> 32);
}
constexpr std::uint64_t pieces_of(std::uint64_t w) {
    return (w >> 16) & 0xffff;
}
constexpr std::uint64_t next_of(std::uint64_t w) {
    return w & 0xffff;
}

// A fixed team of worker threads. A run is published in `work_`; the caller wakes the workers
// it wants, and every thread of the run takes the next piece until none is left. The caller
// returns once every piece has ended.
class Pool {
  public:
    ~Pool() {
        stop_.store(true, std::memory_order_seq_cst);
        for (auto& w : workers_) {
            w->epoch.fetch_add(1, std::memory_order_seq_cst);
            futex_wake(w->epoch, INT_MAX);
        }
        for (auto& w : workers_) {
            w->thread.join();
        }
    }

    void run(std::size_t n, std::size_t tasks, const RangeFn& fn) {
        std::lock_guard turn(turn_);
        ensure_workers(tasks - 1);
        const std::uint64_t pieces = std::min({n, tasks * PIECES_PER_THREAD, MAX_PIECES});
        fn_ = &fn;
        n_ = n;
        error_ = nullptr;
        completed_.store(0, std::memory_order_relaxed);
        if (++generation_ == 0) {
            ++generation_;
        }
        const std::uint32_t generation = generation_;
        work_.store(pack(generation, pieces, 0), std::memory_order_seq_cst);
        for (std::size_t i = 0; i + 1 < tasks; ++i) {
            Worker& w = *workers_[i];
            w.epoch.store(generation, std::memory_order_seq_cst);
            if (w.sleeping.load(std::memory_order_seq_cst) != 0) {
                futex_wake(w.epoch, 1);
            }
        }
        take_pieces(generation);
        const auto all = static_cast<std::uint32_t>(pieces);
        wait_for(
            completed_, caller_sleeping_, [&] { return completed_.load(std::memory_order_seq_cst) == all; },
            [&] { return completed_.load(std::memory_order_seq_cst); });
        if (error_) {
            std::rethrow_exception(error_);
        }
    }

  private:
    struct Worker {
        std::atomic<std::uint32_t> epoch{0};  // the generation of the last run it was asked into
        std::atomic<std::uint32_t> sleeping{0};
        std::thread thread;
    };

    void ensure_workers(std::size_t wanted) {
        while (workers_.size() < wanted) {
            workers_.push_back(std::make_unique<Worker>());
            Worker* w = workers_.back().get();
            w->thread = std::thread([this, w] {
                t_in_parallel = true;
                // oneDNN runs on OpenMP: a worker's slice of a product runs on the worker alone.
                omp_set_num_threads(1);
                work(*w);
            });
        }
    }

    void work(Worker& w) {
        std::uint32_t seen = 0;
        for (;;) {
            wait_for(
                w.epoch, w.sleeping,
                [&] {
                    return w.epoch.load(std::memory_order_seq_cst) != seen || stop_.load(std::memory_order_relaxed);
                },
                [&] { return seen; });
            if (stop_.load(std::memory_order_seq_cst)) {
                return;
            }
            seen = w.epoch.load(std::memory_order_acquire);
            take_pieces(seen);
        }
    }

    // Runs pieces of run `generation` until none is left to take.
    void take_pieces(std::uint32_t generation) {
        std::uint64_t w = work_.load(std::memory_order_acquire);
        for (;;) {
            if (generation_of(w) != generation || next_of(w) >= pieces_of(w)) {
                return;
            }
            if (!work_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                continue;
            }
            // The piece is ours, so the run is not over: its function and size stay put.
            const std::uint64_t piece = next_of(w);
            const std::uint64_t pieces = pieces_of(w);
            const std::size_t begin = piece * n_ / pieces;
            const std::size_t end = (piece + 1) * n_ / pieces;
            try {
                (*fn_)(begin, end);
            } catch (...) {
                std::lock_guard lock(error_mutex_);
                if (!error_) {
                    error_ = std::current_exception();
                }
            }
            if (completed_.fetch_add(1, std::memory_order_seq_cst) + 1 == pieces &&
                caller_sleeping_.load(std::memory_order_seq_cst) != 0) {
                futex_wake(completed_, 1);
            }
            w = work_.load(std::memory_order_acquire);
        }
    }

    std::mutex turn_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::uint32_t generation_ = 0;
    std::atomic<std::uint64_t> work_{0};
    std::atomic<std::uint32_t> completed_{0};
    std::atomic<std::uint32_t> caller_sleeping_{0};
    std::atomic<bool> stop_{false};
    // Written by the caller before the run is published, read by the threads holding a piece.
    const RangeFn* fn_ = nullptr;
    std::size_t n_ = 0;
    std::mutex error_mutex_;
    std::exception_ptr error_;
};

Pool& pool() {
    static Pool p;
    return p;
}

std::atomic<int> g_budget{0};

}  // namespace

bool in_parallel() {
    return t_in_parallel;
}

void parallel_for(std::size_t n, std::size_t tasks, const RangeFn& fn) {
    tasks = std::min(tasks, n);
    if (tasks <= 1 || t_in_parallel || reference_kernels()) {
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

void TeamShare::set_threads(int threads) {
    threads_.store(std::clamp(threads, 0, 64), std::memory_order_relaxed);
}

int TeamShare::threads() const {
    const int n = threads_.load(std::memory_order_relaxed);
    return n > 0 ? n : thread_budget();
}

void TeamShare::parallel_for(std::size_t n, std::size_t grain, const RangeFn& fn) const {
    parallel_for_grain(threads(), n, grain, fn);
}

void parallel_for_grain(int threads, std::size_t n, std::size_t grain, const RangeFn& fn) {
    const auto tasks = std::min(static_cast<std::size_t>(std::max(threads, 1)), n / std::max<std::size_t>(grain, 1));
    if (tasks <= 1 || t_in_parallel) {
        fn(0, n);
        return;
    }
    SerialBlas blas;
    parallel_for(n, tasks, fn);
}

void set_thread_budget(int threads) {
    g_budget.store(std::max(0, threads), std::memory_order_relaxed);
}

int thread_budget() {
    const int set = g_budget.load(std::memory_order_relaxed);
    if (set > 0) {
        return set;
    }
    static const int measured = std::clamp(cpu_budget::available_cpus(), 1, MAX_DEFAULT_THREADS);
    return measured;
}

}  // namespace ombrel::engines
