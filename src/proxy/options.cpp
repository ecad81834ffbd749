/*
 * Turns the environment and the command line into one Options value, driven by a single table.
 * settings_of ties each setting's option, variable and help text to the field it fills, and both
 * parse_options and usage_text work from that table. Values are written in layers onto the same
 * object, defaults first, then environment, then arguments, so the later write wins. Checks on the
 * finished values run after both layers, and the first error ends the parse without options.
 */
#include "proxy/options.h"

#include <fmt/format.h>
#include <cstdlib>
#include <string_view>

namespace ombrel::proxy {

namespace {

// target is untyped, so kind has to agree with the field behind it: Number is written through an
// int pointer, Text and Secret through a std::string pointer. The compiler does not catch a row of
// the wrong kind.
struct Setting {
    const char* option;  // --name
    const char* env;     // OMBREL_PROXY_NAME
    const char* help;
    enum Kind { Text, Number, Secret } kind;
    void* target;
};

// The rows point into o, so the table must not be used after o is gone. The defaults named in the
// help texts are written by hand and have to follow the initial values in Options.
std::vector<Setting> settings_of(Options& o) {
    return {
        {"--host", "OMBREL_PROXY_HOST", "address to listen on (default 127.0.0.1)", Setting::Text, &o.host},
        {"--port", "OMBREL_PROXY_PORT", "port to listen on (default 8787)", Setting::Number, &o.port},
        {"--stt-url", "OMBREL_PROXY_STT_URL",
         "OpenAI-compatible base URL for speech recognition (default https://api.groq.com/openai/v1)", Setting::Text,
         &o.stt_base_url},
        {"--stt-model", "OMBREL_PROXY_STT_MODEL", "speech model (default whisper-large-v3-turbo)", Setting::Text,
         &o.stt_model},
        {"--llm-url", "OMBREL_PROXY_LLM_URL",
         "OpenAI-compatible base URL for clean-up and translation (default https://api.groq.com/openai/v1)",
         Setting::Text, &o.llm_base_url},
        {"--llm-model", "OMBREL_PROXY_LLM_MODEL", "language model (default llama-3.3-70b-versatile)", Setting::Text,
         &o.llm_model},
        {"--upstream-ca", "OMBREL_PROXY_UPSTREAM_CA",
         "PEM file of certificate authorities trusted for the speech and language services, besides the "
         "system's",
         Setting::Text, &o.upstream_ca_file},
        {"--server-key", "OMBREL_PROXY_KEY",
         "API key used when a client sends none (prefer the environment variable: options show in ps)", Setting::Secret,
         &o.server_key},
        {"--max-upload-mb", "OMBREL_PROXY_MAX_UPLOAD_MB", "largest accepted upload in MB (default 25)", Setting::Number,
         nullptr},
        {"--timeout", "OMBREL_PROXY_TIMEOUT", "seconds allowed for each upstream call (default 120)", Setting::Number,
         &o.request_timeout_s},
        {"--rate-limit", "OMBREL_PROXY_RATE_LIMIT", "requests per minute per device, 0 for none (default 60)",
         Setting::Number, &o.rate_limit_per_minute},
        {"--key-rate-limit", "OMBREL_PROXY_KEY_RATE_LIMIT",
         "requests per minute per client API key, 0 for none (default 120)", Setting::Number,
         &o.key_rate_limit_per_minute},
        {"--address-rate-limit", "OMBREL_PROXY_ADDRESS_RATE_LIMIT",
         "requests per minute per client address, 0 for none (default 300)", Setting::Number,
         &o.address_rate_limit_per_minute},
        {"--trusted-proxies", "OMBREL_PROXY_TRUSTED_PROXIES",
         "comma-separated addresses of reverse proxies whose X-Forwarded-For is believed", Setting::Text,
         &o.trusted_proxies},
        {"--redis-url", "OMBREL_PROXY_REDIS_URL",
         "redis://[:password@]host[:port][/db] to share the limits between proxies (prefer the environment "
         "variable when it holds a password)",
         Setting::Secret, &o.redis_url},
        {"--drain-grace", "OMBREL_PROXY_DRAIN_GRACE",
         "seconds /ready fails before the listener closes on SIGTERM (default 0)", Setting::Number, &o.drain_grace_s},
        {"--threads", "OMBREL_PROXY_THREADS", "worker threads for upstream calls (default 32)", Setting::Number,
         &o.threads},
        {"--head-timeout", "OMBREL_PROXY_HEAD_TIMEOUT",
         "seconds a client has to send a request's headers, also between requests (default 10)", Setting::Number,
         &o.head_timeout_s},
        {"--body-timeout", "OMBREL_PROXY_BODY_TIMEOUT", "seconds a client has to send a request's body (default 120)",
         Setting::Number, &o.body_timeout_s},
        {"--max-connections-per-address", "OMBREL_PROXY_MAX_CONNECTIONS_PER_ADDRESS",
         "open connections allowed from one client address, 0 for no cap (default 64)", Setting::Number,
         &o.max_connections_per_address},
        {"--banner-file", "OMBREL_PROXY_BANNER_FILE", "JSON file holding the notice record sent to clients",
         Setting::Text, &o.banner_file},
        {"--download-dir", "OMBREL_PROXY_DOWNLOAD_DIR", "folder whose files are served under /download/", Setting::Text,
         &o.download_dir},
        {"--latest-client-version", "OMBREL_PROXY_LATEST_CLIENT",
         "newest client version announced by /health (default this build's)", Setting::Text, &o.latest_client_version},
        {"--tls-cert", "OMBREL_PROXY_TLS_CERT", "PEM certificate chain: serve HTTPS (with --tls-key)", Setting::Text,
         &o.tls_cert_file},
        {"--tls-key", "OMBREL_PROXY_TLS_KEY", "PEM private key of that certificate", Setting::Text, &o.tls_key_file},
    };
}

bool apply(Options& o, const Setting& s, const std::string& value, std::string& error) {
    if (s.kind == Setting::Number) {
        char* end = nullptr;
        long n = std::strtol(value.c_str(), &end, 10);
        // The empty test is needed because strtol returns 0 for an empty string and leaves end at
        // its terminator, which would pass for a number. Text left over, as in 10s, is refused
        // through end, and a number too large for long comes back clamped and falls outside the
        // range. The cap of 1000000 also lets the value fit an int.
        if (value.empty() || *end != '\0' || n < 0 || n > 1000000) {
            error = fmt::format("{} needs a whole number, got '{}'", s.option, value);
            return false;
        }
        // The row without a target is the upload size, given in MB but kept in bytes: 25 becomes
        // 25 * 1024 * 1024 = 26214400. Another number row without a target would land here too.
        if (s.target == nullptr) {
            o.max_upload_bytes = static_cast<std::size_t>(n) * 1024u * 1024u;
        } else {
            *static_cast<int*>(s.target) = static_cast<int>(n);
        }
        return true;
    }
    *static_cast<std::string*>(s.target) = value;
    return true;
}

}  // namespace

ParseResult parse_options(const std::vector<std::string>& args) {
    ParseResult result;
    // Help and version answer even when the environment holds a bad value.
    for (const auto& arg : args) {
        // The scan looks at each argument, even one meant as another option's value, and the first
        // of these flags found decides.
        if (arg == "--help" || arg == "-h") {
            result.help = true;
            return result;
        }
        if (arg == "--version") {
            result.version = true;
            return result;
        }
    }
    Options o;
    auto settings = settings_of(o);
    for (const auto& s : settings) {
        // A variable set to an empty string counts as unset and keeps the default, whereas an
        // empty text on the command line, as in --host=, is applied.
        if (const char* v = std::getenv(s.env); v != nullptr && *v != '\0') {
            if (!apply(o, s, v, result.error)) {
                result.error = std::string(s.env) + ": " + result.error;
                return result;
            }
        }
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string name = arg;
        std::string value;
        bool has_value = false;
        // Only the first '=' splits, so a value may contain more of them: --banner-file=a=b.json
        // gives a=b.json.
        if (auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        const Setting* match = nullptr;
        for (const auto& s : settings) {
            if (name == s.option) {
                match = &s;
            }
        }
        if (match == nullptr) {
            result.error = fmt::format("unknown option '{}' (see --help)", name);
            return result;
        }
        if (!has_value) {
            if (i + 1 >= args.size()) {
                result.error = fmt::format("{} needs a value", name);
                return result;
            }
            // The next argument is taken as it stands, even when it begins with dashes, and the
            // increment keeps the loop from reading it again as an option.
            value = args[++i];
        }
        if (!apply(o, *match, value, result.error)) {
            return result;
        }
    }
    if (o.port == 0 || o.port > 65535) {
        result.error = "--port must be between 1 and 65535";
        return result;
    }
    // The two sides differ only when exactly one of the files is named; both or neither pass.
    if (o.tls_cert_file.empty() != o.tls_key_file.empty()) {
        result.error = "--tls-cert and --tls-key go together";
        return result;
    }
    // Zero is raised to one worker instead of being refused.
    if (o.threads < 1) {
        o.threads = 1;
    }
    if (o.head_timeout_s < 1 || o.body_timeout_s < 1) {
        result.error = "--head-timeout and --body-timeout must be at least 1 second";
        return result;
    }
    result.options = o;
    return result;
}

std::string usage_text() {
    Options o;
    std::string text =
        "Usage: ombrel-proxy [options]\n"
        "\n"
        "The transcription service of Ombrel: speech recognition, clean-up and translation through\n"
        "OpenAI-compatible endpoints (the Groq API by default). Each option can also be given as the\n"
        "environment variable shown beside it; options win over the environment.\n"
        "\n";
    for (const auto& s : settings_of(o)) {
        // Each setting takes two lines, and the empty padded field puts the variable's name in the
        // help column. The width of 26 is a minimum: --port VALUE gets 14 spaces of padding, while
        // a longer name pushes its help to the right.
        text += fmt::format("  {:<26} {}\n  {:<26} ${}\n", std::string(s.option) + " VALUE", s.help, "", s.env);
    }
    text += "  --version                  print the version and exit\n";
    text += "  --help                     this text\n";
    return text;
}

// Walks the comma-separated list through a view, without copying it. Entries are compared as text,
// so each must be spelled just as address is, and a range of addresses is not understood. Spaces
// around an entry are dropped.
bool is_trusted_proxy(const Options& options, const std::string& address) {
    std::string_view list = options.trusted_proxies;
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && item.back() == ' ') {
            item.remove_suffix(1);
        }
        // Stray commas leave empty items, which must not match an empty address.
        if (!item.empty() && item == address) {
            return true;
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

}  // namespace ombrel::proxy
