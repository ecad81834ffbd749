/*
 * Turns one dictation request into a JSON answer: speech to text through the upstream, then an
 * optional clean-up or translation by the chat model. `transcribe` and `replay` share one path,
 * `admit`, then input checks, then `clean_up`, then `finish`; only `transcribe` makes the speech
 * call in between. `admit` has to run first because it also picks the key that the upstream calls
 * use. A refusal or a failed speech call ends the request with an error reply, whereas a failed
 * clean-up still answers 200 with the raw text and a reason. Requests share the options, the
 * upstream, the limits and the metrics; everything else lives on the stack of the call.
 */
#include "proxy/service.h"

#include <sodium.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "ombrel/base/atomic_file.h"
#include "ombrel/base/log.h"
#include "ombrel/base/text.h"
#include "ombrel/settings/languages.h"

namespace ombrel::proxy {

namespace {

// The lookup is exact, so `name` must be given in lower case. An absent header and an empty one
// look the same to callers.
std::string header(const Headers& headers, const std::string& name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// Decodes a padded standard Base64 header; nothing when it is not valid Base64.
std::optional<std::string> decode_base64(const std::string& text) {
    // An absent header decodes to an empty string, so a missing result always means malformed
    // input and callers can answer 400 for it.
    if (text.empty()) {
        return std::string();
    }
    // Base64 text is longer than what it encodes, so its own size is room enough: "aGk=" reserves
    // 4 bytes, decodes to the 2 of "hi", and is then cut to `len`.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    // No characters to ignore and no end pointer are given, so embedded whitespace or trailing
    // characters make the decoding fail instead of being skipped.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// The language model and the JSON answer carry these texts, so they must be UTF-8; checked
// before any upstream call so that a bad header costs nothing.
constexpr const char* BAD_TEXT_HEADER = "X-Language, X-Target-Language and X-Custom-Prompt must be UTF-8.";

bool all_utf8(std::initializer_list<std::string_view> texts) {
    return std::all_of(texts.begin(), texts.end(), [](std::string_view t) { return text::is_valid_utf8(t); });
}

// `text` with every occurrence of `secret` blanked out.
std::string redact(std::string text, const std::string& secret) {
    // An empty secret would be found at every position, and the loop below would insert masks
    // forever.
    if (secret.empty()) {
        return text;
    }
    const std::string mask = "[redacted]";
    // The search resumes behind the inserted mask, so a secret that happens to occur inside
    // "[redacted]" is not replaced again without end.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size())) {
        text.replace(at, secret.size(), mask);
    }
    return text;
}

Reply error_reply(int status, const std::string& message) {
    return Reply{status, Json{{"message", message}}};
}

std::size_t word_count(const std::string& s) {
    return text::split_whitespace(s).size();
}

}  // namespace

// Matches the stripped, lower-cased name against catalogue codes and English names. A name the
// catalogue lacks comes back in lower case rather than being dropped, and a blank one gives an
// empty string, for which `transcribe` substitutes "en".
std::string language_code_for(const std::string& name) {
    const std::string lower = text::lower_ascii(text::strip(name));
    if (lower.empty()) {
        return "";
    }
    for (const auto& lang : languages::ALL_LANGUAGES()) {
        if (lang.code == lower || text::lower_ascii(lang.english_name) == lower) {
            return std::string(lang.code);
        }
    }
    return lower;
}

Service::Service(Options options, std::shared_ptr<Upstream> upstream, std::shared_ptr<Limits> limits)
    : options_(std::move(options)), upstream_(std::move(upstream)), limits_(std::move(limits)) {
    if (!limits_) {
        limits_ = std::make_shared<MemoryLimits>();
    }
}

std::string Service::client_address(const Headers& headers, const std::string& remote_addr) const {
    // Only a proxy named as trusted may say whom it forwards for; its own entry is the last one.
    if (!is_trusted_proxy(options_, remote_addr)) {
        return remote_addr;
    }
    // With "a, b" the result is "b". A header that is absent, or that ends in a comma, leaves
    // nothing after stripping, and the connection's own address is used.
    const std::string forwarded = header(headers, "x-forwarded-for");
    const auto comma = forwarded.rfind(',');
    std::string last = text::strip(comma == std::string::npos ? forwarded : forwarded.substr(comma + 1));
    return last.empty() ? remote_addr : last;
}

// Returns nothing when the request may go on, otherwise the reply to send. `key` is an output: the
// client's own key if it sent one, else the server's, and never empty once the request is
// admitted.
std::optional<Reply> Service::admit(const Headers& headers, const std::string& remote_addr, std::string& key) {
    const std::string address = client_address(headers, remote_addr);
    std::string device = header(headers, "x-device-id");
    if (device.empty()) {
        // Clients that send no device id share one device bucket per address; the prefix marks it
        // as derived from the address.
        device = "addr:" + address;
    }
    key = text::strip(header(headers, "x-groq-key"));
    const bool own_key = !key.empty();
    if (!own_key) {
        key = options_.server_key;
    }
    // The address and the key first: a client that makes up a new device id for each request
    // stays inside those, and creates no device bucket once they refuse.
    std::vector<LimitCheck> checks = {
        {"address:" + address, options_.address_rate_limit_per_minute},
        {own_key ? key_bucket(key) : std::string("key:server"), own_key ? options_.key_rate_limit_per_minute : 0},
        {"device:" + device, options_.rate_limit_per_minute}};
    // The order must match `checks`, and so must `names` below, because the index returned by the
    // limiter selects from all three.
    static const char* const refusals[] = {
        "Too many requests from this address; wait a minute and try again.",
        "Too many requests with this API key; wait a minute and try again.",
        "Too many requests from this device; wait a minute and try again.",
    };
    // A negative result means that no check refused; 0, 1 or 2 is the check that did, so 1 answers
    // with the API key message and counts under "key".
    if (int refused = limits_->admit(checks); refused >= 0) {
        static const char* const names[] = {"address", "key", "device"};
        metrics_.count_limited(names[refused]);
        return error_reply(429, refusals[refused]);
    }
    // Tested after the limits, so requests without a usable key are still subject to them.
    if (key.empty()) {
        return error_reply(401,
                           "No API key: enter your Groq API key in the Ombrel tray menu, or start the proxy with "
                           "OMBREL_PROXY_KEY set.");
    }
    return std::nullopt;
}

std::string Service::refusal_message(const std::string& upstream_message, const std::string& key) const {
    // Services echo the Authorization header in some refusals; the server's key must never reach
    // a client, so its refusal is never passed on.
    if (!options_.server_key.empty() && key == options_.server_key) {
        return "upstream refused the server key";
    }
    if (upstream_message.empty()) {
        return "Invalid API Key";
    }
    return redact(upstream_message, key);
}

// Never fails the request: `text` starts as the raw transcript and is replaced only by a usable
// answer, with `error` naming what went wrong. One chat call does both clean-up and translation.
Service::CleanupOutcome Service::clean_up(const std::string& raw, bool cleanup, const std::string& custom_prompt,
                                          const std::string& target, const std::string& key,
                                          const std::atomic<bool>* cancel) {
    CleanupOutcome outcome;
    outcome.text = raw;
    // Nothing to work on, nothing asked for, or a client already gone: the raw text is returned
    // with no error and without a chat call.
    if (text::strip(raw).empty() || (!cleanup && target.empty()) || (cancel != nullptr && *cancel)) {
        return outcome;
    }
    std::string system;
    if (cleanup) {
        // A custom prompt replaces the default one entirely; it is not appended to it.
        system = custom_prompt.empty() ? DEFAULT_CLEANUP_PROMPT : custom_prompt;
    }
    if (!target.empty()) {
        const std::string name = languages::english_name(target);
        // When only a translation is wanted the prompt is still empty here, so no separator is put
        // in front.
        if (!system.empty()) {
            system += "\n\n";
        }
        system += "Translate the text into " + name + ". Reply with the " + name +
                  " text only, without quotes, tags or commentary.";
    }
    const auto chat_started = std::chrono::steady_clock::now();
    ChatResult chat = upstream_->chat(
        ChatRequest{system, "<transcription>\n" + raw + "\n</transcription>", options_.llm_model, key, cancel});
    // Recorded before the error check, so failed calls are timed too.
    metrics_.observe_upstream("chat",
                              std::chrono::duration<double>(std::chrono::steady_clock::now() - chat_started).count());
    if (chat.error) {
        // Any other status, including 0 for an unreachable service, becomes "upstream_error".
        outcome.error = chat.error->status == 429   ? "rate_limited"
                        : chat.error->status == 401 ? "auth_failed"
                                                    : "upstream_error";
        log::warning("Clean-up failed: status {}", chat.error->status);
        return outcome;
    }
    std::string cleaned = text::strip(chat.text);
    // Some models echo the wrapping tags around their answer.
    const std::string open = "<transcription>";
    const std::string close = "</transcription>";
    // The tags take 15 and 16 characters, so from 31 on the length passed to `substr` cannot wrap
    // below zero. An answer of exactly 31 is just the tags and ends up as "empty_response".
    if (cleaned.starts_with(open) && cleaned.ends_with(close) && cleaned.size() >= open.size() + close.size()) {
        cleaned = text::strip(cleaned.substr(open.size(), cleaned.size() - open.size() - close.size()));
    }
    if (cleaned.empty()) {
        outcome.error = "empty_response";
        return outcome;
    }
    outcome.text = cleaned;
    // A translation without clean-up reports `applied` as false although the text has changed;
    // `translated` covers that case.
    outcome.applied = cleanup;
    outcome.translated = !target.empty();
    return outcome;
}

// Reads the file on each call, so an edited banner shows up without a restart. A null result
// stands for no banner, whether the file is unset, unreadable, malformed or empty.
Json Service::current_banner() const {
    if (options_.banner_file.empty()) {
        return Json();
    }
    auto text = read_file(options_.banner_file);
    if (!text) {
        return Json();
    }
    // With exceptions turned off, malformed text gives a discarded value that is not an object, so
    // it falls through to null below.
    Json parsed = Json::parse(*text, nullptr, false);
    // Both {"banner": {...}} and the bare inner object are accepted.
    if (parsed.is_object() && parsed.contains("banner")) {
        parsed = parsed["banner"];
    }
    return parsed.is_object() && !parsed.empty() ? parsed : Json();
}

// Builds the success body for both request kinds. Optional fields are left out rather than sent as
// null, so a failed translation carries `cleanup_error` and no `translated_to`.
Json Service::finish(const std::string& raw, const std::string& language, const CleanupOutcome& outcome,
                     const std::string& target, std::chrono::steady_clock::time_point started) const {
    Json body = Json::object();
    body["text"] = outcome.text;
    body["raw"] = raw;
    body["language"] = language;
    body["latency_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Counts the delivered text, not the raw transcript.
    body["word_count"] = word_count(outcome.text);
    body["cleanup_applied"] = outcome.applied;
    if (!outcome.error.empty()) {
        body["cleanup_error"] = outcome.error;
    }
    if (outcome.translated) {
        body["translated_from"] = language;
        body["translated_to"] = target;
    }
    if (Json banner = current_banner(); !banner.is_null()) {
        body["banner"] = banner;
    }
    return body;
}

Reply Service::transcribe(const Headers& headers, const Audio& audio, const std::string& remote_addr,
                          const std::atomic<bool>* cancel) {
    const auto started = std::chrono::steady_clock::now();
    std::string key;
    if (auto refused = admit(headers, remote_addr, key)) {
        return *refused;
    }
    // Input checks come after `admit`, so malformed requests are limited as well, and before the
    // speech call, so they cost no upstream work.
    if (audio.bytes.empty()) {
        return error_reply(400, "The request has no audio part.");
    }
    auto prompt = decode_base64(header(headers, "x-custom-prompt"));
    auto vocab = decode_base64(header(headers, "x-vocab"));
    if (!prompt || !vocab) {
        return error_reply(400, "X-Custom-Prompt and X-Vocab must be Base64.");
    }
    std::string language = header(headers, "x-language");
    // Empty is how the upstream is told to detect the language; likewise an empty `target` below
    // means no translation.
    if (language == "auto") {
        language.clear();
    }
    std::string target = header(headers, "x-target-language");
    if (target == "off") {
        target.clear();
    }
    if (!all_utf8({language, target, *prompt})) {
        return error_reply(400, BAD_TEXT_HEADER);
    }
    // Clean-up is on unless the header is exactly "false"; an absent header or "False" leaves it
    // on.
    const bool cleanup = header(headers, "x-cleanup") != "false";

    // Either the content type or the file name is enough to mark Ogg; anything else is sent as
    // WAV. The client's own file name is not forwarded.
    const bool is_ogg = audio.content_type == "audio/ogg" || audio.filename.ends_with(".ogg");
    const auto speech_started = std::chrono::steady_clock::now();
    SpeechResult speech = upstream_->transcribe(SpeechRequest{audio.bytes, is_ogg ? "audio.ogg" : "audio.wav",
                                                              is_ogg ? "audio/ogg" : "audio/wav", options_.stt_model,
                                                              language, *vocab, key, cancel});
    metrics_.observe_upstream("speech",
                              std::chrono::duration<double>(std::chrono::steady_clock::now() - speech_started).count());
    if (speech.error) {
        // 401 and 429 keep their status because the client can act on them; every other failure,
        // an unreachable service included, becomes 502.
        if (speech.error->status == 401) {
            return error_reply(401, refusal_message(speech.error->message, key));
        }
        if (speech.error->status == 429) {
            return error_reply(429, "The speech service is rate-limited; try again shortly.");
        }
        return error_reply(502, "The speech service failed.");
    }
    std::string raw = text::strip(speech.text);
    // A language the client asked for wins over the service's answer and is reported as given;
    // only a detected one goes through the catalogue.
    std::string detected = language.empty() ? language_code_for(speech.language) : language;
    if (detected.empty()) {
        detected = "en";
    }
    CleanupOutcome outcome = clean_up(raw, cleanup, *prompt, target, key, cancel);
    return Reply{200, finish(raw, detected, outcome, target, started)};
}

// Runs clean-up and translation again on text the client already has, under the same limits as
// `transcribe` but with no speech call.
Reply Service::replay(const Headers& headers, const std::string& body, const std::string& remote_addr,
                      const std::atomic<bool>* cancel) {
    const auto started = std::chrono::steady_clock::now();
    std::string key;
    if (auto refused = admit(headers, remote_addr, key)) {
        return *refused;
    }
    Json request = Json::parse(body, nullptr, false);
    // The order matters: malformed JSON is not an object and stops at the first test, and
    // `contains` runs before indexing, which would otherwise add a null member.
    if (!request.is_object() || !request.contains("raw_text") || !request["raw_text"].is_string()) {
        return error_reply(400, "The body must be a JSON object with raw_text.");
    }
    auto prompt = decode_base64(header(headers, "x-custom-prompt"));
    if (!prompt) {
        return error_reply(400, "X-Custom-Prompt must be Base64.");
    }
    // Used only for the reported `language` and `translated_from`; the chat prompt does not
    // mention it.
    std::string language = "en";
    if (request.contains("source_language")) {
        if (!request["source_language"].is_string()) {
            return error_reply(400, "source_language must be a string.");
        }
        language = request["source_language"].get<std::string>();
    }
    std::string target = header(headers, "x-target-language");
    if (target == "off") {
        target.clear();
    }
    // Only the header values need this check, since the JSON parser already rejects a body that is
    // not valid UTF-8.
    if (!all_utf8({target, *prompt})) {
        return error_reply(400, BAD_TEXT_HEADER);
    }
    const bool cleanup = header(headers, "x-cleanup") != "false";
    std::string raw = request["raw_text"].get<std::string>();
    CleanupOutcome outcome = clean_up(raw, cleanup, *prompt, target, key, cancel);
    return Reply{200, finish(raw, language, outcome, target, started)};
}

// Having no banner is not an error: the answer is still 200, with an empty object.
Reply Service::banner() const {
    Json banner = current_banner();
    return Reply{200, banner.is_null() ? Json::object() : Json{{"banner", banner}}};
}

// Built from the options alone without contacting the upstream, so "ok" says only that this
// process answers.
Reply Service::health() const {
    return Reply{200, Json{{"status", "ok"},
                           {"version", OMBREL_VERSION},
                           {"latest_client_version", options_.latest_client_version},
                           {"stt_model", options_.stt_model},
                           {"llm_model", options_.llm_model}}};
}

}  // namespace ombrel::proxy
