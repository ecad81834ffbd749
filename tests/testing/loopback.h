#pragma once
// Loopback servers for tests of the HTTP clients: a cpp-httplib server on 127.0.0.1 with a
// free port, and a raw one that keeps each request exactly as it arrived (header order
// included) and answers with whatever the test scripts, or nothing at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <sodium.h>

namespace ombrel::testing {

// A cpp-httplib server: add handlers on `server` before start().
class LoopbackServer {
  public:
    httplib::Server server;

    ~LoopbackServer() { stop(); }

    void start() {
        // A kept-alive connection would hold stop() for the whole keep-alive time.
        server.set_keep_alive_timeout(1);
        port_ = server.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void stop() {
        if (thread_.joinable()) {
            server.stop();
            thread_.join();
        }
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int port_ = 0;
    std::thread thread_;
};

// One raw request as received: everything up to the blank line, then the body.
struct RawRequest {
    std::string head;  // request line and headers, CRLF-separated, without the blank line
    std::string body;

    // Header lines in the order sent ("Name: value"), request line excluded.
    std::vector<std::string> header_lines() const {
        std::vector<std::string> lines;
        std::size_t start = head.find("\r\n");
        while (start != std::string::npos) {
            start += 2;
            std::size_t end = head.find("\r\n", start);
            lines.push_back(head.substr(start, end == std::string::npos ? std::string::npos : end - start));
            start = end;
        }
        return lines;
    }
    // Names of the headers, in order.
    std::vector<std::string> header_names() const {
        std::vector<std::string> names;
        for (const auto& line : header_lines()) {
            names.push_back(line.substr(0, line.find(':')));
        }
        return names;
    }
    std::string header(const std::string& name) const {
        for (const auto& line : header_lines()) {
            std::size_t colon = line.find(':');
            if (strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
                std::size_t v = line.find_first_not_of(' ', colon + 1);
                return v == std::string::npos ? "" : line.substr(v);
            }
        }
        return "";
    }
    bool has_header(const std::string& name) const {
        for (const auto& n : header_names()) {
            if (strcasecmp(n.c_str(), name.c_str()) == 0) {
                return true;
            }
        }
        return false;
    }
};

// A server on raw sockets. `reply` returns the whole reply bytes for a request; an empty
// string keeps the connection silent until the server stops or `silence_ms` passes.
class RawServer {
  public:
    std::function<std::string(const RawRequest&)> reply = [](const RawRequest&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    };
    int silence_ms = 10000;

    RawServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~RawServer() { stop(); }

    void start() {
        thread_ = std::thread([this] { accept_loop(); });
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (auto& t : workers_) {
            t.join();
        }
        workers_.clear();
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    std::vector<RawRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_.load(); }

  private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            ++connections_;
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    // Reads until `pred` holds on the buffer; false on close, error or stop.
    bool read_more(int fd, std::string& buffer) {
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, 20);
            if (r == 0) {
                continue;
            }
            if (r < 0) {
                return false;
            }
            char chunk[65536];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    }
    void serve(int fd) {
        std::string buffer;
        while (!stopping_) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!read_more(fd, buffer)) {
                    ::close(fd);
                    return;
                }
            }
            RawRequest req;
            req.head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            std::size_t length = 0;
            std::string cl = req.header("Content-Length");
            if (!cl.empty()) {
                length = std::stoul(cl);
            }
            while (buffer.size() < length) {
                if (!read_more(fd, buffer)) {
                    ::close(fd);
                    return;
                }
            }
            req.body = buffer.substr(0, length);
            buffer.erase(0, length);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
            }
            std::string out = reply(req);
            if (out.empty()) {
                auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(silence_ms);
                while (!stopping_ && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                ::close(fd);
                return;
            }
            std::size_t sent = 0;
            while (sent < out.size()) {
                ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                sent += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
    mutable std::mutex mutex_;
    std::vector<RawRequest> requests_;
};

// A port the kernel picked as free on 127.0.0.1, released again for a child process to bind; -1
// when none could be had. Another process may take it meanwhile, as with any such probe.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// An address on which nothing listens (a port that was just free): connections are refused.
inline std::string refused_url() {
    RawServer probe;
    return "http://127.0.0.1:" + std::to_string(probe.port());
}

// The bytes of standard (padded) Base64, as the proxy headers carry them; "<invalid>" if not.
inline std::string unbase64(const std::string& b64) {
    std::string out(b64.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.c_str(), b64.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return "<invalid>";
    }
    out.resize(len);
    return out;
}

// A JSON reply of a raw server.
inline std::string raw_reply(int status, const std::string& body, const std::string& reason = "X",
                             const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "\r\n" + body;
}

}  // namespace ombrel::testing
