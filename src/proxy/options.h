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
    // Used when a client sends no key of its own. Never logged.
    std::string server_key;
    std::size_t max_upload_bytes = 25u * 1024u * 1024u;
    int request_timeout_s = 120;     // bound on each upstream call
    int rate_limit_per_minute = 60;  // per device; 0 turns the limit off
    int threads = 32;                // request workers
    std::string banner_file;         // JSON notice record, re-read on each request
    std::string download_dir;        // files served under /download/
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

// True for addresses that only this machine can reach.
bool is_loopback_host(const std::string& host);

}  // namespace ombrel::proxy
