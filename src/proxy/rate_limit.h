#pragma once
// Request limits as token buckets: a bucket holds up to `per_minute` requests and refills at
// that rate, so after a burst a name gets `per_minute` requests in any minute.
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ombrel::proxy {

struct LimitCheck {
    std::string bucket;  // e.g. "device:…", "key:…", "address:…"
    int per_minute = 0;  // 0 or less: no limit for this one
};

// Thread-safe.
class Limits {
  public:
    virtual ~Limits() = default;
    // Admits the request only when every bucket has room, and then counts it in all of them;
    // otherwise counts nothing. Returns the index of the first bucket that refused, or -1.
    virtual int admit(const std::vector<LimitCheck>& checks) = 0;
};

// The buckets in this process: sharded hash maps whose buckets expire once idle for a minute
// (by then full again), oldest first, so each request costs O(1) however many names there are.
class MemoryLimits : public Limits {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit MemoryLimits(Clock clock = nullptr);
    int admit(const std::vector<LimitCheck>& checks) override;
    // Buckets held (for tests).
    std::size_t size();

  private:
    struct Bucket {
        std::string name;
        double tokens = 0;
        std::chrono::steady_clock::time_point last;
    };
    struct Shard {
        std::mutex mutex;
        std::list<Bucket> by_age;  // most recently used first
        std::unordered_map<std::string_view, std::list<Bucket>::iterator> by_name;
    };
    static constexpr std::size_t kShards = 16;

    Shard& shard_of(const std::string& name);
    // The bucket of that name, refilled to `now`, moved to the front; created full when new.
    Bucket& refill(Shard& shard, const std::string& name, int per_minute, std::chrono::steady_clock::time_point now);
    static void expire(Shard& shard, std::chrono::steady_clock::time_point now);

    Clock clock_;
    Shard shards_[kShards];
};

// A bucket name for an API key that does not hold the key itself.
std::string key_bucket(const std::string& api_key);

}  // namespace ombrel::proxy
