#pragma once
// The proxy on this machine: when `proxy_url` names a loopback address and nothing answers
// there, Ombrel starts the installed systemd user unit ombrel-proxy.service, or else the
// ombrel-proxy beside its own executable, once per program run, and says so. When that fails, the
// messages name the local proxy and how to start it, not the internet connection.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace ombrel::local_proxy {

// The address of a loopback proxy URL.
struct Endpoint {
    std::string scheme;  // "http" or "https"
    std::string host;    // as written, without brackets
    int port = 0;
};

// The endpoint when `proxy_url` is an http(s) URL on a loopback host; nothing otherwise.
std::optional<Endpoint> local_endpoint(const std::string& proxy_url);

// True when a TCP connection to the endpoint succeeds within `timeout_ms`.
bool answers(const Endpoint& endpoint, int timeout_ms);

// The ways to start the proxy; each returns true when it started one.
struct Starters {
    // The systemd user unit; null when it is not installed.
    std::function<bool()> start_user_service;
    // The ombrel-proxy executable beside this program; empty when there is none.
    std::string beside_binary;
};
// What this installation offers for `endpoint`: the user unit serves only its own default
// address (http://127.0.0.1:8787); the executable beside this program any plain-HTTP one.
Starters installed_starters(const Endpoint& endpoint);

enum class Outcome {
    not_local,  // the URL is not a loopback address: nothing to start
    running,    // something answered already
    started,    // started now, and it answers
    failed,     // nothing answers and starting did not help (or was tried before)
};

// The proxy starter of one program run (the composition root owns one): the start is tried once
// per launcher, so later calls that find nothing answering return `failed` at once.
// Thread-safe: concurrent callers wait for the one that starts it.
class Launcher {
  public:
    // Checks the proxy and starts it when needed. Logs what it did and prints a line when it
    // started it.
    Outcome ensure_running(const std::string& proxy_url, const Starters& starters);
    Outcome ensure_running(const std::string& proxy_url);

    // The process id of the last ombrel-proxy this launcher started beside the program (0: none).
    int last_started_pid() const;

  private:
    mutable std::mutex mutex_;
    bool attempted_ = false;
    int last_pid_ = 0;
};

// The line that tells the user the local proxy cannot be reached and how to start it.
std::string unreachable_message(const std::string& proxy_url);

}  // namespace ombrel::local_proxy
