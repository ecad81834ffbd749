// What the two engines share: one thread team and one switch to the reference kernels.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/base/cpu_budget.h"
#include "ombrel/engines/common/reference.h"
#include "ombrel/engines/common/simd_math.h"
#include "ombrel/engines/common/team.h"
#include "ombrel/engines/gliner/kernels.h"
#include "ombrel/engines/whisper/kernels.h"
#include "testing/random_values.h"
#include "testing/taskset.h"

namespace ombrel {
namespace {

// The worker threads (not the caller) that ran ranges of one parallel_for on three threads.
// Each range waits (a few seconds at most) until three threads hold one, so that the caller
// cannot take every piece before the workers wake.
template <typename ParallelFor>
std::set<std::thread::id> workers_of(ParallelFor parallel_for) {
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::set<std::thread::id> all;
    const auto caller = std::this_thread::get_id();
    parallel_for(64, 1, [&](std::size_t, std::size_t) {
        {
            std::lock_guard lock(mutex);
            all.insert(std::this_thread::get_id());
            if (std::this_thread::get_id() != caller) {
                seen.insert(std::this_thread::get_id());
            }
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (all.size() >= 3 || std::chrono::steady_clock::now() > until) {
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    return seen;
}

TEST(EnginesCommon, BothEnginesRunOnOneTeam) {
    whisper::kernels::set_threads(3);
    const int saved = gliner::kernels::threads();
    gliner::kernels::set_threads(3);
    const auto whisper_workers = workers_of(whisper::kernels::parallel_for);
    const auto gliner_workers = workers_of(gliner::kernels::parallel_for);
    EXPECT_EQ(whisper_workers.size(), 2u);
    EXPECT_EQ(gliner_workers, whisper_workers);
    whisper::kernels::set_threads(0);
    gliner::kernels::set_threads(saved);
}

TEST(EnginesCommon, OneSwitchSelectsTheReferenceInBothEngines) {
    const std::vector<float> x = testing::random_values(1000, 11, 3.0f);
    engines::set_reference_kernels(true);
    std::vector<float> a = x, b = x;
    whisper::kernels::gelu(a.data(), a.size());
    gliner::kernels::gelu(b.data(), b.size());
    std::vector<float> sa(x.begin(), x.begin() + 40), sb = sa;
    whisper::kernels::softmax(sa.data(), 40);
    gliner::kernels::softmax_row(sb.data(), 40);
    engines::set_reference_kernels(false);
    float mx = x[0];
    for (int i = 1; i < 40; ++i) {
        mx = std::max(mx, x[static_cast<std::size_t>(i)]);
    }
    float sum = 0.0f;
    for (int i = 0; i < 40; ++i) {
        sum += std::exp(x[static_cast<std::size_t>(i)] - mx);
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float exact = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752440f));
        ASSERT_EQ(a[i], exact) << i;
        ASSERT_EQ(b[i], exact) << i;
    }
    for (std::size_t i = 0; i < 40; ++i) {
        ASSERT_EQ(sa[i], std::exp(x[i] - mx) * (1.0f / sum)) << i;
        ASSERT_EQ(sb[i], sa[i]) << i;
    }
}

// The sixteen-lane softmax and GELU give the eight-lane forms' bits, so that the CPU they run on
// does not change a transcript: rows around both vector widths and a long one, with disabled
// entries and entries whose exponential is 0.
TEST(EnginesCommon, WideActivationsGiveTheSameBits) {
    if (!simd::has_avx512()) {
        GTEST_SKIP() << "this CPU has no AVX-512";
    }
    for (const int n : {1, 7, 8, 9, 15, 16, 17, 24, 25, 40, 1500}) {
        SCOPED_TRACE(n);
        std::vector<float> x = testing::random_values(static_cast<std::size_t>(n), 30 + n, 12.0f);
        if (n > 2) {
            x[1] = simd::LOWEST;
            x[static_cast<std::size_t>(n) - 1] = -150.0f;
        }
        std::vector<float> narrow = x, wide = x;
        simd::softmax_avx2(narrow.data(), n);
        simd::softmax_avx512(wide.data(), n);
        std::vector<float> gelu_narrow = x, gelu_wide = x;
        simd::gelu_avx2(gelu_narrow.data(), x.size());
        simd::gelu_avx512(gelu_wide.data(), x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(wide[i]), std::bit_cast<std::uint32_t>(narrow[i])) << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(gelu_wide[i]), std::bit_cast<std::uint32_t>(gelu_narrow[i])) << i;
        }
    }
}

// Runs `rounds` team runs of every size up to `tasks` threads and checks that each index ran
// exactly once, from the calling thread and from several threads at once; "" when all did.
std::string check_team(std::size_t tasks, int rounds) {
    std::string fault;
    std::mutex fault_mutex;
    auto one_caller = [&](unsigned seed) {
        std::vector<std::atomic<int>> hits(2000);
        for (int round = 0; round < rounds; ++round) {
            const std::size_t n = 1 + (seed * 7919u + static_cast<unsigned>(round) * 104729u) % hits.size();
            for (std::size_t i = 0; i < n; ++i) {
                hits[i].store(0, std::memory_order_relaxed);
            }
            engines::parallel_for(n, 1 + static_cast<std::size_t>(round) % tasks, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i) {
                    hits[i].fetch_add(1, std::memory_order_relaxed);
                }
            });
            for (std::size_t i = 0; i < n; ++i) {
                if (hits[i].load() != 1) {
                    std::lock_guard lock(fault_mutex);
                    fault = "index " + std::to_string(i) + " of " + std::to_string(n) + " ran " +
                            std::to_string(hits[i].load()) + " times";
                    return;
                }
            }
        }
    };
    one_caller(1);
    std::vector<std::thread> callers;
    for (unsigned c = 0; c < 3; ++c) {
        callers.emplace_back(one_caller, c + 2);
    }
    for (auto& t : callers) {
        t.join();
    }
    try {
        engines::parallel_for(100, tasks, [](std::size_t b, std::size_t) {
            if (b > 0) {
                throw std::runtime_error("piece failed");
            }
        });
        return fault.empty() ? "an exception in a piece was lost" : fault;
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "piece failed") {
            return "wrong exception";
        }
    }
    return fault;
}

