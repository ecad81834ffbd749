#pragma once
// A pipe that wakes a thread blocked in poll() so that it can end: the thread polls `fd()`
// beside its own descriptors and returns once it is readable.
#include <thread>

namespace ombrel {

class WakePipe {
  public:
    WakePipe() = default;
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    ~WakePipe();

    // False when the pipe cannot be made (errno tells why).
    bool open();
    int fd() const { return fds_[0]; }
    // Wakes `thread`, joins it and closes the pipe; nothing when the thread does not run.
    void stop(std::thread& thread);

  private:
    void close();
    int fds_[2] = {-1, -1};
};

}  // namespace ombrel
