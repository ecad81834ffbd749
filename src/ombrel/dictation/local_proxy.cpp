/*
 * Gets a proxy listening on a loopback address when nothing answers there. A URL is first parsed
 * into an endpoint, and one that isn't loopback goes no further; a plain TCP connect then decides
 * whether a start is needed. The launcher tries the user service first and the neighbouring
 * executable second, polling with the same connect test after each. Its mutex is held for the
 * whole attempt, so callers that arrive meanwhile wait and then see the result.
 */
#include "ombrel/dictation/local_proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ombrel/base/host.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"

extern char** environ;

namespace ombrel::local_proxy {

namespace {

namespace fs = std::filesystem;

constexpr const char* UNIT = "ombrel-proxy.service";
constexpr int UNIT_PORT = 8787;  // the unit runs the proxy with its defaults

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Where systemd looks for user units, the user's own folder first.
std::vector<fs::path> unit_dirs() {
    std::vector<fs::path> dirs;
    std::string config = env("XDG_CONFIG_HOME");
    // The XDG rules treat a relative path as invalid, so it is ignored just like an unset
    // variable.
    if (config.empty() || config[0] != '/') {
        config = env("HOME") + "/.config";
    }
    dirs.emplace_back(fs::path(config) / "systemd/user");
    dirs.emplace_back("/etc/systemd/user");
    const fs::path exe = paths::executable_path();
    if (!exe.empty()) {
        // For an executable at /opt/x/bin/ombrel this adds /opt/x/lib/systemd/user, which covers
        // installs under a prefix of their own.
        dirs.emplace_back(exe.parent_path().parent_path() / "lib/systemd/user");
    }
    dirs.emplace_back("/usr/local/lib/systemd/user");
    dirs.emplace_back("/usr/lib/systemd/user");
    return dirs;
}

bool unit_installed() {
    std::error_code ec;
    for (const auto& dir : unit_dirs()) {
        // The error_code overload makes a folder that can't be read count as not holding the unit,
        // instead of throwing.
        if (fs::exists(dir / UNIT, ec)) {
            return true;
        }
    }
    return false;
}

std::string beside_binary() {
    const fs::path exe = paths::executable_path();
    if (exe.empty()) {
        return "";
    }
    const fs::path proxy = exe.parent_path() / "ombrel-proxy";
    return ::access(proxy.c_str(), X_OK) == 0 ? proxy.string() : "";
}

// Runs `argv` with no input and no output and waits for it; true on status 0.
bool run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        // The spawn call takes non-const pointers but doesn't write through them. They point into
        // argv, which outlives the call.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Searches PATH for the program and returns an error number instead of setting errno.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // A child killed by a signal has no exit status and counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts `binary` for `endpoint` in a session of its own, so that it outlives this process and
// its restarts; its output goes to ombrel-proxy.log beside Ombrel's log. A thread reaps it and
// sets `exited` when it ends. Returns the child's process id, or 0 when it could not start.
int spawn_beside(const std::string& binary, const Endpoint& endpoint, std::shared_ptr<std::atomic<bool>> exited) {
    const std::string log_path = (fs::path(paths::get_log_path()).parent_path() / "ombrel-proxy.log").string();
    const std::string host = endpoint.host == "localhost" ? "127.0.0.1" : endpoint.host;
    const std::string port = std::to_string(endpoint.port);
    std::vector<std::string> argv = {binary, "--host", host, "--port", port};
    // The argument array is built before the fork, since allocating memory in the child could
    // deadlock on a lock another thread held.
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    // Close-on-exec applies to these two descriptors only; the copies that dup2 puts on 0, 1 and 2
    // don't inherit it and stay open in the proxy.
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        if (out >= 0) {
            ::close(out);
        }
        if (in >= 0) {
            ::close(in);
        }
        log::warning("Cannot open {} for the proxy's output", log_path);
        return 0;
    }
    // A failed exec still yields a valid process id here. It shows up as exit status 127, which
    // the reaper thread turns into the exited flag.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec: this process may have other threads.
        ::setsid();
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(in);
    if (pid < 0) {
        return 0;
    }
    // The thread holds its own reference to the flag, because the child may end long after the
    // caller has stopped waiting. Without the waitpid an ended child would remain a zombie.
    std::thread([pid, exited] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        *exited = true;
    }).detach();
    return pid;
}

// Waits up to 5 s; gives up early when the started process has ended.
bool wait_until_answers(const Endpoint& endpoint, const std::atomic<bool>* exited = nullptr) {
    for (int i = 0; i < 50; ++i) {
        if (answers(endpoint, 100)) {
            return true;
        }
        // Tested after the connect, so an endpoint that answers wins even if the started process
        // has ended. The service path passes null because it has no child to watch.
        if (exited != nullptr && *exited) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void say_started(const std::string& proxy_url, const std::string& how) {
    log::info("Started the local Ombrel proxy on {} ({})", proxy_url, how);
    console::line(fmt::format("  Started the local Ombrel proxy on {}", proxy_url));
}

}  // namespace

std::optional<Endpoint> local_endpoint(const std::string& proxy_url) {
    Endpoint e;
    std::string rest;
    if (proxy_url.rfind("http://", 0) == 0) {
        e.scheme = "http";
        e.port = 80;
        rest = proxy_url.substr(7);
    } else if (proxy_url.rfind("https://", 0) == 0) {
        e.scheme = "https";
        e.port = 443;
        rest = proxy_url.substr(8);
    } else {
        return std::nullopt;
    }
    // Cutting off the path, query and fragment first means an @ or a colon in those parts can't
    // affect the checks below.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string::npos) {
        return std::nullopt;  // credentials in the URL: not an address we start anything for
    }
    std::string port_text;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        // For [::1]:9000 the bracket closes at index 4, which gives the host ::1 and, from index
        // 6, the port text 9000.
        e.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                return std::nullopt;
            }
            port_text = rest.substr(close + 2);
        }
    } else if (const auto colon = rest.find(':'); colon != std::string::npos) {
        // Splits at the first colon, so an IPv6 address without brackets such as ::1 leaves :1 as
        // port text and is refused by the digit test.
        e.host = rest.substr(0, colon);
        port_text = rest.substr(colon + 1);
    } else {
        e.host = rest;
    }
    if (!port_text.empty() || rest.back() == ':') {
        // The limit of five digits keeps stoi from overflowing; 99999 gets past it and is refused
        // by the range check. A colon with no port after it is refused too.
        if (port_text.empty() || port_text.size() > 5 ||
            port_text.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        e.port = std::stoi(port_text);
        if (e.port < 1 || e.port > 65535) {
            return std::nullopt;
        }
    }
    if (!net::is_loopback_host(e.host)) {
        return std::nullopt;
    }
    return e;
}

