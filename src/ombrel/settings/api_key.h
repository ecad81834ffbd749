#pragma once
// Readers over the configuration for the Groq key and the active clean-up provider, and the
// texts that tell users which kind of key belongs where.
#include <optional>
#include <string>
#include <utility>

#include "ombrel/settings/config.h"

namespace ombrel::api_key {

inline constexpr const char* GROQ_KEYS_URL = "https://console.groq.com/keys";
inline constexpr const char* OPENAI_KEYS_URL = "https://platform.openai.com/api-keys";
inline constexpr const char* ANTHROPIC_KEYS_URL = "https://console.anthropic.com/settings/keys";
inline constexpr const char* GOOGLE_KEYS_URL = "https://aistudio.google.com/app/apikey";

std::string get_effective_api_key(const Json& config);
// (provider id, provider block) of the clean-up provider of local mode.
std::pair<std::string, Json> get_active_provider_config(const Json& config);
// A warning when the key belongs to another vendor; nothing for any other key.
std::optional<std::string> describe_non_groq_key(const std::string& key);
std::string describe_provider_key_format(const std::string& provider);

}  // namespace ombrel::api_key
