/*
 * Counts requests against token buckets held in Redis, borrowing a connection for each check and
 * keeping it for reuse only after a good reply. A check goes from admit through take, which hands
 * out an idle connection or opens one, into a single EVAL; without an integer reply the same
 * checks go to the buckets of this process. One mutex guards the idle list and the time of the
 * last warning, but is not held during Redis calls: a connection taken from the list belongs to
 * its caller alone.
 */
#include "proxy/redis_limits.h"

#include <hiredis/hiredis.h>

#include <cstdlib>
#include <optional>

#include "ombrel/base/log.h"

namespace ombrel::proxy {

namespace {

// KEYS: the buckets; ARGV: their sizes per minute. Returns 0 when admitted (and counted in
// every bucket), else the 1-based index of the first bucket without room. Redis's own clock
// serves every proxy, so their clocks need not agree.
constexpr const char* kAdmitScript = R"lua(
local now = redis.call('TIME')
local ms = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
local left = {}
for i, key in ipairs(KEYS) do
  local size = tonumber(ARGV[i])
  local b = redis.call('HMGET', key, 't', 'ms')
  local tokens = tonumber(b[1])
  if tokens == nil then
    tokens = size
  else
    tokens = math.min(size, tokens + (ms - tonumber(b[2])) * size / 60000)
  end
  if tokens < 1 then
    return i
  end
  left[i] = tokens - 1
end
for i, key in ipairs(KEYS) do
  redis.call('HSET', key, 't', tostring(left[i]), 'ms', ms)
  redis.call('PEXPIRE', key, 60000)
end
return 0
)lua";

constexpr const char* kKeyPrefix = "ombrel:limit:";

struct ReplyDeleter {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

}  // namespace

// Owns its hiredis context, so dropping the pointer after a failed command also closes the socket.
struct RedisLimits::Connection {
    redisContext* context = nullptr;
    ~Connection() {
        if (context != nullptr) {
            redisFree(context);
        }
    }
    // Passes explicit lengths, so an argument may hold spaces, percent signs or zero bytes. The
    // result is null when the connection fails, but a refusal by Redis is a reply of type error,
    // so callers test for both.
    ReplyPtr command(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lengths.push_back(a.size());
        }
        return ReplyPtr(static_cast<redisReply*>(
            redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
    }
};

std::optional<RedisAddress> parse_redis_url(const std::string& url) {
    const std::string scheme = "redis://";
    if (!url.starts_with(scheme)) {
        return std::nullopt;
    }
    std::string rest = url.substr(scheme.size());
    RedisAddress a;
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        std::string user_info = rest.substr(0, at);
        rest = rest.substr(at + 1);
        auto colon = user_info.find(':');
        a.password = colon == std::string::npos ? user_info : user_info.substr(colon + 1);
    }
    if (auto slash = rest.find('/'); slash != std::string::npos) {
        const std::string db = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
        if (!db.empty()) {
            char* end = nullptr;
            long n = std::strtol(db.c_str(), &end, 10);
            // Trailing characters, as in 2x, leave end short of the terminator and reject the URL.
            if (*end != '\0' || n < 0 || n > 1000) {
                return std::nullopt;
            }
            a.database = static_cast<int>(n);
        }
    }
    if (auto colon = rest.rfind(':'); colon != std::string::npos && rest.find(']') == std::string::npos) {
        char* end = nullptr;
        long n = std::strtol(rest.c_str() + colon + 1, &end, 10);
        // An empty port, as in cache:, parses as 0 and is refused by the range.
        if (*end != '\0' || n < 1 || n > 65535) {
            return std::nullopt;
        }
        a.port = static_cast<int>(n);
        rest = rest.substr(0, colon);
    }
    if (rest.empty()) {
        return std::nullopt;
    }
    a.host = rest;
    return a;
}

RedisLimits::RedisLimits(RedisAddress address) : address_(std::move(address)) {
    if (auto c = connect()) {
        give_back(std::move(c));
    }
}

RedisLimits::~RedisLimits() = default;

std::unique_ptr<RedisLimits::Connection> RedisLimits::connect() {
    // Half a second, for connecting and then for each wait on a reply, since a request is held up
    // meanwhile.
    const timeval timeout{0, 500 * 1000};
    auto c = std::make_unique<Connection>();
    c->context = redisConnectWithTimeout(address_.host.c_str(), address_.port, timeout);
    if (c->context == nullptr || c->context->err != 0) {
        return nullptr;
    }
    redisSetTimeout(c->context, timeout);
    // AUTH goes first because a server that demands a password refuses SELECT before it.
    if (!address_.password.empty()) {
        auto reply = c->command({"AUTH", address_.password});
        if (!reply || reply->type == REDIS_REPLY_ERROR) {
            return nullptr;
        }
    }
    if (address_.database != 0) {
        auto reply = c->command({"SELECT", std::to_string(address_.database)});
        if (!reply || reply->type == REDIS_REPLY_ERROR) {
            return nullptr;
        }
    }
    return c;
}

// The lock ends before connect, so a slow connection attempt does not hold up other threads. Null
// when no connection can be made.
std::unique_ptr<RedisLimits::Connection> RedisLimits::take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
    }
    return connect();
}

void RedisLimits::give_back(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(connection));
}

bool RedisLimits::reachable() {
    auto c = take();
    if (!c) {
        return false;
    }
    auto reply = c->command({"PING"});
    const bool ok = reply && reply->type != REDIS_REPLY_ERROR;
    if (ok) {
        give_back(std::move(c));
    }
    return ok;
}

// Checks without a limit are left out, so index maps script positions back to the caller's. With
// limits 10, 0 and 5 it holds 0 and 2; a script reply of 2 then returns index[1], which is check
// 2.
int RedisLimits::admit(const std::vector<LimitCheck>& checks) {
    std::vector<std::string> args = {"EVAL", kAdmitScript, ""};
    std::vector<int> index;  // script position to check index
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (checks[i].per_minute > 0) {
            args.insert(args.begin() + 3 + static_cast<std::ptrdiff_t>(index.size()), kKeyPrefix + checks[i].bucket);
            index.push_back(static_cast<int>(i));
        }
    }
    if (index.empty()) {
        return -1;
    }
    // EVAL needs the number of keys ahead of them, known only now that the unlimited checks are
    // skipped.
    args[2] = std::to_string(index.size());
    for (int i : index) {
        args.push_back(std::to_string(checks[static_cast<std::size_t>(i)].per_minute));
    }
    if (auto c = take()) {
        auto reply = c->command(args);
        if (reply && reply->type == REDIS_REPLY_INTEGER) {
            give_back(std::move(c));
            const long long at = reply->integer;
            return at <= 0 || at > static_cast<long long>(index.size()) ? -1 : index[static_cast<std::size_t>(at - 1)];
        }
    }
    {
        // Threads failing together share this time, so one warning covers them for 30 seconds.
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (now - last_warning_ > std::chrono::seconds(30)) {
            last_warning_ = now;
            log::warning("Redis at {}:{} does not answer; limiting in this process meanwhile", address_.host,
                         address_.port);
        }
    }
    return fallback_.admit(checks);
}

}  // namespace ombrel::proxy
