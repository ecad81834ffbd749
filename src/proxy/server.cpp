#include "proxy/server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ombrel/base/host.h"
#include "ombrel/base/log.h"
#include "proxy/landing_page.h"
#include "proxy/metrics.h"
#include "proxy/multipart.h"

namespace ombrel::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Multipart framing and the small form fields add a little to the audio itself.
constexpr std::size_t kFramingAllowance = 64 * 1024;

// Far above what the client sends (a dozen headers, a Base64 prompt of a few kilobytes).
constexpr std::size_t kMaxHeaderCount = 100;
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

// An answer that does not wait on a slow reader for ever.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// After an error answer the rest of what the client sends is read and dropped for a moment, so
// that closing does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;

// Calls waiting for a worker beyond this many per worker get 503 instead of a place in line.
constexpr std::size_t kQueuedPerWorker = 64;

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

// The request target without its query.
std::string path_of(std::string_view target) {
    return std::string(target.substr(0, target.find('?')));
}

const char* too_large_message(const std::string& path) {
    return path == "/v1/transcribe" ? "The recording is too large." : "The request is too large.";
}

Headers lower_headers(const bhttp::fields& fields) {
    Headers out;
    for (const auto& field : fields) {
        std::string lower(field.name_string());
        for (auto& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        out[lower] = std::string(field.value());
    }
    return out;
}

using StringResponse = bhttp::response<bhttp::string_body>;
using FileResponse = bhttp::response<bhttp::file_body>;

}  // namespace

struct Server::Impl {
    std::shared_ptr<Service> service;
    bool tls = false;
    std::optional<asio::ssl::context> tls_context;

    // Connections per client address; touched from every event thread.
    std::mutex addresses_mutex;
    std::unordered_map<std::string, int> connections_by_address;

    asio::io_context io;
    std::optional<tcp::acceptor> acceptor;
    // The blocking upstream calls run here, off the event threads.
    asio::thread_pool workers;
    std::size_t max_queued = 0;
    std::atomic<std::size_t> queued{0};
    std::atomic<bool> running{false};
    std::atomic<bool> draining{false};

    explicit Impl(std::shared_ptr<Service> s)
        : service(std::move(s)), workers(static_cast<std::size_t>(service->options().threads)) {
        max_queued = static_cast<std::size_t>(service->options().threads) * kQueuedPerWorker;
    }

    bool take_address_slot(const std::string& address) {
        const int cap =
            is_trusted_proxy(service->options(), address) ? 0 : service->options().max_connections_per_address;
        std::lock_guard lock(addresses_mutex);
        int& open = connections_by_address[address];
        if (cap > 0 && open >= cap) {
            if (open == 0) {
                connections_by_address.erase(address);
            }
            return false;
        }
        ++open;
        return true;
    }
    void release_address_slot(const std::string& address) {
        std::lock_guard lock(addresses_mutex);
        auto it = connections_by_address.find(address);
        if (it != connections_by_address.end() && --it->second <= 0) {
            connections_by_address.erase(it);
        }
    }

    void accept();
    bool open_acceptor(const std::string& host, int port);
};

namespace {

// The completion of one read or write of some bytes, whichever composed operation waits on it.
// Beast's reads and writes are heavy templates; instantiated over this one handler type and the
// one stream type below, they are compiled once for plain and TLS connections alike.
class IoHandler {
  public:
    template <class Handler>
    explicit IoHandler(Handler&& handler) : call_(new Holder<std::decay_t<Handler>>(std::forward<Handler>(handler))) {}

    void operator()(error_code ec, std::size_t n) { call_.release()->invoke(ec, n); }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void invoke(error_code ec, std::size_t n) = 0;
    };
    template <class Handler>
    struct Holder final : Base {
        explicit Holder(Handler h) : handler(std::move(h)) {}
        void invoke(error_code ec, std::size_t n) override {
            // Freed before the upcall, which may start the next operation.
            Handler h(std::move(handler));
            delete this;
            h(ec, n);
        }
        Handler handler;
    };
    std::unique_ptr<Base> call_;
};

