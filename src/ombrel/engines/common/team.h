#pragma once
// The engines' one thread team. Whisper and GLiNER split their products over the same workers,
// so that the two engines never run two teams against each other on the same cores, and call
// OpenBLAS and oneDNN single-threaded inside each range.
#include <atomic>
#include <cstddef>
#include <functional>

namespace ombrel::engines {

using RangeFn = std::function<void(std::size_t begin, std::size_t end)>;

// Pieces per thread of one run: enough that the threads that run take over the share of one
// that has not been scheduled, few enough that each piece stays worth its hand-over.
inline constexpr std::size_t PIECES_PER_THREAD = 4;

// Runs fn over [0, n) on `tasks` threads (the caller and tasks - 1 workers), at most n. The
// range is cut into PIECES_PER_THREAD contiguous pieces per thread (at most n), which the
// threads take in turn as they come free,
// so a worker the system has not scheduled yet delays nobody: the others take its share.
// Serial (one call over [0, n)) when tasks <= 1, under the reference kernels, and when called
// from inside a range. Calls from several threads at once take turns. An exception from any
// range reaches the caller once every range has ended.
void parallel_for(std::size_t n, std::size_t tasks, const RangeFn& fn);

// Whether the calling thread is running a range of a team run.
bool in_parallel();

// parallel_for on at most `threads` threads, each with `grain` indices or more to do, with
// OpenBLAS held single-threaded meanwhile; serial from inside a range.
void parallel_for_grain(int threads, std::size_t n, std::size_t grain, const RangeFn& fn);

// One engine's share of the team: how many threads its runs may take, process-wide for that
// engine (0, the start: the budget below).
class TeamShare {
  public:
    // Clamped to [0, 64].
    void set_threads(int threads);
    int threads() const;
    // parallel_for_grain on threads() threads.
    void parallel_for(std::size_t n, std::size_t grain, const RangeFn& fn) const;

  private:
    std::atomic<int> threads_{0};
};

// The team size both engines use unless told otherwise: the CPUs this process may use (its
// affinity and its cgroup's quota), at most MAX_DEFAULT_THREADS. The program sets it once from
// its own budget; a value <= 0 goes back to the measured one.
inline constexpr int MAX_DEFAULT_THREADS = 4;
void set_thread_budget(int threads);
int thread_budget();

}  // namespace ombrel::engines
