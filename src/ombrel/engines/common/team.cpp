#include "ombrel/engines/common/team.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ombrel/engines/common/reference.h"

extern "C" void omp_set_num_threads(int);

namespace ombrel::engines {

namespace {

// Set on the team's threads and during a run: a nested parallel_for runs serially.
thread_local bool t_in_parallel = false;

// Spins a little before sleeping, so that the many short runs of a decoder step do not pay a
// futex wake-up each.
void cpu_relax() {
    _mm_pause();
}

// A fixed team of worker threads. Worker i owns one slot and runs task i + 1 of a run that has
// more than i + 1 tasks; the caller runs task 0. A slot is written only while its worker is
// idle, so a run hands its parameters over without a shared queue.
class Pool {
  public:
    ~Pool() {
        for (auto& slot : slots_) {
            {
                std::lock_guard lock(slot->mutex);
                slot->stop = true;
            }
            slot->wake.notify_all();
        }
        for (auto& t : workers_) {
            t.join();
        }
    }

    void run(std::size_t n, std::size_t tasks, const RangeFn& fn) {
        std::lock_guard turn(turn_);
        ensure_workers(tasks - 1);
        ++generation_;
        for (std::size_t w = 0; w + 1 < tasks; ++w) {
            Slot& slot = *slots_[w];
            slot.fn = &fn;
            slot.begin = (w + 1) * n / tasks;
            slot.end = (w + 2) * n / tasks;
            slot.error = nullptr;
            slot.generation.store(generation_, std::memory_order_seq_cst);
            if (slot.sleeping.load(std::memory_order_seq_cst)) {
                std::lock_guard lock(slot.mutex);
                slot.wake.notify_one();
            }
        }
        std::exception_ptr error;
        try {
            fn(0, n / tasks);
        } catch (...) {
            error = std::current_exception();
        }
        for (std::size_t w = 0; w + 1 < tasks; ++w) {
            Slot& slot = *slots_[w];
            for (unsigned spins = 0; slot.done.load(std::memory_order_acquire) != generation_; ++spins) {
                if (spins < SPINS) {
                    cpu_relax();
                } else {
                    std::this_thread::yield();
                }
            }
            if (slot.error && !error) {
                error = slot.error;
            }
        }
        if (error) {
            std::rethrow_exception(error);
        }
    }

  private:
    static constexpr unsigned SPINS = 20000;

    struct Slot {
        std::atomic<std::uint64_t> generation{0};
        std::atomic<std::uint64_t> done{0};
        std::atomic<bool> sleeping{false};
        const RangeFn* fn = nullptr;
        std::size_t begin = 0;
        std::size_t end = 0;
        std::exception_ptr error;
        bool stop = false;
        std::mutex mutex;
        std::condition_variable wake;
    };

    void ensure_workers(std::size_t wanted) {
        while (workers_.size() < wanted) {
            slots_.push_back(std::make_unique<Slot>());
            Slot* slot = slots_.back().get();
            workers_.emplace_back([slot] {
                t_in_parallel = true;
                // oneDNN runs on OpenMP: a worker's slice of a product runs on the worker alone.
                omp_set_num_threads(1);
                work(*slot);
            });
        }
    }

    static void work(Slot& slot) {
        std::uint64_t seen = 0;
        for (;;) {
            unsigned spins = 0;
            while (slot.generation.load(std::memory_order_acquire) == seen && spins < SPINS) {
                cpu_relax();
                ++spins;
            }
            if (slot.generation.load(std::memory_order_acquire) == seen) {
                std::unique_lock lock(slot.mutex);
                slot.sleeping.store(true, std::memory_order_seq_cst);
                slot.wake.wait(lock,
                               [&] { return slot.stop || slot.generation.load(std::memory_order_seq_cst) != seen; });
                slot.sleeping.store(false, std::memory_order_relaxed);
                if (slot.stop) {
                    return;
                }
            }
            seen = slot.generation.load(std::memory_order_acquire);
            try {
                (*slot.fn)(slot.begin, slot.end);
            } catch (...) {
                slot.error = std::current_exception();
            }
            slot.done.store(seen, std::memory_order_release);
        }
    }

    std::mutex turn_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::thread> workers_;
    std::uint64_t generation_ = 0;
};

Pool& pool() {
    static Pool p;
    return p;
}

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

}  // namespace ombrel::engines
