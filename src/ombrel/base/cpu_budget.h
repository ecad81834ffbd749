#pragma once
// How many CPUs this process may really use: the CPUs of its affinity mask (taskset, cpusets),
// capped by the CPU quota of its control group (containers, systemd's CPUQuota=). The number of
// cores the machine has says nothing about either.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::cpu_budget {

// The CPUs the calling process may run on at once, at least 1.
int available_cpus();

// The CPUs of the calling thread's affinity mask, at least 1.
int affinity_cpus();

// The CPU limit of the cgroup the process is in and of its ancestors (the smallest), rounded up
// to whole CPUs; nullopt when none is set or the hierarchy cannot be read. `proc_root` is "/"
// except in tests, which give a folder holding proc/self/cgroup, proc/self/mountinfo and the
// cgroup files below the mount points those name.
std::optional<int> cgroup_cpu_limit(const std::filesystem::path& proc_root = "/");

// One line of /proc/self/cgroup's text: the v2 path (the "0::" entry), or the v1 path of the
// hierarchy holding the cpu controller; nullopt without it.
std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup);
std::optional<std::string> cgroup_v1_cpu_path(std::string_view proc_self_cgroup);

// cgroup v2 `cpu.max` ("quota period" or "max period"): quota/period in CPUs, nullopt for "max"
// or text that is not such a line.
std::optional<double> parse_cpu_max(std::string_view text);

}  // namespace ombrel::cpu_budget