// A write hands the stream at most this many buffers at once; the composed write calls again
// for the rest.
constexpr std::size_t kMaxWriteBuffers = 16;

struct WriteBuffers {
    std::array<asio::const_buffer, kMaxWriteBuffers> buffers;
    std::size_t count = 0;
    const asio::const_buffer* begin() const { return buffers.data(); }
    const asio::const_buffer* end() const { return buffers.data() + count; }
};

// A connection's byte stream, plain TCP or TLS over TCP, as the one stream type the sessions read
// and write.
class Transport {
  public:
    using executor_type = beast::tcp_stream::executor_type;

    virtual ~Transport() = default;
    executor_type get_executor() { return tcp().get_executor(); }
    virtual beast::tcp_stream& tcp() = 0;
    virtual bool is_tls() const = 0;
    // Whatever must happen before the first request: the TLS handshake, or nothing.
    virtual void open(IoHandler done) = 0;
    // Ends the sending side: TLS says close_notify and waits for the answer; TCP half-closes.
    virtual void end_sending(IoHandler done) = 0;

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        // One buffer is enough for a read of some bytes: the first one that can take any.
        asio::mutable_buffer into;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            into = *it;
            if (into.size() > 0) {
                break;
            }
        }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) { read_some(b, IoHandler(std::move(handler))); }, token, into);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        WriteBuffers out;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && out.count < kMaxWriteBuffers; ++it) {
            asio::const_buffer b = *it;
            if (b.size() > 0) {
                out.buffers[out.count++] = b;
            }
        }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const WriteBuffers& b) { write_some(b, IoHandler(std::move(handler))); }, token, out);
    }

  protected:
    virtual void read_some(asio::mutable_buffer buffer, IoHandler done) = 0;
    virtual void write_some(const WriteBuffers& buffers, IoHandler done) = 0;
};

class TcpTransport final : public Transport {
  public:
    explicit TcpTransport(tcp::socket socket) : stream_(std::move(socket)) {}
    beast::tcp_stream& tcp() override { return stream_; }
    bool is_tls() const override { return false; }
    void open(IoHandler done) override { done({}, 0); }
    void end_sending(IoHandler done) override {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        done({}, 0);
    }

  private:
    void read_some(asio::mutable_buffer buffer, IoHandler done) override {
        stream_.async_read_some(buffer, std::move(done));
    }
    void write_some(const WriteBuffers& buffers, IoHandler done) override {
        stream_.async_write_some(buffers, std::move(done));
    }
    beast::tcp_stream stream_;
};

class TlsTransport final : public Transport {
  public:
    TlsTransport(tcp::socket socket, asio::ssl::context& context) : stream_(std::move(socket), context) {}
    beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream_); }
    bool is_tls() const override { return true; }
    void open(IoHandler done) override {
        stream_.async_handshake(asio::ssl::stream_base::server,
                                [done = std::move(done)](error_code ec) mutable { done(ec, 0); });
    }
    void end_sending(IoHandler done) override {
        stream_.async_shutdown([done = std::move(done)](error_code ec) mutable { done(ec, 0); });
    }

  private:
    void read_some(asio::mutable_buffer buffer, IoHandler done) override {
        stream_.async_read_some(buffer, std::move(done));
    }
    void write_some(const WriteBuffers& buffers, IoHandler done) override {
        stream_.async_write_some(buffers, std::move(done));
    }
    beast::ssl_stream<beast::tcp_stream> stream_;
};

