/*
 * Sends a recording, or text already transcribed, to the proxy and returns its JSON reply.
 * transcribe and replay follow the same path: a request function builds the headers and body from
 * the configuration, the shared client sends it, a 401 becomes an AuthenticationError, other
 * statuses go through raise_for_status, and the decoded object is logged in brief and returned.
 * DeviceId supplies the identifier sent with both, taken from the platform service or else from a
 * network address, and keeps it once found.
 */
#include "ombrel/dictation/stt_groq.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "ombrel/base/json_store.h"
#include "ombrel/base/log.h"
#include "ombrel/base/text.h"
#include "ombrel/dictation/custom_words.h"
#include "ombrel/platform/platform.h"

namespace ombrel::stt_groq {
namespace {

// Used for header values that may hold line breaks or non-ASCII text, which a header cannot carry
// as they are. libsodium's length includes the closing NUL: 4 bytes need 9, and the resize leaves
// 8 characters.
std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

using json_store::text_member;

// A reply field as Python's "%d" would print it: numbers truncated, anything else 0.
long long int_field(const Json& result, const char* key) {
    auto it = result.find(key);
    if (it == result.end() || !it->is_number()) {
        return 0;
    }
    return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

// A value as Python's str() would print it: True/False, None, text as is.
std::string py_str(const Json& result, const char* key) {
    auto it = result.find(key);
    if (it == result.end() || it->is_null()) {
        return "None";
    }
    if (it->is_boolean()) {
        return it->get<bool>() ? "True" : "False";
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

const char* py_bool(bool b) {
    return b ? "True" : "False";
}

// The 401 body's `message`, when it is an object that has one.
std::optional<std::string> auth_message(const http::Response& response) {
    Json body = response.json();
    if (!body.is_object()) {
        return std::nullopt;
    }
    auto it = body.find("message");
    if (it == body.end() || it->is_null()) {
        return std::nullopt;
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// The callers look up fields by key, so an array or a bare value is refused here before it reaches
// them.
Json decode_object(const http::Response& response) {
    Json body = response.json();
    if (!body.is_object()) {
        throw std::runtime_error("Proxy reply is not a JSON object");
    }
    return body;
}

// Headers common to both operations after X-Platform: the user's key, the output language and
// the template prompt, each only when set.
void add_optional_headers(http::Headers& headers, const Json& config, const std::string& custom_prompt) {
    // Stripped first, so a key made up of spaces counts as not set.
    std::string key = text::strip(text_member(config, "groq_api_key", ""));
    if (!key.empty()) {
        headers.push_back({"X-Groq-Key", key});
    }
    std::string target = text_member(config, "output_language", "off");
    if (!target.empty() && target != "off") {
        headers.push_back({"X-Target-Language", target});
    }
    if (!custom_prompt.empty()) {
        headers.push_back({"X-Custom-Prompt", base64(custom_prompt)});
    }
}

}  // namespace

// Callers append paths that begin with a slash, so all trailing slashes go: "host//" becomes
// "host", and the request goes to "host/v1/transcribe".
std::string base_url(const Json& config) {
    std::string url = text_member(config, "proxy_url", config::DEFAULTS().value("proxy_url", std::string()));
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

// Allows two seconds per second of speech on top of 30: 10.7 s gives 51.4, cut to 51. An unknown
// duration of 0 gives 30, and the lower bound holds for negative values too.
int transcribe_timeout_s(double audio_duration) {
    return std::max(30, static_cast<int>(30 + 2 * audio_duration));
}

// Made at the first call and shared by transcribe and replay for the rest of the run.
http::Client& client() {
    static http::Client shared;
    return shared;
}

http::Request transcribe_request(const Recording& audio, const Json& config, DeviceId& device,
                                 const std::string& custom_prompt, bool cleanup) {
    const double audio_duration = audio.duration_s;
    const std::string url = base_url(config);
    http::Headers headers;
    headers.push_back({"X-Device-ID", device._get_machine_id()});
    headers.push_back({"X-Language", text_member(config, "language", "en")});
    headers.push_back({"X-Cleanup", cleanup ? "true" : "false"});
    headers.push_back({"X-Platform", _get_platform()});
    // A duration of 0 means unknown, so the header is left out instead of claiming silence. A
    // known 2.5 is sent as "2.500".
    if (audio_duration > 0) {
        headers.push_back({"X-Audio-Duration", fmt::format("{:.3f}", audio_duration)});
    }
    add_optional_headers(headers, config, custom_prompt);
    auto words = config.find("custom_words");
    // A configuration without custom_words passes a null value, and an empty prompt sends no
    // X-Vocab header.
    std::string vocab = custom_words::build_prompt(words == config.end() ? Json() : *words);
    if (!vocab.empty()) {
        headers.push_back({"X-Vocab", base64(vocab)});
    }

    const bool ogg = audio.format == AudioFormat::OggOpus;
    http::Request request;
    request.method = "POST";
    request.url = url + "/v1/transcribe";
    request.headers = std::move(headers);
    // The file name and content type both follow the recording's format, so they have to change
    // together when a format is added.
    request.parts.push_back({"audio", audio.bytes, ogg ? "audio.ogg" : "audio.wav", ogg ? "audio/ogg" : "audio/wav"});
    // The same limit serves for connecting and for reading, so long recordings get more time for
    // both.
    const int timeout = transcribe_timeout_s(audio_duration);
    request.connect_timeout_s = timeout;
    request.read_timeout_s = timeout;
    return request;
}

Result transcribe(const Recording& audio, const Json& config, DeviceId& device, const std::string& custom_prompt,
                  bool cleanup) {
    http::Request request = transcribe_request(audio, config, device, custom_prompt, cleanup);
    const std::size_t audio_bytes = audio.bytes.size();
    const char* audio_format = audio_format_name(audio.format);
    const std::string url = base_url(config);
    const std::string target = text_member(config, "output_language", "off");
    if (!target.empty() && target != "off") {
        log::info("Sending {} bytes to proxy ({}) [translate → {}, fmt={}]", audio_bytes, url, target, audio_format);
    } else {
        log::info("Sending {} bytes to proxy ({}) [fmt={}]", audio_bytes, url, audio_format);
    }
    http::Response response = client().send(request);
    // Comes before raise_for_status so that a rejected key arrives as an AuthenticationError with
    // the proxy's own message and not as a general status error.
    if (response.status == 401) {
        throw AuthenticationError("Authentication error: " + auth_message(response).value_or("unknown"));
    }
    http::raise_for_status(response);
    Result result = decode_object(response);

    // The two branches differ only in what they log; the caller gets the decoded reply unchanged
    // either way.
    const std::string translated_to = json_store::string_member(result, "translated_to");
    if (!translated_to.empty()) {
        std::string from = json_store::string_member(result, "translated_from");
        log::info("Translated: {} → {} ({} words, {}ms)", from.empty() ? "?" : from, translated_to,
                  int_field(result, "word_count"), int_field(result, "latency_ms"));
    } else {
        log::info("Transcribed {} bytes: {} words, {}ms, cleanup_applied={}", audio_bytes,
                  int_field(result, "word_count"), int_field(result, "latency_ms"), py_str(result, "cleanup_applied"));
        std::string cleanup_error = json_store::string_member(result, "cleanup_error");
        // A cleanup error does not fail the call: it is logged, and the reply is still returned.
        if (!cleanup_error.empty()) {
            log::warning("Proxy cleanup error: {}", cleanup_error);
        }
    }
    return result;
}

// Differs from transcribe_request in that the language travels in the body as source_language, not
// in a header, and the timeouts are a fixed 60 s because there is no recording length to scale by.
http::Request replay_request(const std::string& raw_text, const Json& config, DeviceId& device,
                             const std::string& custom_prompt, bool cleanup) {
    const std::string url = base_url(config);
    http::Headers headers;
    headers.push_back({"X-Device-ID", device._get_machine_id()});
    headers.push_back({"X-Cleanup", cleanup ? "true" : "false"});
    headers.push_back({"X-Platform", _get_platform()});
    headers.push_back({"Content-Type", "application/json"});
    add_optional_headers(headers, config, custom_prompt);

    Json body = {{"raw_text", raw_text}, {"source_language", text_member(config, "language", "en")}};

    http::Request request;
    request.method = "POST";
    request.url = url + "/v1/replay";
    request.headers = std::move(headers);
    request.body = body.dump();
    request.connect_timeout_s = 60;
    request.read_timeout_s = 60;

    return request;
}

Result replay(const std::string& raw_text, const Json& config, DeviceId& device, const std::string& custom_prompt,
              bool cleanup) {
    http::Request request = replay_request(raw_text, config, device, custom_prompt, cleanup);
    // Logs the length in characters and whether a prompt is set, not the text or the prompt
    // itself.
    log::info("Replay: {} chars → proxy (cleanup={}, target={}, custom_prompt={})", text::code_point_count(raw_text),
              py_bool(cleanup), text_member(config, "output_language", "off"), py_bool(!custom_prompt.empty()));
    http::Response response = client().send(request);
    if (response.status == 401) {
        // The proxy's message stands alone here, without the prefix transcribe puts before it.
        throw AuthenticationError(auth_message(response).value_or("Authentication error"));
    }
    http::raise_for_status(response);
    Result result = decode_object(response);
    log::info("Replay result: {} words out, cleanup_applied={}", int_field(result, "word_count"),
              py_str(result, "cleanup_applied"));
    return result;
}

std::string _get_platform() {
    return "linux";
}

DeviceId::DeviceId(std::shared_ptr<const platform::Platform> platform) : platform_(std::move(platform)) {}

// The first result is kept, including the "unknown" that stands in when the service throws or
// returns blank text, so later calls do not ask again.
std::string DeviceId::get_machine_id() {
    std::lock_guard lock(mutex_);
    if (machine_id_) {
        return *machine_id_;
    }
    auto service = platform_ ? platform_->machine_id : nullptr;
    if (!service) {
        // Nothing is stored in this case, so the next call tries again. _get_machine_id catches
        // the exception and turns to the network address.
        throw std::runtime_error("No machine identifier service");
    }
    std::string id;
    try {
        id = text::strip(service->app_specific_id());
    } catch (const std::exception& e) {
        log::warning("Failed to get machine ID: {}", e.what());
    }
    machine_id_ = id.empty() ? "unknown" : id;
    return *machine_id_;
}

// Returns the address as a decimal number, the form Python's uuid.getnode() gives when printed,
// and keeps it for the life of the object.
std::string DeviceId::mac_address_id() {
    std::lock_guard lock(mutex_);
    if (mac_id_) {
        return *mac_id_;
    }
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code passed in, a folder that cannot be opened gives an empty list, which
    // leads to the random number below.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is not defined, so the names are sorted to make the same interface win on
    // each run.
    std::sort(names.begin(), names.end());
    std::uint64_t node = 0;
    for (const auto& name : names) {
        std::ifstream in("/sys/class/net/" + name + "/address");
        std::string text;
        if (name == "lo" || !std::getline(in, text)) {
            continue;
        }
        unsigned int b[6];
        // Anything but six hexadecimal pairs is passed over, as some interfaces have no such
        // address.
        if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
            continue;
        }
        std::uint64_t value = 0;
        for (unsigned int octet : b) {
            // Shifts the octets in from the left: 00:00:00:00:01:02 becomes 1 * 256 + 2 = 258.
            value = (value << 8) | octet;
        }
        // An all-zero address identifies nothing, so the search goes on to the next interface.
        if (value != 0) {
            node = value;
            break;
        }
    }
    if (node == 0) {
        std::random_device rd;
        std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) | rd();
        // Keeps 48 random bits and sets the multicast bit, which the address of a real network
        // card does not have, so the two cannot be confused. The number is not saved, so it
        // differs from run to run.
        node = (r & 0xFFFFFFFFFFFFull) | 0x010000000000ull;
    }
    mac_id_ = std::to_string(node);
    return *mac_id_;
}

// get_machine_id has released the mutex by the time the handler runs, so mac_address_id can lock
// it again.
std::string DeviceId::_get_machine_id() {
    try {
        return get_machine_id();
    } catch (const std::exception&) {
        return mac_address_id();
    }
}

}  // namespace ombrel::stt_groq
