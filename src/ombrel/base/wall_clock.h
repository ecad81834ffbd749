#pragma once
// The time of day that the stores stamp and age their entries by. Whoever builds a store hands it
// a clock, so that tests can check ages such as "exactly seven days" without waiting.

namespace ombrel {

class WallClock {
  public:
    virtual ~WallClock() = default;
    // Seconds since the Unix epoch, with a fractional part. Thread-safe.
    virtual double now() const = 0;
};

// The system clock (std::chrono::system_clock).
const WallClock& system_wall_clock();

}  // namespace ombrel