// One client connection: reads requests under whole-phase deadlines, hands the calls that wait
// on upstream services to the worker pool and writes the answers.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Server::Impl& impl, std::unique_ptr<Transport> stream, std::string address)
        : impl_(impl), stream_(std::move(stream)), address_(std::move(address)) {}
    ~Session() {
        end_request();
        impl_.release_address_slot(address_);
    }

    void start() {
        if (!stream_->is_tls()) {
            read_head();
            return;
        }
        lowest().expires_after(std::chrono::seconds(options().head_timeout_s));
        stream_->open(IoHandler([self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) {
                self->close();
                return;
            }
            self->read_head();
        }));
    }

  private:
    const Options& options() const { return impl_.service->options(); }
    beast::tcp_stream& lowest() { return stream_->tcp(); }

    void read_head() {
        bytes_in_ = 0;
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(options().max_upload_bytes + kFramingAllowance);
        lowest().expires_after(std::chrono::seconds(options().head_timeout_s));
        bhttp::async_read_header(*stream_, buffer_, *parser_,
                                 [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(error_code ec) {
        lowest().expires_never();
        path_ = path_of(parser_->get().target());
        if (ec == bhttp::error::header_limit) {
            return fail(431, "The request headers are too large.");
        }
        if (ec == bhttp::error::body_limit) {
            return fail(413, too_large_message(path_));
        }
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == asio::ssl::error::stream_truncated) {
            return close();
        }
        if (ec) {
            return fail(400, "Bad request.");
        }
        const auto& req = parser_->get();
        begin_request();
        if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > kMaxHeaderCount) {
            return fail(431, "The request headers are too large.");
        }
        if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
            // An empty string body serializes as the bare status line, and shares the write below.
            auto cont = std::make_shared<StringResponse>(bhttp::status::continue_, req.version());
            lowest().expires_after(kWriteTimeout);
            bhttp::async_write(*stream_, *cont, [self = shared_from_this(), cont](error_code wec, std::size_t) {
                if (wec) {
                    self->close();
                    return;
                }
                self->read_body();
            });
            return;
        }
        read_body();
    }

    void read_body() {
        if (parser_->is_done()) {
            return on_body({});
        }
        // One deadline for the whole body, however it trickles in.
        lowest().expires_after(std::chrono::seconds(options().body_timeout_s));
        bhttp::async_read(*stream_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(error_code ec) {
        lowest().expires_never();
        bytes_in_ = parser_->get().body().size();
        if (ec == bhttp::error::body_limit) {
            return fail(413, too_large_message(path_));
        }
        if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
            return close();
        }
        if (ec) {
            return fail(400, "Bad request.");
        }
        route();
    }

    void route() {
        const auto& req = parser_->get();
        const bool get = req.method() == bhttp::verb::get;
        const bool post = req.method() == bhttp::verb::post;
        Service& svc = *impl_.service;
        if (get && path_ == "/health") {
            return answer(svc.health());
        }
        if (get && path_ == "/") {
            return answer_text(landing_page(options().latest_client_version, options().download_dir),
                               "text/html; charset=utf-8");
        }
        if (get && path_ == "/ready") {
            return impl_.draining ? answer(Reply{503, Json{{"status", "draining"}}})
                                  : answer(Reply{200, Json{{"status", "ready"}}});
        }
        if (get && path_ == "/metrics") {
            return answer_text(svc.metrics().render(), "text/plain; version=0.0.4");
        }
        if (get && path_ == "/v1/banner") {
            return answer(svc.banner());
        }
        if (get && path_.starts_with("/download/")) {
            return download(path_.substr(std::string_view("/download/").size()));
        }
        if (post && (path_ == "/v1/transcribe" || path_ == "/v1/replay")) {
            return call_upstream();
        }
        answer(Reply{404, Json{{"message", "Not found."}}});
    }

    // Reads the upload, then waits for a worker; the event thread moves on meanwhile.
    void call_upstream() {
        auto& req = parser_->get();
        const std::size_t max_upload = options().max_upload_bytes;
        std::optional<Audio> audio;
        if (path_ == "/v1/transcribe") {
            auto parts =
                parse_multipart(req.body(), multipart_boundary(std::string_view(req[bhttp::field::content_type])));
            if (parts) {
                for (const auto& part : *parts) {
                    if (part.name == "audio") {
                        if (part.data.size() > max_upload) {
                            return fail(413, "The recording is too large.");
                        }
                        audio = Audio{std::string(part.data), part.filename, part.content_type};
                        break;
                    }
                }
            }
            if (!audio) {
                return answer(Reply{400, Json{{"message", "Send the recording as the multipart part 'audio'."}}});
            }
        }
        if (impl_.queued.fetch_add(1) >= impl_.max_queued) {
            impl_.queued.fetch_sub(1);
            return answer(Reply{503, Json{{"message", "The server is busy; try again shortly."}}});
        }
        // The upload is no longer needed once the audio part is copied out of it.
        std::string body;
        body.swap(req.body());
        if (audio) {
            body.clear();
            body.shrink_to_fit();
        }
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto job = [self = shared_from_this(), headers = lower_headers(req), audio = std::move(audio),
                    body = std::move(body), cancel]() mutable {
            Server::Impl& impl = self->impl_;
            impl.queued.fetch_sub(1);
            Reply reply;
            try {
                reply = audio ? impl.service->transcribe(headers, *audio, self->address_, cancel.get())
                              : impl.service->replay(headers, body, self->address_, cancel.get());
            } catch (const std::exception& e) {
                log::error("Request failed: {}", e.what());
                reply = Reply{500, Json{{"message", "Internal error."}}};
            }
            asio::post(self->stream_->get_executor(), [self, reply = std::move(reply)]() mutable {
                error_code ignored;
                self->lowest().socket().cancel(ignored);
                self->answer(std::move(reply));
            });
        };
        watch_for_hangup(cancel);
        asio::post(impl_.workers, std::move(job));
    }

    // While the upstream calls run, a client that closes its end cancels them: nobody would
    // read the answer, and the calls are billed.
    void watch_for_hangup(std::shared_ptr<std::atomic<bool>> cancel) {
        if (stream_->is_tls()) {
            // A TLS client says goodbye with a close_notify record, which is data to the socket, so
            // the watch reads through the TLS layer, into the buffer the next request is parsed from.
            watching_ = true;
            stream_->async_read_some(buffer_.prepare(4096),
                                     [self = shared_from_this(), cancel](error_code ec, std::size_t n) {
                                         self->watching_ = false;
                                         self->buffer_.commit(n);
                                         if (ec && ec != asio::error::operation_aborted) {
                                             cancel->store(true);
                                         }
                                         if (self->resume_after_watch_) {
                                             self->resume_after_watch_ = false;
                                             self->read_head();
                                         }
                                     });
            return;
        }
        lowest().socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), cancel](error_code ec) {
            if (ec) {
                return;
            }
            char c;
            const ssize_t n = ::recv(self->lowest().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                cancel->store(true);
            } else if (n < 0) {
                self->watch_for_hangup(cancel);
            }
            // Data: the next request of a pipelining client, left for the next read.
        });
    }

    void download(const std::string& name) {
        namespace fs = std::filesystem;
        const std::string& dir = options().download_dir;
        auto not_found = [this] { answer(Reply{404, Json{{"message", "No such file."}}}); };
        std::error_code ec;
        if (dir.empty() || !is_plain_file_name(name)) {
            return not_found();
        }
        const fs::path root = fs::canonical(dir, ec);
        const fs::path file = root / name;
        if (ec || fs::is_symlink(file, ec) || !fs::is_regular_file(file, ec) || file.parent_path() != root) {
            return not_found();
        }
        beast::error_code open_ec;
        bhttp::file_body::value_type body;
        body.open(file.c_str(), beast::file_mode::scan, open_ec);
        if (open_ec) {
            return not_found();
        }
        auto res = std::make_shared<FileResponse>(bhttp::status::ok, parser_->get().version());
        res->set(bhttp::field::content_type, "application/octet-stream");
        res->body() = std::move(body);
        res->keep_alive(parser_->get().keep_alive());
        res->prepare_payload();
        const std::size_t size = res->body().size();
        write(res, 200, size, !res->keep_alive());
    }

    void answer(Reply reply, bool close_after = false) {
        answer_text(reply.body.dump(), "application/json", reply.status, close_after);
    }

    void answer_text(std::string body, const char* type, int status = 200, bool close_after = false) {
        const unsigned version = parser_ ? parser_->get().version() : 11;
        auto res = std::make_shared<StringResponse>(static_cast<bhttp::status>(status), version);
        res->set(bhttp::field::content_type, type);
        res->body() = std::move(body);
        // While draining, kept connections end after their answer.
        const bool keep =
            !close_after && !impl_.draining && parser_ && parser_->is_header_done() && parser_->get().keep_alive();
        res->keep_alive(keep);
        res->prepare_payload();
        write(res, status, res->body().size(), !keep);
    }

    // A request counts as in flight from its head until its answer is out or the connection ends.
    void begin_request() {
        if (!in_flight_) {
            in_flight_ = true;
            ++impl_.service->metrics().in_flight;
        }
    }
    void end_request() {
        if (in_flight_) {
            in_flight_ = false;
            --impl_.service->metrics().in_flight;
        }
    }

    // An answer after which the connection cannot carry another request.
    void fail(int status, const std::string& message) { answer(Reply{status, Json{{"message", message}}}, true); }

    template <class Response>
    void write(std::shared_ptr<Response> res, int status, std::size_t bytes_out, bool close_after) {
        lowest().expires_after(kWriteTimeout);
        bhttp::async_write(
            *stream_, *res,
            [self = shared_from_this(), res, status, bytes_out, close_after](error_code ec, std::size_t) {
                self->lowest().expires_never();
                self->log_request(status, bytes_out);
                self->end_request();
                if (ec) {
                    self->close();
                } else if (close_after) {
                    self->linger();
                } else if (self->watching_) {
                    // The hang-up watch still reads; the next request waits for it to end.
                    self->resume_after_watch_ = true;
                } else {
                    self->read_head();
                }
            });
    }

    void log_request(int status, std::size_t bytes_out) const {
        std::string method = parser_ ? std::string(parser_->get().method_string()) : std::string();
        impl_.service->metrics().count_request(route_label(path_), status);
        log::info("{} {} {} ({} bytes in, {} bytes out)", method.empty() ? "-" : method, path_.empty() ? "-" : path_,
                  status, bytes_in_, bytes_out);
    }

    // Says goodbye without a reset: ends the sending side, then drops what still arrives.
    void linger() {
        if (!stream_->is_tls()) {
            stream_->end_sending(IoHandler([self = shared_from_this()](error_code, std::size_t) {
                self->linger_deadline_ = std::chrono::steady_clock::now() + kLingerTime;
                self->drain();
            }));
        } else {
            lowest().expires_after(kLingerTime);
            stream_->end_sending(IoHandler([self = shared_from_this()](error_code, std::size_t) { self->close(); }));
        }
    }

    void drain() {
        if (lingered_ >= kLingerBytes || std::chrono::steady_clock::now() >= linger_deadline_) {
            return close();
        }
        lowest().expires_at(linger_deadline_);
        if (!scratch_) {
            scratch_ = std::make_unique<std::array<char, 16384>>();
        }
        lowest().async_read_some(asio::buffer(*scratch_),
                                 IoHandler([self = shared_from_this()](error_code ec, std::size_t n) {
                                     self->lingered_ += n;
                                     if (ec) {
                                         self->close();
                                     } else {
                                         self->drain();
                                     }
                                 }));
    }

    void close() {
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    Server::Impl& impl_;
    std::unique_ptr<Transport> stream_;
    std::string address_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::string path_;
    std::size_t bytes_in_ = 0;  // body bytes of the current request, for the access log
    bool in_flight_ = false;
    bool watching_ = false;            // a hang-up watch reads from the TLS stream
    bool resume_after_watch_ = false;  // the answer is out; read the next request after the watch
    std::chrono::steady_clock::time_point linger_deadline_;
    std::size_t lingered_ = 0;
    std::unique_ptr<std::array<char, 16384>> scratch_;
};

}  // namespace

