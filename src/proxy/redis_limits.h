#pragma once
// Request limits kept in Redis (or Valkey), so that every proxy behind a load balancer counts
// against the same buckets: one Lua script checks and counts all of a request's buckets at once.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxy/rate_limit.h"

struct redisContext;

namespace ombrel::proxy {

struct RedisAddress {
    std::string host;
    int port = 6379;
    std::string password;  // never logged
    int database = 0;
};

// Reads redis://[:password@]host[:port][/database]; nothing when it is not such a URL.
std::optional<RedisAddress> parse_redis_url(const std::string& url);

class RedisLimits : public Limits {
  public:
    // Connects at once to tell a wrong address early; false from reachable() when that failed.
    explicit RedisLimits(RedisAddress address);
    ~RedisLimits() override;
    RedisLimits(const RedisLimits&) = delete;
    RedisLimits& operator=(const RedisLimits&) = delete;

    // While Redis cannot be reached the buckets of this process stand in, so that the service
    // stays up and still limits; a warning says so.
    int admit(const std::vector<LimitCheck>& checks) override;
    bool reachable();

  private:
    struct Connection;
    std::unique_ptr<Connection> take();
    void give_back(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connect();

    RedisAddress address_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
    MemoryLimits fallback_;
    std::chrono::steady_clock::time_point last_warning_{};
};

}  // namespace ombrel::proxy
