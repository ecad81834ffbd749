#pragma once
// Holds the stores' wall clock at a chosen time while it lives.
#include <atomic>

#include "ombrel/base/wall_clock.h"

namespace ombrel::fake {

class FixedClock {
  public:
    explicit FixedClock(double now) : now_(now) {
        wall_clock::set_for_testing([this] { return now_.load(); });
    }
    ~FixedClock() { wall_clock::set_for_testing({}); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

    void set(double now) { now_ = now; }
    void advance(double seconds) { now_ = now_.load() + seconds; }
    double now() const { return now_; }

  private:
    std::atomic<double> now_;
};

}  // namespace ombrel::fake
