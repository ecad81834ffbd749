// The GLiNER kernels' optimised back end (vectorised GELU and softmax) against the scalar
// reference in the same binary, and the thread team's own contract (the products have their
// own test beside the engines' common code).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "ombrel/engines/common/team.h"
#include "ombrel/engines/gliner/kernels.h"
#include "testing/random_values.h"

extern "C" int openblas_get_num_threads(void);
extern "C" void openblas_set_num_threads(int);

namespace ombrel::gliner::kernels {
namespace {

// Backend::Reference: the scalar reference kernels; Backend::Blas: the optimised ones.
enum class Backend { Reference, Blas };

struct UseBackend {
    explicit UseBackend(Backend b) : saved(engines::reference_kernels()) {
        engines::set_reference_kernels(b == Backend::Reference);
    }
    ~UseBackend() { engines::set_reference_kernels(saved); }
    bool saved;
};

struct UseThreads {
    explicit UseThreads(int n) : saved(threads()) { set_threads(n); }
    ~UseThreads() { set_threads(saved); }
    int saved;
};

using ombrel::testing::random_values;

TEST(GlinerKernels, GeluAndSoftmaxMatchTheReference) {
    UseThreads t(2);
    // GELU over the whole useful range (erf saturates past |x| = 4), with lengths that leave a
    // tail of every size and one long enough to be split over the team.
    for (std::size_t n : {1u, 7u, 8u, 9u, 15u, 40000u}) {
        SCOPED_TRACE(n);
        auto x = random_values(n, 5, 9.0f);
        x[0] = 0.0f;
        auto ref = x, opt = x;
        {
            UseBackend use(Backend::Reference);
            gelu(ref.data(), ref.size());
        }
        {
            UseBackend use(Backend::Blas);
            gelu(opt.data(), opt.size());
        }
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_NEAR(opt[i], ref[i], 1e-6f * std::max(1.0f, std::fabs(x[i]))) << "gelu(" << x[i] << ")";
        }
    }
    for (int n : {1, 3, 8, 13, 108, 495}) {
        SCOPED_TRACE(n);
        auto x = random_values(static_cast<std::size_t>(n), 6, 30.0f);
        auto ref = x, opt = x;
        {
            UseBackend use(Backend::Reference);
            softmax_row(ref.data(), n);
        }
        {
            UseBackend use(Backend::Blas);
            softmax_row(opt.data(), n);
        }
        float sum = 0.0f;
        for (int i = 0; i < n; ++i) {
            ASSERT_NEAR(opt[static_cast<std::size_t>(i)], ref[static_cast<std::size_t>(i)], 1e-6f)
                << "softmax at " << i;
            sum += opt[static_cast<std::size_t>(i)];
        }
        EXPECT_NEAR(sum, 1.0f, 1e-5f);
    }
}

// Every index is visited exactly once, in a few ranges per thread of the team; nested
// calls run serially on the calling worker, and callers that find the team busy still finish.
TEST(GlinerKernels, ParallelForCoversEveryIndexOnce) {
    UseBackend use(Backend::Blas);
    UseThreads t(3);
    for (const auto& [n, grain] :
         {std::pair{0u, 1u}, std::pair{1u, 1u}, std::pair{5u, 1u}, std::pair{5u, 4u}, std::pair{1000u, 7u}}) {
        SCOPED_TRACE(::testing::Message() << n << " by " << grain);
        std::vector<std::atomic<int>> seen(n);
        std::atomic<int> ranges{0};
        const bool on_team = n / grain >= 2;
        parallel_for(n, grain, [&](std::size_t b, std::size_t e) {
            ++ranges;
            EXPECT_LE(b, e);
            for (std::size_t i = b; i < e; ++i) {
                ++seen[i];
            }
            if (!on_team) {
                return;
            }
            // A call from inside a team run stays on its thread, serially, over its whole range.
            std::thread::id self = std::this_thread::get_id();
            parallel_for(4, 1, [&](std::size_t nb, std::size_t ne) {
                EXPECT_EQ(std::this_thread::get_id(), self);
                EXPECT_EQ(nb, 0u);
                EXPECT_EQ(ne, 4u);
            });
        });
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(seen[i].load(), 1) << i;
        }
        EXPECT_LE(ranges.load(), on_team ? static_cast<int>(3 * engines::PIECES_PER_THREAD) : 1);
    }
    std::vector<std::thread> callers;
    std::atomic<long> total{0};
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int rep = 0; rep < 200; ++rep) {
                parallel_for(64, 1, [&](std::size_t b, std::size_t e) { total += static_cast<long>(e - b); });
            }
        });
    }
    for (auto& c : callers) {
        c.join();
    }
    EXPECT_EQ(total.load(), 4L * 200 * 64);
}

TEST(GlinerKernels, SerialLibrariesRestoresTheThreadCount) {
    const int before = openblas_get_num_threads();
    openblas_set_num_threads(3);
    {
        SerialLibraries outer;
        EXPECT_EQ(openblas_get_num_threads(), 1);
        {
            SerialLibraries inner;
            EXPECT_EQ(openblas_get_num_threads(), 1);
        }
        EXPECT_EQ(openblas_get_num_threads(), 1);
    }
    EXPECT_EQ(openblas_get_num_threads(), 3);
    openblas_set_num_threads(before);
}

}  // namespace
}  // namespace ombrel::gliner::kernels
