#pragma once
// The remote receiver client: while a remote-desktop client has the focus, dictated text is
// posted to a receiver on the remote machine instead of being pasted locally.
//
// Protocol: POST {"text": ...} as application/json to the configured URL, X-API-Key only when a
// key is set, 3 s to connect and 3 s of silence at most; success is status 200 and nothing
// else. Health: GET /health on the URL's scheme, host and port.
//
// A plain-http URL is sent all the same, with one warning for the life of the `Receiver`.
#include <atomic>
#include <string>
#include <utility>

#include "ombrel/base/http.h"

namespace ombrel::remote {

inline constexpr double TIMEOUT_S = 3.0;

// The client side of one program run (the pipeline's services own one). Thread-safe: one HTTP
// client serves concurrent calls.
class Receiver {
  public:
    // True when the receiver answered 200; every failure ends in false with a warning in the log.
    bool send_remote(const std::string& text, const std::string& url, const std::string& api_key = "");

    // (healthy, message for the user); never throws.
    std::pair<bool, std::string> test_connection(const std::string& base_url, const std::string& api_key = "");

  private:
    http::Client client_;
    std::atomic<bool> warned_plain_http_{false};
};

}  // namespace ombrel::remote
