#pragma once
// What /metrics reports, in the Prometheus text format. Counters of this process only: the
// monitoring system adds up the proxies, as it does for any horizontally scaled service.
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace ombrel::proxy {

// Thread-safe.
class Metrics {
  public:
    // `route` is one of the served paths or "other", so that made-up paths add no series.
    void count_request(const std::string& route, int status);
    // `call` is "speech" or "chat".
    void observe_upstream(const std::string& call, double seconds);
    void count_limited(const std::string& limit);
    std::atomic<long> in_flight{0};

    std::string render() const;

  private:
    static constexpr std::array<double, 11> kBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};
    struct Histogram {
        std::array<long, kBuckets.size()> counts{};
        long count = 0;
        double sum = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, long> requests_;
    std::map<std::string, Histogram> upstream_;
    std::map<std::string, long> limited_;
};

// The route label of a request path.
std::string route_label(const std::string& path);

}  // namespace ombrel::proxy