TEST(EnginesTeam, EveryIndexRunsOnce) {
    EXPECT_EQ(check_team(6, 300), "");
}

// Eight threads on one CPU: workers that are not running give their pieces to those that are,
// and the caller sleeps rather than spins once its own pieces are done. In a fresh process, so
// that the team's workers are created there and inherit the one-CPU affinity.
TEST(EnginesTeam, MoreWorkersThanCpus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            cpu_set_t one;
            CPU_ZERO(&one);
            sched_getaffinity(0, sizeof(one), &one);
            int first = 0;
            while (!CPU_ISSET(first, &one)) {
                ++first;
            }
            CPU_ZERO(&one);
            CPU_SET(first, &one);
            if (sched_setaffinity(0, sizeof(one), &one) != 0) {
                std::exit(2);
            }
            const std::string fault = check_team(8, 200);
            if (!fault.empty()) {
                std::fprintf(stderr, "%s\n", fault.c_str());
                std::exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Under `taskset` to two CPUs both engines size their team to the two CPUs, not to the machine.
TEST(EnginesTeam, BothEnginesFitTwoPinnedCpus) {
    if (std::getenv("OMBREL_PRINT_TEAM") != nullptr) {
        std::printf("whisper=%d gliner=%d\n", whisper::kernels::threads(), gliner::kernels::threads());
        return;
    }
    const auto child = testing::rerun_on_two_cpus("EnginesTeam.BothEnginesFitTwoPinnedCpus", "OMBREL_PRINT_TEAM");
    if (!child) {
        GTEST_SKIP() << "this process may not run on two CPUs";
    }
    ASSERT_EQ(child->status, 0) << child->output;
    const int expected = std::min(2, cpu_budget::cgroup_cpu_limit().value_or(2));
    const std::string line = "whisper=" + std::to_string(expected) + " gliner=" + std::to_string(expected) + "\n";
    EXPECT_NE(child->output.find(line), std::string::npos) << child->output;
}

TEST(EnginesTeam, BudgetIsSetByTheProgramOrMeasured) {
    const int measured = engines::thread_budget();
    EXPECT_GE(measured, 1);
    EXPECT_LE(measured, engines::MAX_DEFAULT_THREADS);
    engines::set_thread_budget(3);
    EXPECT_EQ(engines::thread_budget(), 3);
    whisper::kernels::set_threads(0);
    gliner::kernels::set_threads(0);
    EXPECT_EQ(whisper::kernels::threads(), 3);
    EXPECT_EQ(gliner::kernels::threads(), 3);
    engines::set_thread_budget(0);
    EXPECT_EQ(engines::thread_budget(), measured);
}

}  // namespace
}  // namespace ombrel
