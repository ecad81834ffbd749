#pragma once
// The OpenAI-compatible services behind the proxy: audio transcriptions and chat completions.
#include <atomic>
#include <optional>
#include <string>

namespace ombrel::proxy {

struct UpstreamError {
    int status = 0;       // HTTP status; 0 when the service could not be reached or answered garbage
    std::string message;  // the service's own message, safe to pass on (never holds the key)
};

struct SpeechRequest {
    std::string audio;
    std::string filename;      // audio.ogg or audio.wav
    std::string content_type;  // audio/ogg or audio/wav
    std::string model;
    std::string language;  // empty: let the service detect it
    std::string prompt;    // vocabulary hints; empty for none
    std::string key;
    const std::atomic<bool>* cancel = nullptr;  // set when the client has gone away
};

struct SpeechResult {
    std::optional<UpstreamError> error;
    std::string text;
    std::string language;  // as the service names it (a code or an English name); may be empty
};

struct ChatRequest {
    std::string system;
    std::string user;
    std::string model;
    std::string key;
    const std::atomic<bool>* cancel = nullptr;  // set when the client has gone away
};

struct ChatResult {
    std::optional<UpstreamError> error;
    std::string text;
};

// Thread-safe: one instance serves every request.
class Upstream {
  public:
    virtual ~Upstream() = default;
    virtual SpeechResult transcribe(const SpeechRequest& request) = 0;
    virtual ChatResult chat(const ChatRequest& request) = 0;
};

}  // namespace ombrel::proxy
