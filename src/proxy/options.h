#pragma once
// Settings of ombrel-proxy: built-in defaults, overridden by OMBREL_PROXY_* environment
// variables, overridden by command-line options.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::proxy {

struct Options {
    std::string host = "127.0.0.1";
    int port = 8787;
    std::string stt_base_url = "https://api.groq.com/openai/v1";
    std::string stt_model = "whisper-large-v3-turbo";
    std::string llm_base_url = "https://api.groq.com/openai/v1";
    std::string llm_model = "llama-3.3-70b-versatile";
    // PEM file of certificate authorities trusted for the upstream services besides the system
    // store (a self-hosted service with a private CA); empty: the system store alone.
    std::string upstream_ca_file;
    // Used when a client sends no key of its own. Never logged.
    std::string server_key;
    std::size_t max_upload_bytes = 25u * 1024u * 1024u;
    int request_timeout_s = 120;  // bound on each upstream call
    // Requests per minute, 0 for no limit: per device, per client API key (the server key is
    // shared by every keyless client, so it is limited per device and address only), per address.
    int rate_limit_per_minute = 60;
    int key_rate_limit_per_minute = 120;
    int address_rate_limit_per_minute = 300;
    // Addresses of reverse proxies and load balancers whose X-Forwarded-For names the client;
    // comma-separated. They are also exempt from the connection cap.
    std::string trusted_proxies;
    // redis://[:password@]host[:port][/db]: the limits live there, shared by every proxy that
    // names it; empty keeps them in this process.
    std::string redis_url;
    // On SIGTERM: seconds during which /ready fails while requests are still taken, so that a
    // load balancer stops sending; then the listener closes and the calls in flight finish.
    int drain_grace_s = 0;
    int threads = 32;  // workers for the blocking upstream calls
    // Whole-phase deadlines on each connection: the request head (also the idle wait between
    // requests on a kept connection), then the body. A client that trickles bytes gets no more.
    int head_timeout_s = 10;
    int body_timeout_s = 120;
    int max_connections_per_address = 64;  // 0 for no cap
    std::string banner_file;               // JSON notice record, re-read on each request
    std::string download_dir;              // files served under /download/
    std::string latest_client_version = OMBREL_VERSION;
    // PEM certificate chain and private key: with both, the proxy speaks HTTPS only.
    std::string tls_cert_file;
    std::string tls_key_file;
};

// Parses the environment (through `getenv`) and `args` (without the program name).
// Returns the options, or an error text for a bad option; `help` is set for --help and
// `version` for --version.
struct ParseResult {
    std::optional<Options> options;
    std::string error;
    bool help = false;
    bool version = false;
};
ParseResult parse_options(const std::vector<std::string>& args);

std::string usage_text();

// True when `address` is one of the options' trusted proxies.
bool is_trusted_proxy(const Options& options, const std::string& address);

}  // namespace ombrel::proxy
