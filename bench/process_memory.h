#pragma once
// The resident memory of this process (VmRSS of /proc/self/status) and its peak so far (VmHWM),
// in MB, for the benchmarks that report what a loaded model costs.
#include <fstream>
#include <string>

namespace ombrel::bench {

inline double status_mb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == field) {
            double kb = 0;
            in >> kb;
            return kb / 1024.0;
        }
        in.ignore(1 << 10, '\n');
    }
    return 0.0;
}

inline double rss_mb() {
    return status_mb("VmRSS:");
}

inline double peak_rss_mb() {
    return status_mb("VmHWM:");
}

}  // namespace ombrel::bench
