/*
 * Limits requests with token buckets kept in memory: a bucket holds up to per_minute tokens,
 * refills evenly over a minute and pays one token per admitted request. Buckets are spread over
 * shards by the hash of their name, each shard with its own mutex, a list ordered by last use and
 * a name index into that list. admit() takes the locks; expire and refill rely on their caller
 * holding them.
 */
#include "proxy/rate_limit.h"

#include <sodium.h>

#include <algorithm>

namespace ombrel::proxy {

namespace {

// A bucket unused this long would be full again, so dropping it loses nothing. A shorter window
// would hand a drained client a full bucket early.
constexpr auto kWindow = std::chrono::minutes(1);

}  // namespace

MemoryLimits::MemoryLimits(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) {
        clock_ = [] { return std::chrono::steady_clock::now(); };
    }
}

MemoryLimits::Shard& MemoryLimits::shard_of(const std::string& name) {
    return shards_[std::hash<std::string>{}(name) % kShards];
}

void MemoryLimits::expire(Shard& shard, std::chrono::steady_clock::time_point now) {
    // The least recently used bucket is at the back, so the loop can stop at the first one still
    // inside the window.
    while (!shard.by_age.empty() && now - shard.by_age.back().last >= kWindow) {
        shard.by_name.erase(shard.by_age.back().name);
        shard.by_age.pop_back();
    }
}

MemoryLimits::Bucket& MemoryLimits::refill(Shard& shard, const std::string& name, int per_minute,
                                           std::chrono::steady_clock::time_point now) {
    const double capacity = per_minute;
    auto found = shard.by_name.find(name);
    if (found == shard.by_name.end()) {
        shard.by_age.push_front(Bucket{name, capacity, now});
        shard.by_name.emplace(shard.by_age.front().name, shard.by_age.begin());
        return shard.by_age.front();
    }
    auto it = found->second;
    const double elapsed = std::chrono::duration<double>(now - it->last).count();
    // At 60 per minute, 0.5 tokens and 2 seconds give 0.5 + 2 * 60 / 60 = 2.5. The cap keeps a
    // long pause from saving up more than one minute's worth.
    it->tokens = std::min(capacity, it->tokens + elapsed * capacity / 60.0);
    it->last = now;
    shard.by_age.splice(shard.by_age.begin(), shard.by_age, it);
    return *it;
}

int MemoryLimits::admit(const std::vector<LimitCheck>& checks) {
    const auto now = clock_();
    // Every shard involved is held at once, in a fixed order, so that the check and the count
    // are one step for concurrent requests.
    std::vector<std::size_t> involved;
    for (const auto& c : checks) {
        if (c.per_minute > 0) {
            involved.push_back(static_cast<std::size_t>(&shard_of(c.bucket) - shards_));
        }
    }
    // Sorting gives concurrent calls the same locking order, which rules out a deadlock between
    // them. Duplicates go because one thread must not lock a std::mutex twice.
    std::sort(involved.begin(), involved.end());
    involved.erase(std::unique(involved.begin(), involved.end()), involved.end());
    std::vector<std::unique_lock<std::mutex>> locks;
    for (std::size_t i : involved) {
        locks.emplace_back(shards_[i].mutex);
        expire(shards_[i], now);
    }
    // The first pass only looks and the second one pays, so a refusal by a later check costs the
    // earlier buckets no token. The pointers stay valid in between because list nodes do not move
    // when others are added or reordered.
    std::vector<Bucket*> buckets(checks.size(), nullptr);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (checks[i].per_minute <= 0) {
            continue;
        }
        Shard& shard = shard_of(checks[i].bucket);
        // A bucket is only made for a request that the buckets before it admit, so rotating
        // names cannot grow the table faster than the limits before them allow.
        auto found = shard.by_name.find(checks[i].bucket);
        // A missing bucket would start full, with at least one token, so it cannot refuse; the
        // second pass creates it.
        if (found == shard.by_name.end()) {
            continue;
        }
        Bucket& b = refill(shard, checks[i].bucket, checks[i].per_minute, now);
        if (b.tokens < 1.0) {
            return static_cast<int>(i);
        }
        buckets[i] = &b;
    }
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (checks[i].per_minute <= 0) {
            continue;
        }
        Bucket* b = buckets[i] != nullptr
                        ? buckets[i]
                        : &refill(shard_of(checks[i].bucket), checks[i].bucket, checks[i].per_minute, now);
        b->tokens -= 1.0;
    }
    return -1;
}

std::size_t MemoryLimits::size() {
    std::size_t total = 0;
    for (auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        total += shard.by_name.size();
    }
    return total;
}

// Names the bucket by a 16-byte hash, so the API key itself does not become a name in the limit
// table. The hash takes no secret, so equal keys give the same name in each process: 4 characters
// of prefix and 32 hex digits.
std::string key_bucket(const std::string& api_key) {
    unsigned char digest[16];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(api_key.data()), api_key.size(),
                       nullptr, 0);
    static const char* hex = "0123456789abcdef";
    std::string out = "key:";
    for (unsigned char c : digest) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace ombrel::proxy