void Server::Impl::accept() {
    acceptor->async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
            return;
        }
        if (ec) {
            // Out of descriptors, most likely: wait for connections to end instead of spinning.
            log::warning("Cannot accept a connection: {}", ec.message());
            auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
            timer->async_wait([this, timer](error_code) { accept(); });
            return;
        }
        error_code addr_ec;
        const auto endpoint = socket.remote_endpoint(addr_ec);
        std::string address = addr_ec ? std::string() : endpoint.address().to_string();
        if (addr_ec || !take_address_slot(address)) {
            error_code ignored;
            socket.close(ignored);
        } else {
            socket.set_option(tcp::no_delay(true), addr_ec);
            std::unique_ptr<Transport> stream;
            if (tls) {
                stream = std::make_unique<TlsTransport>(std::move(socket), *tls_context);
            } else {
                stream = std::make_unique<TcpTransport>(std::move(socket));
            }
            std::make_shared<Session>(*this, std::move(stream), address)->start();
        }
        accept();
    });
}

bool Server::Impl::open_acceptor(const std::string& host, int port) {
    error_code ec;
    auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) {
        return false;
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    tcp::acceptor a(io);
    a.open(endpoint.protocol(), ec);
    // SO_REUSEADDR for quick restarts, but never SO_REUSEPORT, which would let a second proxy
    // bind the same port and silently take half of the requests.
    if (!ec) {
        a.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        a.bind(endpoint, ec);
    }
    if (!ec) {
        a.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return false;
    }
    acceptor.emplace(std::move(a));
    return true;
}

