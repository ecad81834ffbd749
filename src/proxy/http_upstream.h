#pragma once
// Upstream over HTTP: OpenAI-compatible /audio/transcriptions and /chat/completions.
#include <variant>

#include "ombrel/base/http.h"
#include "ombrel/base/json.h"
#include "proxy/options.h"
#include "proxy/upstream.h"

namespace ombrel::proxy {

class HttpUpstream : public Upstream {
  public:
    explicit HttpUpstream(const Options& options);
    SpeechResult transcribe(const SpeechRequest& request) override;
    ChatResult chat(const ChatRequest& request) override;

  private:
    // POSTs and decodes the JSON answer of a 2xx reply; anything else is an UpstreamError.
    std::variant<UpstreamError, Json> exchange(http::Request request, const std::atomic<bool>* cancel);

    std::string stt_base_url_;
    std::string llm_base_url_;
    double timeout_s_;
    http::Client client_;
};

}  // namespace ombrel::proxy
