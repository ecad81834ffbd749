#pragma once
// Time for the dictation control: a monotonic "now", sleeping and one-shot timers. The recorder,
// the dispatcher and the watchdog take a Clock so that tests can drive time by hand.
#include <functional>
#include <memory>

namespace ombrel {

// A pending one-shot action.
class Timer {
  public:
    virtual ~Timer() = default;
    // Keeps the action from running if it has not begun yet; an action already running goes on.
    virtual void cancel() = 0;
};

class Clock {
  public:
    virtual ~Clock() = default;
    // Seconds on a monotonic scale (not the time of day): only differences are meaningful.
    virtual double now() = 0;
    virtual void sleep_for(double seconds) = 0;
    // Runs `action` once, on a detached thread of its own, `delay_s` seconds from now.
    virtual std::shared_ptr<Timer> start_timer(double delay_s, std::function<void()> action) = 0;
};

// The real clock (std::chrono::steady_clock). Thread-safe.
Clock& steady_clock();

}  // namespace ombrel