Server::Server(std::shared_ptr<Service> service) : impl_(std::make_unique<Impl>(std::move(service))) {
    const Options& o = impl_->service->options();
    if (!o.tls_cert_file.empty()) {
        try {
            asio::ssl::context ctx(asio::ssl::context::tls_server);
            ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
            ctx.use_certificate_chain_file(o.tls_cert_file);
            ctx.use_private_key_file(o.tls_key_file, asio::ssl::context::pem);
            if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
                throw std::runtime_error("key mismatch");
            }
            impl_->tls_context.emplace(std::move(ctx));
        } catch (const std::exception&) {
            throw std::runtime_error("Cannot load the TLS certificate or key");
        }
        impl_->tls = true;
    }
}

Server::~Server() {
    stop();
    // Calls not yet started are dropped; the running ones end within their upstream deadline.
    impl_->workers.stop();
    impl_->workers.join();
}

bool Server::bind() {
    const Options& o = impl_->service->options();
    if (!impl_->open_acceptor(o.host, o.port)) {
        return false;
    }
    if (!impl_->tls && !net::is_loopback_host(o.host)) {
        log::warning(
            "Listening on {}:{} without TLS: API keys and recordings cross the network in clear. Give "
            "--tls-cert and --tls-key, put a TLS reverse proxy in front, or listen on 127.0.0.1.",
            o.host, o.port);
    }
    return true;
}

