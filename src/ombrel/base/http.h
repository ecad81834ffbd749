#pragma once
// The one HTTP layer of the program, on libcurl. Each module that talks to a service keeps one
// `http::Client` for the life of the process; the client keeps connections, TLS sessions, DNS
// answers and (unless switched off) cookies between calls, so a dictation after the first one
// skips the handshake.
//
// Thread-safety: one Client serves any number of concurrent `send` calls (each call runs on its
// own curl easy handle; what the calls share sits behind the client's locks).
//
// Safety: TLS peer and host verification are always on and cannot be switched off; only http
// and https are spoken, also across redirects (which are off unless a request asks for them).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/base/json.h"

namespace ombrel::http {

struct Header {
    std::string name;
    std::string value;
};
// Sent in this order, after the few headers curl writes itself (Host, User-Agent, Accept ...).
using Headers = std::vector<Header>;

// One part of a multipart/form-data body.
struct Part {
    std::string name;          // form field name
    std::string data;          // the bytes
    std::string filename;      // empty: a plain field, no file name
    std::string content_type;  // empty: none given
};

// Called with the bytes received so far and the announced total (nothing when unknown).
// Returning false cancels the transfer. Runs on the calling thread, at least once a second.
using ProgressFn = std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)>;
// Receives the reply body piece by piece instead of collecting it. Returning false cancels.
using SinkFn = std::function<bool(std::string_view chunk)>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;         // sent as is when `parts` is empty and the method carries a body
    std::vector<Part> parts;  // non-empty: a multipart/form-data body (the method must be POST)

    // Time to set up the connection (name lookup, TCP and TLS), in seconds.
    double connect_timeout_s = 30.0;
    // Longest silence once connected: the transfer fails with ReadTimeout once no byte has moved
    // either way for this long (checked about once a second). It bounds each wait for reply
    // data, not the whole exchange, so a long upload or a reply that keeps arriving is never
    // cut off.
    double read_timeout_s = 30.0;
    // Bound on the whole exchange, connection included, however steadily data moves; 0 for
    // none. Running out fails like the read time-out (ConnectError before the connection).
    double total_timeout_s = 0.0;

    bool follow_redirects = false;
    // Limit for a collected body (ignored with a sink); larger replies fail with Error.
    std::size_t max_body_bytes = 32u << 20;

    SinkFn sink;
    ProgressFn on_progress;
    // Set from any thread to stop the transfer; it fails with Cancelled within about a second.
    const std::atomic<bool>* cancel = nullptr;
};

struct Response {
    long status = 0;
    Headers headers;   // of the final reply, names as the server wrote them
    std::string body;  // empty when a sink took it
    std::string url;   // the final address, after redirects

    // The first header of that name (compared without regard to case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // The body decoded as JSON; throws DecodeError when it is not JSON.
    Json json() const;
};

// Every failure of a transfer. The message is fixed per kind with curl's own detail after it;
// it never holds request headers (they may carry keys).
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// The service could not be reached: name not resolved, connection refused, TLS handshake or
// certificate failure, or the connect time-out.
class ConnectError : public Error {
  public:
    ConnectError(const std::string& what, bool timed_out) : Error(what), timed_out_(timed_out) {}
    bool timed_out() const { return timed_out_; }

  private:
    bool timed_out_;
};
// Connected, but the reply data stopped for longer than the read time-out.
class ReadTimeout : public Error {
  public:
    using Error::Error;
};
// The URL cannot be used: malformed, or a scheme other than http/https.
class InvalidUrl : public Error {
  public:
    using Error::Error;
};
// Stopped by the cancel flag, a progress callback or a sink.
class Cancelled : public Error {
  public:
    using Error::Error;
};
// A reply body that is not JSON.
class DecodeError : public Error {
  public:
    using Error::Error;
};
// A reply with a status from 400 to 599, raised by raise_for_status.
class StatusError : public Error {
  public:
    StatusError(long status, Response response);
    long status() const { return status_; }
    const Response& response() const { return response_; }

  private:
    long status_;
    Response response_;
};

// Throws StatusError for a status from 400 to 599.
void raise_for_status(const Response& response);

struct ClientOptions {
    std::string user_agent = "Ombrel/" OMBREL_VERSION;
    // Extra CA bundle (PEM file) trusted besides the system store; empty: the system store.
    std::string ca_file;
    // False: no cookie is kept or sent, for a client whose calls act for different users.
    bool keep_cookies = true;
};

class Client {
  public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Runs one exchange and returns the reply, whatever its status. Throws the errors above.
    Response send(const Request& request);

    Response get(const std::string& url, Headers headers = {}, double timeout_s = 30.0);
    Response post_json(const std::string& url, const Json& body, Headers headers = {}, double timeout_s = 30.0);

  private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
    ClientOptions options_;
};

// Adds the Content-Type header of a JSON body unless the caller placed one already.
Headers with_json_content_type(Headers headers);

}  // namespace ombrel::http