// Shows only that something accepts connections at the address, not that it is the proxy, since no
// data is exchanged.
bool answers(const Endpoint& endpoint, int timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(endpoint.host.c_str(), std::to_string(endpoint.port).c_str(), &hints, &found) != 0) {
        return false;
    }
    bool ok = false;
    for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            // A non-blocking connect becomes writable on failure as well as on success, so
            // SO_ERROR has to tell the two apart. A poll result of 0 is the timeout.
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::poll(&p, 1, timeout_ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return ok;
}

Starters installed_starters(const Endpoint& endpoint) {
    Starters s;
    const bool unit_address = endpoint.scheme == "http" && endpoint.port == UNIT_PORT &&
                              (endpoint.host == "127.0.0.1" || endpoint.host == "localhost");
    if (unit_address && unit_installed()) {
        // Only describes how to start the service; nothing runs until the function is called.
        // unreachable_message relies on this when it asks which way is available.
        s.start_user_service = [] { return run_quietly({"systemctl", "--user", "start", UNIT}); };
    }
    if (endpoint.scheme == "http") {
        s.beside_binary = beside_binary();
    }
    return s;
}

Outcome Launcher::ensure_running(const std::string& proxy_url, const Starters& starters) {
    const auto endpoint = local_endpoint(proxy_url);
    if (!endpoint) {
        return Outcome::not_local;
    }
    // This first test runs without the lock, so callers don't queue behind a start in progress
    // when their endpoint already answers.
    if (answers(*endpoint, 300)) {
        return Outcome::running;
    }
    std::lock_guard lock(mutex_);
    if (answers(*endpoint, 300)) {
        return Outcome::running;  // started by the caller this one waited for
    }
    if (attempted_) {
        return Outcome::failed;
    }
    // Set before either way is tried, so a failed attempt uses up the single try. It also stays
    // set after a success: a proxy that dies later is not started again by this launcher.
    attempted_ = true;
    // A service that fails to start, or starts without answering, falls through to the executable
    // below.
    if (starters.start_user_service) {
        log::info("Nothing answers at {}: starting the {} user service", proxy_url, UNIT);
        if (starters.start_user_service() && wait_until_answers(*endpoint)) {
            say_started(proxy_url, std::string("systemd user service ") + UNIT);
            return Outcome::started;
        }
        log::warning("The {} user service did not start", UNIT);
    }
    if (!starters.beside_binary.empty()) {
        log::info("Nothing answers at {}: starting {}", proxy_url, starters.beside_binary);
        auto exited = std::make_shared<std::atomic<bool>>(false);
        const int pid = spawn_beside(starters.beside_binary, *endpoint, exited);
        if (pid > 0) {
            // Recorded as soon as the child exists, even if it never answers.
            last_pid_ = pid;
        }
        if (pid > 0 && wait_until_answers(*endpoint, exited.get())) {
            say_started(proxy_url, starters.beside_binary);
            return Outcome::started;
        }
        log::warning("{} did not start; its output is in ombrel-proxy.log beside ombrel.log", starters.beside_binary);
    }
    log::warning("{}", unreachable_message(proxy_url));
    return Outcome::failed;
}

// Looks up the starters without holding the mutex, which the other overload takes itself; the
// mutex is not recursive.
Outcome Launcher::ensure_running(const std::string& proxy_url) {
    const auto endpoint = local_endpoint(proxy_url);
    if (!endpoint) {
        return Outcome::not_local;
    }
    return ensure_running(proxy_url, installed_starters(*endpoint));
}

std::string unreachable_message(const std::string& proxy_url) {
    const auto endpoint = local_endpoint(proxy_url);
    std::string how = "ombrel-proxy";
    if (endpoint) {
        // An installed unit gives the systemctl command. Otherwise port 8787 needs no option,
        // while port 9000 gives ombrel-proxy --port 9000.
        if (installed_starters(*endpoint).start_user_service) {
            how = "systemctl --user start ombrel-proxy";
        } else if (endpoint->port != UNIT_PORT) {
            how = fmt::format("ombrel-proxy --port {}", endpoint->port);
        }
    }
    return fmt::format("Can't reach the local Ombrel proxy at {} — start it with: {}", proxy_url, how);
}

int Launcher::last_started_pid() const {
    // Blocks while a start attempt is under way, because ensure_running keeps this mutex until the
    // attempt is over.
    std::lock_guard lock(mutex_);
    return last_pid_;
}

}  // namespace ombrel::local_proxy
