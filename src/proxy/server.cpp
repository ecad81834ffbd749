#include "proxy/server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "ombrel/base/log.h"
#include "proxy/landing_page.h"

namespace ombrel::proxy {

namespace {

Headers lower_headers(const httplib::Request& req) {
    Headers out;
    for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        for (auto& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        out[lower] = value;
    }
    return out;
}

void send(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    res.set_content(reply.body.dump(), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send(res, Reply{status, Json{{"message", message}}});
}

// A file name that cannot leave the download folder: one path component, no dot start.
bool is_plain_file_name(const std::string& name) {
    if (name.empty() || name.size() > 255 || name[0] == '.') {
        return false;
    }
    for (unsigned char c : name) {
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

// Body bytes read for the request this worker thread serves, for the access log (the library
// leaves the body empty when a handler reads it itself).
thread_local std::size_t t_bytes_in = 0;

// Multipart framing and the small form fields add a little to the audio itself.
constexpr std::size_t kFramingAllowance = 64 * 1024;

// Far above what the client sends (a dozen headers, a Base64 prompt of a few kilobytes).
constexpr std::size_t kMaxHeaderCount = 100;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Counts body bytes as they arrive and says when more than the limit came.
class BodyCounter {
  public:
    explicit BodyCounter(std::size_t limit) : limit_(limit) {}
    // False once the body went past the limit: the receiver then stops the read.
    bool add(std::size_t size) {
        total_ += size;
        t_bytes_in += size;
        return total_ <= limit_;
    }
    bool too_large() const { return total_ > limit_; }

  private:
    std::size_t limit_;
    std::size_t total_ = 0;
};

}  // namespace

struct Server::Impl {
    std::shared_ptr<Service> service;
    std::unique_ptr<httplib::Server> server;
    bool tls = false;
    int listen_fd = -1;

    // The library listens with a backlog of 5, which drops connections under a burst of
    // dictations; listening again on the bound socket raises it.
    void widen_backlog() const {
        if (listen_fd >= 0) {
            ::listen(listen_fd, SOMAXCONN);
        }
    }
};

Server::Server(std::shared_ptr<Service> service) : impl_(std::make_unique<Impl>()) {
    impl_->service = std::move(service);
    const Options& o = impl_->service->options();
    if (!o.tls_cert_file.empty()) {
        auto tls = std::make_unique<httplib::SSLServer>(o.tls_cert_file.c_str(), o.tls_key_file.c_str());
        if (!tls->is_valid()) {
            throw std::runtime_error("Cannot load the TLS certificate or key");
        }
        impl_->server = std::move(tls);
        impl_->tls = true;
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    auto& http = *impl_->server;
    const int threads = o.threads;
    http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    http.set_payload_max_length(o.max_upload_bytes + kFramingAllowance);
    http.set_read_timeout(30, 0);
    http.set_write_timeout(30, 0);
    http.set_keep_alive_max_count(1000);
    http.set_tcp_nodelay(true);
    // SO_REUSEADDR for quick restarts, but not the library's SO_REUSEPORT, which would let a
    // second proxy bind the same port and silently take half of the requests.
    Impl* impl = impl_.get();
    http.set_socket_options([impl](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        impl->listen_fd = sock;
    });

    // Both bodies are read through a counting receiver: a chunked body announces no length, so
    // the library cannot refuse it in advance and would otherwise collect it whole.
    Service* svc = impl_->service.get();
    const std::size_t max_upload = o.max_upload_bytes;
    http.Post("/v1/transcribe", [svc, max_upload](const httplib::Request& req, httplib::Response& res,
                                                  const httplib::ContentReader& read) {
        BodyCounter counter(max_upload + kFramingAllowance);
        std::optional<Audio> audio;
        bool in_audio = false;
        bool read_ok = false;
        if (req.is_multipart_form_data()) {
            read_ok = read(
                [&](const httplib::MultipartFormData& part) {
                    in_audio = part.name == "audio" && !audio;
                    if (in_audio) {
                        audio = Audio{"", part.filename, part.content_type};
                    }
                    return true;
                },
                [&](const char* data, std::size_t size) {
                    if (!counter.add(size)) {
                        return false;
                    }
                    if (in_audio) {
                        audio->bytes.append(data, size);
                    }
                    return true;
                });
        } else {
            read_ok = read([&](const char*, std::size_t size) { return counter.add(size); });
        }
        if (counter.too_large() || (audio && audio->bytes.size() > max_upload)) {
            send_error(res, 413, "The recording is too large.");
            return;
        }
        if (!read_ok || !audio) {
            send_error(res, 400, "Send the recording as the multipart part 'audio'.");
            return;
        }
        send(res, svc->transcribe(lower_headers(req), *audio, req.remote_addr));
    });
    http.Post("/v1/replay", [svc, max_upload](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& read) {
        BodyCounter counter(max_upload + kFramingAllowance);
        std::string body;
        const bool read_ok = read([&](const char* data, std::size_t size) {
            if (!counter.add(size)) {
                return false;
            }
            body.append(data, size);
            return true;
        });
        if (counter.too_large()) {
            send_error(res, 413, "The request is too large.");
            return;
        }
        if (!read_ok) {
            send_error(res, 400, "Bad request.");
            return;
        }
        send(res, svc->replay(lower_headers(req), body, req.remote_addr));
    });
    http.Get("/v1/banner", [svc](const httplib::Request&, httplib::Response& res) { send(res, svc->banner()); });
    http.Get("/health", [svc](const httplib::Request&, httplib::Response& res) { send(res, svc->health()); });
    http.Get("/",
             [latest = o.latest_client_version, dir = o.download_dir](const httplib::Request&, httplib::Response& res) {
                 res.set_content(landing_page(latest, dir), "text/html; charset=utf-8");
             });
    const std::string download_dir = o.download_dir;
    http.Get(R"(/download/([^/]+))", [download_dir](const httplib::Request& req, httplib::Response& res) {
        namespace fs = std::filesystem;
        const std::string name = req.matches[1];
        std::error_code ec;
        if (download_dir.empty() || !is_plain_file_name(name)) {
            send_error(res, 404, "No such file.");
            return;
        }
        const fs::path root = fs::canonical(download_dir, ec);
        const fs::path file = root / name;
        if (ec || fs::is_symlink(file, ec) || !fs::is_regular_file(file, ec) || file.parent_path() != root) {
            send_error(res, 404, "No such file.");
            return;
        }
        auto size = fs::file_size(file, ec);
        if (ec) {
            send_error(res, 404, "No such file.");
            return;
        }
        auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
        res.set_content_provider(size, "application/octet-stream",
                                 [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     std::vector<char> buf(std::min<std::size_t>(length, 65536));
                                     in->seekg(static_cast<std::streamoff>(offset));
                                     in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                     auto got = in->gcount();
                                     if (got <= 0) {
                                         return false;
                                     }
                                     sink.write(buf.data(), static_cast<std::size_t>(got));
                                     return true;
                                 });
    });

    // Every answer is JSON, also the ones the server library makes itself (404, 413, ...).
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            std::string reason = res.status == 404   ? "Not found."
                                 : res.status == 413 ? "The recording is too large."
                                 : res.status == 400 ? "Bad request."
                                                     : "Request failed.";
            res.set_content(Json{{"message", reason}}.dump(), "application/json");
        }
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send_error(res, 500, "Internal error.");
    });
    // The counters start at zero for each request on its worker thread; the logger runs on that
    // thread after the answer went out.
    // The library bounds each header line but not their number; what it has collected is
    // refused here before a handler copies it again.
    http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        t_bytes_in = 0;
        std::size_t header_bytes = 0;
        for (const auto& [name, value] : req.headers) {
            header_bytes += name.size() + value.size();
        }
        if (req.headers.size() > kMaxHeaderCount || header_bytes > kMaxHeaderBytes) {
            send_error(res, 431, "The request headers are too large.");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        log::info("{} {} {} ({} bytes in, {} bytes out)", req.method, req.path, res.status,
                  req.body.size() + t_bytes_in, res.body.size());
        t_bytes_in = 0;
    });
}

Server::~Server() {
    stop();
}

bool Server::bind() {
    const Options& o = impl_->service->options();
    if (!impl_->server->bind_to_port(o.host, o.port)) {
        return false;
    }
    impl_->widen_backlog();
    if (!impl_->tls && !is_loopback_host(o.host)) {
        log::warning(
            "Listening on {}:{} without TLS: API keys and recordings cross the network in clear. Give "
            "--tls-cert and --tls-key, put a TLS reverse proxy in front, or listen on 127.0.0.1.",
            o.host, o.port);
    }
    return true;
}

int Server::bind_any_port() {
    int port = impl_->server->bind_to_any_port(impl_->service->options().host);
    impl_->widen_backlog();
    return port;
}

bool Server::serve() {
    return impl_->server->listen_after_bind();
}

void Server::stop() {
    impl_->server->stop();
}

bool Server::uses_tls() const {
    return impl_->tls;
}

bool Server::is_running() const {
    return impl_->server->is_running();
}

}  // namespace ombrel::proxy
