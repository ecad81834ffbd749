#pragma once
// The wall-clock time that the stores stamp and age their entries by, replaceable in tests so
// that ages such as "exactly seven days" can be checked without waiting.
#include <functional>

namespace ombrel::wall_clock {

// Seconds since the Unix epoch, with a fractional part.
double now();

// Replaces the clock for the whole process; an empty function restores the system clock.
// Thread-safe, but meant to be called by tests while no store operation runs.
void set_for_testing(std::function<double()> clock);

}  // namespace ombrel::wall_clock
