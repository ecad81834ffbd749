#pragma once
// The HTTP face of ombrel-proxy: routes, limits and the access log (sizes and statuses only,
// never keys, prompts or transcripts).
#include <chrono>
#include <memory>
#include <string>

#include "proxy/service.h"

namespace ombrel::proxy {

class Server {
  public:
    // Throws std::runtime_error "Cannot load the TLS certificate or key" when the options name a
    // certificate and key that do not load or do not match.
    explicit Server(std::shared_ptr<Service> service);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the configured address and port; false when they cannot be bound.
    bool bind();
    // Binds the configured address on a free port and returns it (tests); -1 on failure.
    int bind_any_port();
    // Serves until stop(); blocks.
    bool serve();
    void stop();
    // Makes /ready fail, keeps taking requests for `grace`, closes the listener, waits up to
    // `limit` for the requests in flight to be answered, then stops. Blocks; call it from
    // another thread than serve().
    void drain(std::chrono::seconds grace, std::chrono::seconds limit);
    bool is_running() const;
    bool uses_tls() const;

    // The connections' shared state, defined with them in server.cpp.
    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::proxy
