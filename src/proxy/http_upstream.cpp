/*
 * Turns speech and chat requests into HTTP POST calls to two configured services, and their JSON
 * replies into results. `transcribe` and `chat` each build a request with the caller's key and
 * pass it to `exchange`, which adds the time limits and the cancel flag and returns either JSON or
 * an UpstreamError. They then take the text out of the reply. An error status of 0 marks a failure
 * that has no HTTP error status: the exchange itself failed, or a successful reply lacked the
 * expected text.
 */
#include "proxy/http_upstream.h"

#include <algorithm>

namespace ombrel::proxy {

namespace {

// Paths are appended with a leading slash, so a base ending in "/v1//" is cut to "/v1" to avoid
// doubled slashes.
std::string trim_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

// The service's own error text: {"error": {"message": ...}} or {"message": ...}.
std::string error_message(const http::Response& response) {
    // An error body need not be JSON; a parse failure ends in the empty message below, and the
    // caller still gets the HTTP status.
    try {
        Json body = Json::parse(response.body);
        if (body.contains("error") && body["error"].is_object() && body["error"].contains("message") &&
            body["error"]["message"].is_string()) {
            return body["error"]["message"].get<std::string>();
        }
        if (body.contains("message") && body["message"].is_string()) {
            return body["message"].get<std::string>();
        }
    } catch (const std::exception&) {
    }
    return "";
}

UpstreamError to_error(const http::Response& response) {
    return UpstreamError{static_cast<int>(response.status), error_message(response)};
}

// One client carries every user's calls, so it must keep no cookies: one set for one user's key
// would travel with the next user's request.
http::ClientOptions upstream_client_options(const Options& proxy) {
    http::ClientOptions options;
    options.keep_cookies = false;
    options.ca_file = proxy.upstream_ca_file;
    return options;
}

}  // namespace

std::variant<UpstreamError, Json> HttpUpstream::exchange(http::Request request, const std::atomic<bool>* cancel) {
    request.method = "POST";
    // The replies are a few kilobytes of JSON: compressing them costs the service and this proxy
    // more time than the bytes saved (a cpp-httplib service spends milliseconds per reply at
    // Brotli's default quality).
    request.headers.push_back({"Accept-Encoding", "identity"});
    // Connecting gets at most 15 s of the configured time: a timeout of 60 gives 15 to connect and
    // 60 to read, a timeout of 10 gives 10 for both.
    request.connect_timeout_s = std::min(15.0, timeout_s_);
    request.read_timeout_s = timeout_s_;
    // A service that sends a byte now and then must not hold the call, and its worker, for ever.
    request.total_timeout_s = timeout_s_;
    request.cancel = cancel;
    try {
        http::Response response = client_.send(request);
        // Only 200 to 299 counts as success; a redirect status that reaches this point is reported
        // as an error too.
        if (response.status < 200 || response.status >= 300) {
            return to_error(response);
        }
        return response.json();
    } catch (const http::Error& e) {
        return UpstreamError{0, e.what()};
    }
}

HttpUpstream::HttpUpstream(const Options& options)
    : stt_base_url_(trim_slashes(options.stt_base_url)),
      llm_base_url_(trim_slashes(options.llm_base_url)),
      timeout_s_(static_cast<double>(options.request_timeout_s)),
      client_(upstream_client_options(options)) {}

SpeechResult HttpUpstream::transcribe(const SpeechRequest& r) {
    http::Request req;
    req.url = stt_base_url_ + "/audio/transcriptions";
    req.headers = {{"Authorization", "Bearer " + r.key}};
    // The values are field name, content, file name and content type; the plain form fields below
    // leave the last two empty.
    req.parts.push_back({"file", r.audio, r.filename, r.content_type});
    req.parts.push_back({"model", r.model, "", ""});
    // The verbose form reports the language beside the text, and it is read from the reply below.
    req.parts.push_back({"response_format", "verbose_json", "", ""});
    req.parts.push_back({"temperature", "0", "", ""});
    // Language and prompt are sent only when set, which leaves the choice to the service
    // otherwise.
    if (!r.language.empty()) {
        req.parts.push_back({"language", r.language, "", ""});
    }
    if (!r.prompt.empty()) {
        req.parts.push_back({"prompt", r.prompt, "", ""});
    }
    SpeechResult result;
    auto reply = exchange(std::move(req), r.cancel);
    if (auto* error = std::get_if<UpstreamError>(&reply)) {
        result.error = *error;
        return result;
    }
    const Json& body = std::get<Json>(reply);
    // The type is checked as well as the presence, so {"text": null} or a bare list becomes an
    // error, while an empty string is accepted as a result.
    if (!body.is_object() || !body.contains("text") || !body["text"].is_string()) {
        result.error = UpstreamError{0, "the speech service sent no text"};
        return result;
    }
    result.text = body["text"].get<std::string>();
    // The language is optional: a reply without it still succeeds and leaves `result.language` as
    // it was constructed.
    if (body.contains("language") && body["language"].is_string()) {
        result.language = body["language"].get<std::string>();
    }
    return result;
}

ChatResult HttpUpstream::chat(const ChatRequest& r) {
    http::Request req;
    req.url = llm_base_url_ + "/chat/completions";
    req.headers = {{"Authorization", "Bearer " + r.key}, {"Content-Type", "application/json"}};
    Json body = Json::object();
    body["model"] = r.model;
    body["messages"] =
        Json::array({Json{{"role", "system"}, {"content", r.system}}, Json{{"role", "user"}, {"content", r.user}}});
    body["temperature"] = 0.2;
    // `dump` serializes the body, which escapes quotes and line breaks in the prompts.
    req.body = body.dump();
    ChatResult result;
    auto answer = exchange(std::move(req), r.cancel);
    if (auto* error = std::get_if<UpstreamError>(&answer)) {
        result.error = *error;
        return result;
    }
    const Json& reply = std::get<Json>(answer);
    // Points into `answer`, which must stay alive and unchanged until the text is copied out. It
    // stays null unless every level down to choices[0].message.content has the expected type.
    const Json* content = nullptr;
    if (reply.is_object() && reply.contains("choices") && reply["choices"].is_array() && !reply["choices"].empty()) {
        const Json& choice = reply["choices"][0];
        if (choice.is_object() && choice.contains("message") && choice["message"].is_object() &&
            choice["message"].contains("content") && choice["message"]["content"].is_string()) {
            content = &choice["message"]["content"];
        }
    }
    // Null means no usable message was found; an empty content string is not null and passes as a
    // successful, empty text.
    if (content == nullptr) {
        result.error = UpstreamError{0, "the language model sent no message"};
        return result;
    }
    result.text = content->get<std::string>();
    return result;
}

}  // namespace ombrel::proxy
