// The CPUs this process may use: its affinity and its cgroup's CPU quota.
#include "ombrel/base/cpu_budget.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "testing/taskset.h"
#include "testing/temp_home.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// In mountinfo, the fifth field is the mount point and the word after the lone dash is the
// filesystem type, here a single cgroup2 tree.
const char* V2_MOUNTS = "25 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// The v1 cpu controller has its own mount, apart from the cgroup2 one under unified, so a quota in
// this layout is read from the cpu.cfs files.
const char* HYBRID_MOUNTS =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

struct Tree {
    const char* name;
    const char* cgroup;
    const char* mountinfo;
    // Keys need to stay relative: joining a path that starts with a slash would discard the
    // temporary root and point at the real /sys.
    std::map<std::string, std::string> files;  // below the fixture's root
    // Whole CPUs, rounded up: 150000 over 100000 is 1.5 and gives 2, and 0.5 gives 1. nullopt
    // means no limit was found, which differs from any number.
    std::optional<int> limit;
};

TEST(CpuBudget, CgroupLimitFromFixtureTrees) {
    const Tree trees[] = {
        {"v2, limit on the parent",
         "0::/user.slice/app.scope\n",
         V2_MOUNTS,
         {{"sys/fs/cgroup/user.slice/cpu.max", "150000 100000\n"},
          {"sys/fs/cgroup/user.slice/app.scope/cpu.max", "max 100000\n"}},
         2},
        {"v2, the tighter of two",
         "0::/a/b\n",
         V2_MOUNTS,
         {{"sys/fs/cgroup/a/cpu.max", "400000 100000\n"}, {"sys/fs/cgroup/a/b/cpu.max", "50000 100000\n"}},
         1},
        {"v2, no limit anywhere", "0::/a\n", V2_MOUNTS, {{"sys/fs/cgroup/a/cpu.max", "max 100000\n"}}, std::nullopt},
        {"v2, a container's own namespace", "0::/\n", V2_MOUNTS, {{"sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 3},
        {"v2, a cgroup the mount does not show", "0::/gone\n", V2_MOUNTS, {}, std::nullopt},
        {"v2, damaged cpu.max", "0::/a\n", V2_MOUNTS, {{"sys/fs/cgroup/a/cpu.max", "lots 100000\n"}}, std::nullopt},
        {"hybrid, v1 cpu quota",
         "12:memory:/x\n3:cpu,cpuacct:/docker/c1\n0::/\n",
         HYBRID_MOUNTS,
         {{"sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_quota_us", "250000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_period_us", "100000\n"}},
         3},
        {"hybrid, v1 quota -1 is no limit",
         "3:cpu,cpuacct:/\n0::/\n",
         HYBRID_MOUNTS,
         {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"no cgroup files at all", "", "", {}, std::nullopt},
    };
    for (const Tree& t : trees) {
        // A fresh root for each row keeps one row's quota files from being found by the next.
        testing::TempHome root;
        auto put = [&](const std::string& rel, const std::string& text) {
            const fs::path p = fs::path(root.dir()) / rel;
            fs::create_directories(p.parent_path());
            // The temporary stream closes at the end of this statement, so the text is on disk
            // before the limit is read.
            std::ofstream(p) << text;
        };
        // With both texts empty the proc files are not even created, so the last row covers absent
        // files rather than empty ones.
        if (*t.cgroup != '\0' || *t.mountinfo != '\0') {
            put("proc/self/cgroup", t.cgroup);
            put("proc/self/mountinfo", t.mountinfo);
        }
        for (const auto& [rel, text] : t.files) {
            put(rel, text);
        }
        EXPECT_EQ(cpu_budget::cgroup_cpu_limit(root.dir()), t.limit) << t.name;
    }
}

TEST(CpuBudget, ParsesCpuMaxAndCgroupLines) {
    // The parser keeps the fraction, quota divided by period; rounding up to whole CPUs shows only
    // in cgroup_cpu_limit.
    EXPECT_EQ(cpu_budget::parse_cpu_max("200000 100000\n"), 2.0);
    EXPECT_EQ(cpu_budget::parse_cpu_max("50000 100000"), 0.5);
    for (const char* bad : {"max 100000", "", "100000", "0 100000", "100000 0", "-5 100000", "1 2 3"}) {
        EXPECT_EQ(cpu_budget::parse_cpu_max(bad), std::nullopt) << bad;
    }
    const char* hybrid = "4:memory:/m\n2:cpu,cpuacct:/c\n0::/u\n";
    EXPECT_EQ(cpu_budget::cgroup_v2_path(hybrid), "/u");
    EXPECT_EQ(cpu_budget::cgroup_v1_cpu_path(hybrid), "/c");
    EXPECT_EQ(cpu_budget::cgroup_v2_path("2:cpuacct:/c\n"), std::nullopt);
    // cpuacct alone is a different controller, so a match on the letters "cpu" would wrongly
    // return /c here.
    EXPECT_EQ(cpu_budget::cgroup_v1_cpu_path("2:cpuacct:/c\n0::/u\n"), std::nullopt);
}

// The child run of the test prints the budget it sees.
TEST(CpuBudget, ReportsTwoUnderTaskset) {
    // Returning here also keeps the child from starting a child of its own.
    if (std::getenv("OMBREL_PRINT_CPU_BUDGET") != nullptr) {
        std::printf("budget=%d\n", cpu_budget::available_cpus());
        return;
    }
    // Both strings repeat names used above, the test's own and the variable it checks, and have to
    // change with them.
    const auto child = testing::rerun_on_two_cpus("CpuBudget.ReportsTwoUnderTaskset", "OMBREL_PRINT_CPU_BUDGET");
    if (!child) {
        GTEST_SKIP() << "this process may not run on two CPUs";
    }
    ASSERT_EQ(child->status, 0) << child->output;
    // A cgroup quota below two CPUs would lower it further.
    const int expected = std::min(2, cpu_budget::cgroup_cpu_limit().value_or(2));
    // The newline is part of the search so that budget=2 cannot match budget=20.
    EXPECT_NE(child->output.find("budget=" + std::to_string(expected) + "\n"), std::string::npos) << child->output;
    EXPECT_GT(cpu_budget::available_cpus(), 0);
}

}  // namespace
}  // namespace ombrel
