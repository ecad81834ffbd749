#pragma once
// The engines' one thread team. Whisper and GLiNER split their products over the same workers,
// so that the two engines never run two teams against each other on the same cores, and call
// OpenBLAS and oneDNN single-threaded inside each range.
#include <cstddef>
#include <functional>

namespace ombrel::engines {

using RangeFn = std::function<void(std::size_t begin, std::size_t end)>;

// Runs fn over [0, n) cut into `tasks` contiguous ranges (at most n of them): the caller takes
// the first, the team's workers the others; returns when all have ended. Serial (one call over
// [0, n)) when tasks <= 1, under the reference kernels, and when called from inside a range.
// Calls from several threads at once take turns. An exception from any range reaches the caller
// once every range has ended.
void parallel_for(std::size_t n, std::size_t tasks, const RangeFn& fn);

// Whether the calling thread is running a range of a team run.
bool in_parallel();

}  // namespace ombrel::engines
