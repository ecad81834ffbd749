/*
 * Runs the real steady clock with short delays to check that a timer fires no earlier than asked
 * and that a cancelled one stays silent.
 */
#include "ombrel/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace ombrel {
namespace {

TEST(SteadyClock, TimersFireOnceAfterTheirDelayUnlessCancelledFirst) {
    Clock& clock = steady_clock();
    std::promise<double> fired;
    const double start = clock.now();
    auto timer = clock.start_timer(0.05, [&] { fired.set_value(clock.now()); });
    auto f = fired.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_GE(f.get() - start, 0.05);
    timer->cancel();  // after the action: nothing happens

    // Shared with the action, so the flag stays valid even if the timer should run late.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto cancelled = clock.start_timer(0.05, [ran] { *ran = true; });
    cancelled->cancel();
    clock.sleep_for(0.15);
    EXPECT_FALSE(*ran);
}

}  // namespace
}  // namespace ombrel
