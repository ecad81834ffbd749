#pragma once
// Runs one test of the calling test program again in a child restricted to two CPUs by
// taskset, with `flag` set in its environment (the child's cue to print what it sees).
#include <sched.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::testing {

// The child's output (standard output and error) and exit status; nullopt when this process
// may not run on two CPUs itself.
struct ChildRun {
    int status = -1;
    std::string output;
};

inline std::optional<ChildRun> rerun_on_two_cpus(const std::string& test_name, const std::string& flag) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof(mine), &mine) != 0) {
        return std::nullopt;
    }
    // The first two CPUs this process may use: a run that is itself pinned still has a pair.
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) {
            cpus.push_back(cpu);
        }
    }
    if (cpus.size() < 2) {
        return std::nullopt;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = flag + "=1 taskset -c " + std::to_string(cpus[0]) + "," + std::to_string(cpus[1]) +
                                " '" + self + "' --gtest_filter=" + test_name + " 2>&1";
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) {
        return ChildRun{};
    }
    ChildRun run;
    char buf[256];
    while (std::fgets(buf, sizeof(buf), child) != nullptr) {
        run.output += buf;
    }
    run.status = ::pclose(child);
    return run;
}

}  // namespace ombrel::testing
