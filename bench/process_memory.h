#pragma once
// The resident memory of this process (VmRSS of /proc/self/status), in MB, for the benchmarks
// that report what a loaded model costs.
#include <fstream>
#include <string>

namespace ombrel::bench {

inline double rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            in >> kb;
            return kb / 1024.0;
        }
        in.ignore(1 << 10, '\n');
    }
    return 0.0;
}

}  // namespace ombrel::bench
