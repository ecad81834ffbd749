// What the two engines share: one thread team and one switch to the reference kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ombrel/engines/common/reference.h"
#include "ombrel/engines/gliner/kernels.h"
#include "ombrel/engines/whisper/kernels.h"
#include "testing/random_values.h"

namespace ombrel {
namespace {

// The worker threads (not the caller) that ran ranges of one parallel_for.
template <typename ParallelFor>
std::set<std::thread::id> workers_of(ParallelFor parallel_for) {
    std::mutex mutex;
    std::set<std::thread::id> seen;
    const auto caller = std::this_thread::get_id();
    parallel_for(64, 1, [&](std::size_t, std::size_t) {
        std::lock_guard lock(mutex);
        if (std::this_thread::get_id() != caller) {
            seen.insert(std::this_thread::get_id());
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

}  // namespace
}  // namespace ombrel
