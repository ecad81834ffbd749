#pragma once
// A clock that moves only when a test says so. Timers fire on the thread that advances the clock,
// in order of their due time; a test can also run a timer's action after it was cancelled, which
// is what happens when a cancel arrives just after the action began.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ombrel/base/clock.h"

namespace ombrel::fake {

class FakeClock : public Clock {
  public:
    struct FakeTimer : Timer {
        void cancel() override {
            std::lock_guard lock(mutex);
            cancelled = true;
        }
        bool is_cancelled() {
            std::lock_guard lock(mutex);
            return cancelled;
        }
        std::mutex mutex;
        bool cancelled = false;
        bool done = false;
        double due = 0.0;
        std::function<void()> action;
    };

    explicit FakeClock(double start = 1000.0) : now_(start) {}
    ~FakeClock() override {
        std::lock_guard lock(mutex_);
        for (auto& t : timers_) {
            t->action = nullptr;  // actions may hold what holds the timer
        }
    }

    double now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(double seconds) override { advance(seconds); }
    std::shared_ptr<Timer> start_timer(double delay_s, std::function<void()> action) override {
        auto t = std::make_shared<FakeTimer>();
        std::lock_guard lock(mutex_);
        t->due = now_ + delay_s;
        t->action = std::move(action);
        timers_.push_back(t);
        return t;
    }

    // Moves time on and runs every timer that fell due and was not cancelled.
    void advance(double seconds) {
        double target;
        {
            std::lock_guard lock(mutex_);
            target = now_ + seconds;
        }
        for (;;) {
            std::shared_ptr<FakeTimer> next;
            {
                std::lock_guard lock(mutex_);
                for (auto& t : timers_) {
                    if (!t->done && t->due <= target && (!next || t->due < next->due)) {
                        next = t;
                    }
                }
                if (!next) {
                    now_ = target;
                    return;
                }
                next->done = true;
                now_ = std::max(now_, next->due);
            }
            if (!next->is_cancelled()) {
                run(next);
            }
        }
    }

    // Runs the action of the n-th timer started, cancelled or not, unless it already ran.
    void run_timer_anyway(std::size_t n) {
        std::shared_ptr<FakeTimer> t;
        {
            std::lock_guard lock(mutex_);
            t = timers_.at(n);
            if (t->done) {
                return;
            }
            t->done = true;
        }
        run(t);
    }

    std::size_t timers_started() {
        std::lock_guard lock(mutex_);
        return timers_.size();
    }
    std::size_t timers_pending() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(timers_.begin(), timers_.end(), [](auto& t) { return !t->done && !t->is_cancelled(); }));
    }

  private:
    static void run(const std::shared_ptr<FakeTimer>& t) {
        std::function<void()> action;
        {
            std::lock_guard lock(t->mutex);
            action = std::move(t->action);
        }
        if (action) {
            action();
        }
    }

    std::mutex mutex_;
    double now_;
    std::vector<std::shared_ptr<FakeTimer>> timers_;
};

}  // namespace ombrel::fake
