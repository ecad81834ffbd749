#include "ombrel/settings/api_key.h"

#include "ombrel/base/json_store.h"
#include "ombrel/base/text.h"

namespace ombrel::api_key {

namespace {
constexpr const char* kXaiPrefix = "xai-";
constexpr const char* kAnthropicPrefix = "sk-ant-";
constexpr const char* kOpenAiPrefix = "sk-";
constexpr const char* kGroqPrefix = "gsk_";
constexpr const char* kGooglePrefix = "AIza";

using json_store::string_member;
}  // namespace

std::string get_effective_api_key(const Json& config) {
    return text::strip(string_member(config, "groq_api_key"));
}

std::pair<std::string, Json> get_active_provider_config(const Json& config) {
    std::string id = text::lower_ascii(text::strip(string_member(config, "active_provider")));
    if (id.empty()) {
        id = "groq";
    }
    auto providers = config.find("providers");
    if (providers != config.end() && providers->is_object()) {
        auto block = providers->find(id);
        if (block != providers->end() && block->is_object()) {
            return {id, *block};
        }
    }
    return {"groq", Json{{"key", get_effective_api_key(config)}, {"model", "llama-3.3-70b-versatile"}}};
}

std::optional<std::string> describe_non_groq_key(const std::string& key) {
    const std::string k = text::lower_ascii(text::strip(key));
    const std::string tail = std::string("Ombrel uses Groq. Get your free Groq key at ") + GROQ_KEYS_URL;
    if (text::starts_with(k, kXaiPrefix)) {
        return "That looks like a Grok (xAI) key — different company, very similar name. " + tail;
    }
    if (text::starts_with(k, kAnthropicPrefix)) {
        return "That looks like an Anthropic Claude key. " + tail;
    }
    if (text::starts_with(k, kOpenAiPrefix)) {
        return "That looks like an OpenAI key. " + tail;
    }
    return std::nullopt;
}

std::string describe_provider_key_format(const std::string& provider) {
    if (provider == "openai") {
        return std::string("Starts with `") + kOpenAiPrefix + "` (not `" + kAnthropicPrefix + "`). From " +
               OPENAI_KEYS_URL;
    }
    if (provider == "anthropic") {
        return std::string("Starts with `") + kAnthropicPrefix + "`. From " + ANTHROPIC_KEYS_URL;
    }
    if (provider == "groq") {
        return std::string("Starts with `") + kGroqPrefix + "`. Free at " + GROQ_KEYS_URL;
    }
    if (provider == "google") {
        return std::string(kGooglePrefix) + "... format. From " + GOOGLE_KEYS_URL;
    }
    if (provider == "custom") {
        return "Whatever your endpoint requires. Some endpoints (LM Studio, Ollama) need no key.";
    }
    return "";
}

}  // namespace ombrel::api_key
