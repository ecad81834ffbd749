/*
 * Ends a thread that is blocked in poll() by writing one byte to a pipe and joining the thread,
 * and closes both descriptors only after the join.
 */
#include "ombrel/base/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace ombrel {

WakePipe::~WakePipe() {
    close();
}

bool WakePipe::open() {
    close();
    return ::pipe2(fds_, O_CLOEXEC) == 0;
}

void WakePipe::stop(std::thread& thread) {
    if (thread.joinable()) {
        char byte = 1;
        (void)::write(fds_[1], &byte, 1);
        thread.join();
    }
    close();
}

void WakePipe::close() {
    for (int& fd : fds_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

}  // namespace ombrel
