#pragma once
// Clean-up of one text by the user's cloud language model (local mode): OpenAI-compatible chat
// completions (openai, groq, custom), Anthropic messages and Google Gemini generate-content.
// One HTTP client for the module, shared by every call; all functions are thread-safe.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "ombrel/settings/config.h"

namespace ombrel::llm_providers {

// The default system prompt, used whenever the caller gives none.
extern const char* const CLEANUP_PROMPT;

// Every failure of a request. `status_code` is absent when no response was received.
class ProviderError : public std::runtime_error {
  public:
    ProviderError(const std::string& message, std::string provider, std::optional<long> status_code = std::nullopt,
                  std::string body = "");
    const std::string& provider() const { return provider_; }
    const std::optional<long>& status_code() const { return status_code_; }
    const std::string& body() const { return body_; }

  private:
    std::string provider_;
    std::optional<long> status_code_;
    std::string body_;
};

// The API base addresses of the vendors, by provider id: openai, groq, anthropic, google.
using Endpoints = std::map<std::string, std::string>;
// The vendors' public addresses (tests aim their own Endpoints at loopback servers).
const Endpoints& vendor_endpoints();

// The cleaned text. `provider_config` is the provider's settings block (key, model, url);
// `system_prompt` empty means CLEANUP_PROMPT. Throws ProviderError; never retries. An empty
// answer returns `text` unchanged.
std::string clean_text(const std::string& text, const std::string& provider, const Json& provider_config,
                       const std::string& system_prompt = "", double timeout_s = 30.0,
                       const Endpoints& endpoints = vendor_endpoints());

// (success, detail) of a one-word round trip, for the settings window's connection test.
std::pair<bool, std::string> probe_connection(const std::string& provider, const Json& provider_config,
                                              double timeout_s = 10.0, const Endpoints& endpoints = vendor_endpoints());

std::string _openai_compat(const std::string& text, const std::string& base_url, const std::string& key,
                           const std::string& model, const std::string& system_prompt, double timeout_s,
                           const std::string& provider);
std::string _anthropic(const std::string& text, const std::string& base_url, const std::string& key,
                       const std::string& model, const std::string& system_prompt, double timeout_s);
std::string _google(const std::string& text, const std::string& base_url, const std::string& key,
                    const std::string& model, const std::string& system_prompt, double timeout_s);

}  // namespace ombrel::llm_providers
