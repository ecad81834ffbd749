/*
 * Counts requests, upstream call times and rate-limit refusals in maps under one mutex, and writes
 * them out as text on demand. The counting methods and render() take the same lock, so a scrape
 * sees no half-updated histogram. Routes and calls get a map entry with their first event and have
 * no series before it.
 */
#include "proxy/metrics.h"

#include <fmt/format.h>

namespace ombrel::proxy {

// Paths match exactly, except that whatever lies below /download/ shares one label:
// /download/a.deb becomes "/download", but /download itself becomes "other".
std::string route_label(const std::string& path) {
    for (const char* known : {"/", "/v1/transcribe", "/v1/replay", "/v1/banner", "/health", "/ready", "/metrics"}) {
        if (path == known) {
            return path;
        }
    }
    return path.starts_with("/download/") ? "/download" : "other";
}

void Metrics::count_request(const std::string& route, int status) {
    std::lock_guard lock(mutex_);
    ++requests_[{route, status}];
}

void Metrics::observe_upstream(const std::string& call, double seconds) {
    std::lock_guard lock(mutex_);
    Histogram& h = upstream_[call];
    // Buckets are cumulative, as Prometheus expects: 0.3 seconds adds one to the buckets from 0.5
    // up to 120 and leaves 0.05, 0.1 and 0.25 alone. A call over 120 seconds shows only in count,
    // which render() prints as the +Inf bucket, and in sum.
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        if (seconds <= kBuckets[i]) {
            ++h.counts[i];
        }
    }
    ++h.count;
    h.sum += seconds;
}

void Metrics::count_limited(const std::string& limit) {
    std::lock_guard lock(mutex_);
    ++limited_[limit];
}

std::string Metrics::render() const {
    std::lock_guard lock(mutex_);
    std::string out;
    out += "# HELP ombrel_proxy_requests_total Requests answered, by route and status.\n";
    out += "# TYPE ombrel_proxy_requests_total counter\n";
    for (const auto& [labels, n] : requests_) {
        out += fmt::format("ombrel_proxy_requests_total{{route=\"{}\",status=\"{}\"}} {}\n", labels.first,
                           labels.second, n);
    }
    out += "# HELP ombrel_proxy_upstream_seconds Time of each call to the speech or language service.\n";
    out += "# TYPE ombrel_proxy_upstream_seconds histogram\n";
    for (const auto& [call, h] : upstream_) {
        for (std::size_t i = 0; i < kBuckets.size(); ++i) {
            out += fmt::format("ombrel_proxy_upstream_seconds_bucket{{call=\"{}\",le=\"{}\"}} {}\n", call, kBuckets[i],
                               h.counts[i]);
        }
        out += fmt::format("ombrel_proxy_upstream_seconds_bucket{{call=\"{}\",le=\"+Inf\"}} {}\n", call, h.count);
        out += fmt::format("ombrel_proxy_upstream_seconds_sum{{call=\"{}\"}} {}\n", call, h.sum);
        out += fmt::format("ombrel_proxy_upstream_seconds_count{{call=\"{}\"}} {}\n", call, h.count);
    }
    out += "# HELP ombrel_proxy_in_flight Requests being served now.\n";
    out += "# TYPE ombrel_proxy_in_flight gauge\n";
    out += fmt::format("ombrel_proxy_in_flight {}\n", in_flight.load());
    out += "# HELP ombrel_proxy_limited_total Requests refused by a rate limit, by limit.\n";
    out += "# TYPE ombrel_proxy_limited_total counter\n";
    // Written from a fixed list so that each limit shows 0 before its first refusal. A new limit
    // name has to be added here too, or its count stays out of the output.
    for (const char* limit : {"address", "key", "device"}) {
        auto it = limited_.find(limit);
        out += fmt::format("ombrel_proxy_limited_total{{limit=\"{}\"}} {}\n", limit,
                           it == limited_.end() ? 0 : it->second);
    }
    return out;
}

}  // namespace ombrel::proxy
