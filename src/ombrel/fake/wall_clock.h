#pragma once
// A wall clock held at a chosen time, moved only by the test.
#include <atomic>

#include "ombrel/base/wall_clock.h"

namespace ombrel::fake {

class FixedClock : public WallClock {
  public:
    explicit FixedClock(double now) : now_(now) {}

    double now() const override { return now_; }
    void set(double now) { now_ = now; }
    void advance(double seconds) { now_ = now_.load() + seconds; }

  private:
    std::atomic<double> now_;
};

}  // namespace ombrel::fake