int Server::bind_any_port() {
    if (!impl_->open_acceptor(impl_->service->options().host, 0)) {
        return -1;
    }
    return impl_->acceptor->local_endpoint().port();
}

bool Server::serve() {
    if (!impl_->acceptor) {
        return false;
    }
    impl_->accept();
    // A few event threads carry every connection; parsing is cheap next to the upstream calls.
    const unsigned extra = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u) - 1;
    std::vector<std::thread> threads;
    impl_->running = true;
    for (unsigned i = 0; i < extra; ++i) {
        threads.emplace_back([this] { impl_->io.run(); });
    }
    impl_->io.run();
    for (auto& t : threads) {
        t.join();
    }
    impl_->running = false;
    return true;
}

void Server::drain(std::chrono::seconds grace, std::chrono::seconds limit) {
    impl_->draining = true;
    log::info("Draining: /ready fails from now on");
    std::this_thread::sleep_for(grace);
    asio::post(impl_->io, [impl = impl_.get()] {
        if (impl->acceptor) {
            error_code ignored;
            impl->acceptor->close(ignored);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto& in_flight = impl_->service->metrics().in_flight;
    while (in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (in_flight.load() > 0) {
        log::warning("Stopping with {} requests still in flight", in_flight.load());
    }
    stop();
}

void Server::stop() {
    impl_->io.stop();
}

bool Server::uses_tls() const {
    return impl_->tls;
}

bool Server::is_running() const {
    return impl_->running;
}

}  // namespace ombrel::proxy
