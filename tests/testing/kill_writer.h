#pragma once
// Crash tests of atomic writes: a child process runs `write_forever` (which never returns) and
// is killed with SIGKILL at a random moment, `rounds` times; after each kill `check` looks at
// what is on disk. Returns how many children were really killed mid-run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "ombrel/base/log.h"

namespace ombrel::testing {

inline int kill_writer_at_random(const std::function<void()>& write_forever, const std::function<void(int)>& check,
                                 int rounds, unsigned seed) {
    std::mt19937 rng(seed);
    int killed = 0;
    for (int round = 0; round < rounds; ++round) {
        pid_t child = ::fork();
        if (child < 0) {
            return killed;
        }
        if (child == 0) {
            log::set_observer(nullptr);
            write_forever();
            std::_Exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        killed += WIFSIGNALED(status) ? 1 : 0;
        check(round);
    }
    return killed;
}

}  // namespace ombrel::testing
