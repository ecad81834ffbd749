/*
 * Works out the usable CPU count as the smaller of the affinity mask and the control group's
 * quota. For the quota, the process's cgroup path is matched with the mount that shows its
 * hierarchy, giving a folder whose limits are read from there up to the mount point. Both cgroup
 * versions are tried, and the tightest limit wins. Anything that cannot be read or parsed counts
 * as no limit, so the affinity count then stands alone.
 */
#include "ombrel/base/cpu_budget.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "ombrel/base/text.h"

namespace ombrel::cpu_budget {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Keeps empty pieces: "a,,b" gives three and an empty text gives one. The pieces are views, so the
// text must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(sep, start);
        out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return out;
        }
        start = end + 1;
    }
}

std::optional<long long> parse_integer(std::string_view raw) {
    const std::string text = text::strip(raw);
    // Eighteen digits fit in a long long, so the loop below cannot overflow. A sign is rejected as
    // a non-digit.
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// The line of /proc/self/cgroup whose controller list satisfies `wanted`, as its path.
template <typename Wanted>
std::optional<std::string> cgroup_path_where(std::string_view text, Wanted wanted) {
    for (std::string_view line : split(text, '\n')) {
        const std::size_t first = line.find(':');
        // Only the first two colons separate fields, so a path may hold colons itself:
        // "4:cpu,cpuacct:/a:b" gives id "4", controllers "cpu,cpuacct" and path "/a:b".
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (!path.empty() && path.front() == '/' && wanted(id, controllers)) {
            return std::string(path);
        }
    }
    return std::nullopt;
}

struct Mount {
    std::string root;  // the folder of the hierarchy that is mounted
    fs::path point;    // where
};

// The mount of the cgroup2 hierarchy (v2) or of the v1 hierarchy holding the cpu controller.
std::optional<Mount> find_mount(std::string_view mountinfo, bool v2) {
    for (std::string_view line : split(mountinfo, '\n')) {
        // The number of optional fields before " - " varies, so the line is cut there and each
        // half is indexed from its own start: root and mount point are fields 3 and 4, while file
        // system type and super options are items 0 and 2 of the tail.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) {
            continue;
        }
        const std::vector<std::string_view> fields = split(line.substr(0, dash), ' ');
        const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
        if (fields.size() < 5 || tail.size() < 3) {
            continue;
        }
        bool match = false;
        if (v2) {
            match = tail[0] == "cgroup2";
        } else if (tail[0] == "cgroup") {
            for (std::string_view option : split(tail[2], ',')) {
                // Whole options are compared, so "cpuacct" or "cpuset" alone does not match.
                match = match || option == "cpu";
            }
        }
        if (match) {
            return Mount{std::string(fields[3]), fs::path(std::string(fields[4]))};
        }
    }
    return std::nullopt;
}

// The folder of `path` below `mount`, or nullopt when the mount does not show it.
std::optional<fs::path> cgroup_folder(const fs::path& proc_root, const Mount& mount, std::string path) {
    // A mount may show only part of the hierarchy, as in containers. With root "/docker/x" and
    // path "/docker/x/job", "/job" is left to look up below the mount point.
    if (mount.root != "/") {
        if (path.compare(0, mount.root.size(), mount.root) != 0) {
            return std::nullopt;
        }
        path.erase(0, mount.root.size());
    }
    // relative_path drops the leading slash; joining an absolute path would discard proc_root.
    fs::path folder = proc_root / mount.point.relative_path();
    for (const auto& part : fs::path(path).relative_path()) {
        // A ".." part points outside what is mounted, so there is no folder to read.
        if (part == "..") {
            return std::nullopt;
        }
        folder /= part;
    }
    return folder;
}

// The smallest limit from `folder` up to the mount point (`top`), `limit_of` reading one folder.
template <typename LimitOf>
std::optional<double> smallest_up_to(fs::path folder, const fs::path& top, LimitOf limit_of) {
    std::optional<double> smallest;
    for (;;) {
        // A quota on an ancestor binds its descendants as well, so each level counts: 4 here and 2
        // in the parent give 2. Folders without a limit are skipped.
        if (const std::optional<double> limit = limit_of(folder)) {
            smallest = smallest ? std::min(*smallest, *limit) : *limit;
        }
        // The checks after the comparison with top end the climb at the root of the file system if
        // top is never met.
        if (folder == top || !folder.has_relative_path() || folder.parent_path() == folder) {
            return smallest;
        }
        folder = folder.parent_path();
    }
}

