/*
 * Carries one-word commands over a Unix stream socket, with both the client and the server side
 * here. send_command() connects, checks the peer's user, writes the name with a line end and maps
 * the reply to an Outcome. Server::start() claims the path and launches serve(), which polls the
 * listening socket beside the wake pipe and passes one client at a time to answer(). answer() runs
 * the handler before replying, so "ok" means that the command was carried out. stop() wakes and
 * joins that thread before it releases the socket.
 */
#include "ombrel/capture/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "ombrel/base/log.h"

namespace ombrel::control_socket {

namespace {

constexpr int IO_TIMEOUT_MS = 2000;
constexpr std::size_t MAX_REQUEST = 64;
constexpr int LIVE_SOCKET_RETRIES = 20;

bool make_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the zeroed buffer must keep one byte as
    // the terminator.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Reads up to a line end, the peer's end of stream, `limit` bytes or the time-out.
std::string read_line(int fd, std::size_t limit) {
    std::string text;
    char buf[64];
    // The limit is tested between reads of up to 64 bytes, so the text can end up somewhat longer
    // than `limit`.
    while (text.size() < limit && text.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The time-out applies to each wait, not to the whole line. On a time-out or an error the
        // caller gets whatever has arrived.
        if (::poll(&p, 1, IO_TIMEOUT_MS) <= 0) {
            break;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (auto end = text.find('\n'); end != std::string::npos) {
        text.resize(end);
    }
    return text;
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
        // process. A short send continues from `done`.
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Connects to `path`; -1 with errno set when nobody listens there.
int connect_to(const std::string& path) {
    sockaddr_un addr{};
    if (!make_address(path, addr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // close() may overwrite errno, so the reason for the failed connect is kept across it.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

const char* command_name(Command command) {
    switch (command) {
        case Command::press:
            return "press";
        case Command::release:
            return "release";
        case Command::toggle:
            return "toggle";
    }
    return "";
}

std::optional<Command> parse_name(std::string_view name) {
    for (Command c : {Command::press, Command::release, Command::toggle}) {
        if (name == command_name(c)) {
            return c;
        }
    }
    return std::nullopt;
}

std::string socket_path() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || *dir == '\0') {
        return {};
    }
    return std::string(dir) + "/ombrel.sock";
}

Outcome send_command(Command command, const std::string& path) {
    if (path.empty()) {
        return {1, "XDG_RUNTIME_DIR is not set: cannot reach the running Ombrel."};
    }
    int fd = connect_to(path);
    if (fd < 0) {
        return {1, NOT_RUNNING};
    }
    if (!same_user(fd)) {
        ::close(fd);
        return {1, "The control socket " + path + " belongs to another user: not sent."};
    }
    write_all(fd, std::string(command_name(command)) + "\n");
    std::string reply = read_line(fd, 512);
    ::close(fd);
    if (reply == "ok") {
        return {0, ""};
    }
    // rfind with position 0 is a prefix test, and substr(7) drops the 7 characters of "error: ".
    if (reply.rfind("error: ", 0) == 0) {
        return {1, "Ombrel did not " + std::string(command_name(command)) + ": " + reply.substr(7)};
    }
    // An empty reply lands here too, as when the server closes or stays silent past the time-out.
    return {1, "Ombrel did not answer the " + std::string(command_name(command)) + " command."};
}

Server::~Server() {
    stop();
}

bool Server::start(const std::string& path, Handler handler) {
    // A second start() first ends the earlier run, so the members are never replaced under a live
    // thread.
    stop();
    sockaddr_un addr{};
    if (!make_address(path, addr)) {
        log::error("Control socket path is unusable: '{}'", path);
        return false;
    }
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link is refused even when it points to a
    // socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            log::error("Control socket not started: {} exists and is not our socket", path);
            return false;
        }
        // The instance lock is ours, so a listener there is an instance on its way out (a
        // restart) or one with another data folder: give the first a moment to end.
        for (int attempt = 0;; ++attempt) {
            int probe = connect_to(path);
            if (probe < 0) {
                break;
            }
            ::close(probe);
            // Attempts run from 0 to 20, which makes 21 probes with 20 pauses of 100 ms, about two
            // seconds before giving up.
            if (attempt == LIVE_SOCKET_RETRIES) {
                log::error("Control socket not started: another Ombrel answers at {}", path);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Nobody listens: the file of an instance that ended without removing it.
        log::info("Removing the stale control socket {}", path);
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log::error("Control socket not started: {}", std::strerror(errno));
        return false;
    }
    // Mode 0600 before anyone may connect; the peer check below refuses other users anyway.
    if (::fchmod(fd, 0600) != 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        log::error("Control socket not started at {}: {}", path, std::strerror(errno));
        ::close(fd);
        return false;
    }
    // The pipe must exist before the thread starts, since serve() polls it from its first pass and
    // stop() relies on it.
    if (!wake_.open()) {
        log::error("Control socket not started: {}", std::strerror(errno));
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    // serve() and answer() read these members without a lock, so they are all set before the
    // thread is created.
    path_ = path;
    handler_ = std::move(handler);
    listen_fd_ = fd;
    thread_ = std::thread([this] { serve(); });
    log::info("Control socket listening at {}", path);
    return true;
}

void Server::stop() {
    // A joinable thread marks a successful start. Without one there is nothing to close, and the
    // socket file, which may belong to another instance, stays untouched.
    if (!thread_.joinable()) {
        return;
    }
    // The join comes before the close, because the thread could otherwise poll a descriptor number
    // that has been closed or reused.
    wake_.stop(thread_);
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
}

void Server::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            log::error("Control socket stopped: {}", std::strerror(errno));
            return;
        }
        // The wake pipe is checked first, so a stop takes effect even when a client is waiting.
        if (fds[1].revents != 0) {
            return;
        }
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept, for example when the client has already gone, is skipped and polling
        // goes on.
        if (client >= 0) {
            answer(client);
            ::close(client);
        }
    }
}

void Server::answer(int client) {
    // Read the request before any reply: closing with it unread resets the connection, and the
    // refused client would then never see why.
    std::string request = read_line(client, MAX_REQUEST);
    if (!same_user(client)) {
        log::warning("Control socket: refused a connection from another user");
        write_all(client, "error: refused\n");
        return;
    }
    auto command = parse_name(request);
    if (!command) {
        write_all(client, "error: unknown command\n");
        return;
    }
    // The handler runs on the serving thread, so later clients wait for it, and it must not call
    // stop(), which joins this same thread.
    std::string failure = handler_(*command);
    write_all(client, failure.empty() ? "ok\n" : "error: " + failure + "\n");
}

}  // namespace ombrel::control_socket
