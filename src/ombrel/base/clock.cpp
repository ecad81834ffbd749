/*
 * Provides the real monotonic clock and its one-shot timers. Each timer is a detached thread
 * waiting on a condition variable until its deadline or a cancel, with the state shared between
 * that thread and the caller's handle.
 */
#include "ombrel/base/clock.h"

#include "ombrel/base/daemon_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ombrel {

namespace {

class SteadyTimer : public Timer {
  public:
    void cancel() override {
        {
            // Setting the flag under the mutex keeps the waiting thread from missing the wake-up
            // between its check and its sleep.
            std::lock_guard lock(mutex);
            cancelled = true;
        }
        cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
};

class SteadyClock : public Clock {
  public:
    double now() override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    void sleep_for(double seconds) override { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
    std::shared_ptr<Timer> start_timer(double delay_s, std::function<void()> action) override {
        auto timer = std::make_shared<SteadyTimer>();
        auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay_s));
        // The thread holds its own reference to the timer, so dropping the returned handle neither
        // cancels the action nor frees the mutex in use.
        start_daemon_thread("release-timer", [timer, deadline, action = std::move(action)] {
            {
                std::unique_lock lock(timer->mutex);
                // True means cancelled, even if the deadline has passed too; false means the time
                // is up.
                if (timer->cv.wait_until(lock, deadline, [&] { return timer->cancelled; })) {
                    return;
                }
            }
            // Runs after the lock is released, so the action may cancel its own timer without a
            // deadlock.
            action();
        });
        return timer;
    }
};

}  // namespace

Clock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace ombrel