std::optional<double> v1_limit(const fs::path& folder) {
    const auto quota = read_text(folder / "cpu.cfs_quota_us");
    const auto period = read_text(folder / "cpu.cfs_period_us");
    if (!quota || !period) {
        return std::nullopt;
    }
    const auto q = parse_integer(*quota);  // -1 (no limit) does not parse
    const auto p = parse_integer(*period);
    if (!q || !p || *q <= 0 || *p <= 0) {
        return std::nullopt;
    }
    return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> v2_limit(const fs::path& folder) {
    const auto text = read_text(folder / "cpu.max");
    return text ? parse_cpu_max(*text) : std::nullopt;
}

}  // namespace

std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup) {
    // The v2 entry is "0::/path", with id 0 and no controllers.
    return cgroup_path_where(proc_self_cgroup, [](std::string_view id, std::string_view controllers) {
        return id == "0" && controllers.empty();
    });
}

std::optional<std::string> cgroup_v1_cpu_path(std::string_view proc_self_cgroup) {
    return cgroup_path_where(proc_self_cgroup, [](std::string_view id, std::string_view controllers) {
        if (id == "0") {
            return false;
        }
        for (std::string_view c : split(controllers, ',')) {
            if (c == "cpu") {
                return true;
            }
        }
        return false;
    });
}

std::optional<double> parse_cpu_max(std::string_view text) {
    // A named string, because the pieces from split point into it.
    const std::string line = text::strip(text);
    const std::vector<std::string_view> parts = split(line, ' ');
    // "150000 100000" gives 1.5 CPUs; "max 100000" means no limit.
    if (parts.size() != 2 || parts[0] == "max") {
        return std::nullopt;
    }
    const auto quota = parse_integer(parts[0]);
    const auto period = parse_integer(parts[1]);
    if (!quota || !period || *quota <= 0 || *period <= 0) {
        return std::nullopt;
    }
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<int> cgroup_cpu_limit(const fs::path& proc_root) {
    const auto cgroups = read_text(proc_root / "proc/self/cgroup");
    const auto mountinfo = read_text(proc_root / "proc/self/mountinfo");
    if (!cgroups || !mountinfo) {
        return std::nullopt;
    }
    std::optional<double> limit;
    auto take = [&](std::optional<double> l) {
        if (l) {
            limit = limit ? std::min(*limit, *l) : *l;
        }
    };
    // A hybrid system has both hierarchies; either may hold the limit.
    for (const bool v2 : {true, false}) {
        const auto path = v2 ? cgroup_v2_path(*cgroups) : cgroup_v1_cpu_path(*cgroups);
        const auto mount = find_mount(*mountinfo, v2);
        if (!path || !mount) {
            continue;
        }
        const auto folder = cgroup_folder(proc_root, *mount, *path);
        if (!folder) {
            continue;
        }
        const fs::path top = proc_root / mount->point.relative_path();
        take(v2 ? smallest_up_to(*folder, top, v2_limit) : smallest_up_to(*folder, top, v1_limit));
    }
    if (!limit) {
        return std::nullopt;
    }
    // Part of a CPU counts as a whole one: 1.5 gives 2 and 0.25 gives 1. The small subtraction
    // keeps a rounding error just above 2 from giving 3.
    return std::max(1, static_cast<int>(std::ceil(*limit - 1e-9)));
}

int affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Thread id 0 means the calling thread. If the call fails, one CPU is assumed.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 1;
    }
    return std::max(1, CPU_COUNT(&set));
}

int available_cpus() {
    int cpus = affinity_cpus();
    if (const auto limit = cgroup_cpu_limit()) {
        cpus = std::min(cpus, *limit);
    }
    return std::max(1, cpus);
}

}  // namespace ombrel::cpu_budget
