#include "ombrel/settings/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ombrel/base/atomic_file.h"
#include "ombrel/base/json_store.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/base/text.h"
#include "ombrel/settings/secrets.h"
#include "ombrel/settings/templates.h"

namespace ombrel {

// ---- Config ---------------------------------------------------------------------------------

Config::Config(Json values) : values_(std::move(values)) {
    if (!values_.is_object()) {
        values_ = Json::object();
    }
}

Json Config::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? Json() : *it;
}

bool Config::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

std::string Config::get_string(const std::string& key, const std::string& fallback) const {
    Json v = get(key);
    return v.is_string() ? v.get<std::string>() : fallback;
}

bool Config::get_bool(const std::string& key, bool fallback) const {
    Json v = get(key);
    return v.is_boolean() ? v.get<bool>() : fallback;
}

double Config::get_number(const std::string& key, double fallback) const {
    Json v = get(key);
    return v.is_number() ? v.get<double>() : fallback;
}

std::int64_t Config::get_int(const std::string& key, std::int64_t fallback) const {
    Json v = get(key);
    if (v.is_number_integer()) {
        return v.get<std::int64_t>();
    }
    if (v.is_number()) {
        return static_cast<std::int64_t>(v.get<double>());
    }
    return fallback;
}

namespace {

const Json& default_of(const char* key) {
    return config::DEFAULTS().at(key);
}

}  // namespace

int Config::sample_rate() const {
    return static_cast<int>(get_int("sample_rate", default_of("sample_rate").get<std::int64_t>()));
}

double Config::min_duration() const {
    return get_number("min_duration", default_of("min_duration").get<double>());
}

bool Config::sound_on() const {
    return get_bool("sound_on", default_of("sound_on").get<bool>());
}

bool Config::templates_enabled() const {
    return get_bool("templates_enabled", default_of("templates_enabled").get<bool>());
}

bool Config::history_enabled() const {
    return get_bool("history_enabled", true);
}

std::string Config::mode() const {
    return get_string("mode", default_of("mode").get<std::string>());
}

std::string Config::remote_url() const {
    return get_string("remote_url", default_of("remote_url").get<std::string>());
}

std::string Config::receiver_api_key() const {
    return get_string("receiver_api_key", "");
}

std::string Config::language() const {
    return get_string("language", default_of("language").get<std::string>());
}

std::string Config::output_language() const {
    return get_string("output_language", default_of("output_language").get<std::string>());
}

std::string Config::proxy_url() const {
    return get_string("proxy_url", default_of("proxy_url").get<std::string>());
}

std::string Config::active_template_id() const {
    return get_string("active_template_id", default_of("active_template_id").get<std::string>());
}

std::string Config::active_provider() const {
    return get_string("active_provider", default_of("active_provider").get<std::string>());
}

std::string Config::groq_api_key() const {
    return get_string("groq_api_key", default_of("groq_api_key").get<std::string>());
}

void Config::set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
}

void Config::replace_all(Json values) {
    std::lock_guard lock(mutex_);
    values_ = values.is_object() ? std::move(values) : Json::object();
}

Json Config::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

namespace config {

namespace {

constexpr const char* kGroqModel = "llama-3.3-70b-versatile";

// Ends the process at once: background threads (model warm-ups) may already run, so static
// destructors must not.
[[noreturn]] void exit_now(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

std::string resolve_path(const std::string& path) {
    return path.empty() ? paths::get_config_path() : path;
}

bool is_secret_top_level(const std::string& key) {
    return key == "groq_api_key" || key == "receiver_api_key";
}

// Applies `fn` to every secret value of a configuration map: the two top-level keys and the
// `key` of every provider block.
template <typename Fn>
void for_each_secret(Json& map, Fn&& fn) {
    if (!map.is_object()) {
        return;
    }
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (is_secret_top_level(it.key()) && it->is_string()) {
            fn(it.key(), *it);
        }
    }
    auto providers = map.find("providers");
    if (providers != map.end() && providers->is_object()) {
        for (auto it = providers->begin(); it != providers->end(); ++it) {
            if (it->is_object()) {
                auto key = it->find("key");
                if (key != it->end() && key->is_string()) {
                    fn("providers." + it.key() + ".key", *key);
                }
            }
        }
    }
}

// Unseals every sealed secret of `map` in place. A value that cannot be unsealed loads as empty;
// writes never start from an unsealed map (they re-read the file), so its sealed text survives.
void unseal_secrets(Json& map) {
    auto& s = secrets::sealer();
    for_each_secret(map, [&](const std::string& name, Json& value) {
        std::string text = value.get<std::string>();
        if (!s.is_sealed(text)) {
            return;  // a plain legacy value is accepted and sealed at the next write
        }
        if (auto plain = s.unseal(text)) {
            value = *plain;
        } else {
            log::warning("Could not unseal the secret '{}' (sealed for another user or key); it loads as empty", name);
            value = "";
        }
    });
}

// The parser's message without the library's "[json.exception...] " tag.
std::string parser_message(const std::exception& e) {
    std::string what = e.what();
    if (!what.empty() && what[0] == '[') {
        auto close = what.find("] ");
        if (close != std::string::npos) {
            return what.substr(close + 2);
        }
    }
    return what;
}

Json parse_file(const std::string& path) {
    errno = 0;
    auto text = read_file(path);
    if (!text) {
        throw ConfigError(fmt::format("Cannot load {}: cannot read the file ({})", path,
                                      errno != 0 ? std::strerror(errno) : "unreadable"));
    }
    Json map;
    try {
        map = json_store::parse_limited(*text);
    } catch (const Json::parse_error& e) {
        throw ConfigError(fmt::format("Cannot load {}: not valid JSON: {}", path, parser_message(e)));
    } catch (const JsonDepthError& e) {
        throw ConfigError(fmt::format("Cannot load {}: not valid JSON: {}", path, e.what()));
    }
    if (!map.is_object()) {
        throw ConfigError(fmt::format("Cannot load {}: not a JSON object", path));
    }
    return map;
}

// Writes a whole map in the file format; the caller holds config_write_lock().
void write_map(const Json& map, const std::string& path) {
    write_file_atomic(path, serialize_config(map));
}

Json merge_one_level(const Json& defaults, const Json& file_value) {
    Json merged = defaults;
    for (auto it = file_value.begin(); it != file_value.end(); ++it) {
        merged[it.key()] = it.value();
    }
    return merged;
}

Json merge_providers(const Json& defaults, const Json& file_value) {
    Json merged = defaults;
    for (auto it = file_value.begin(); it != file_value.end(); ++it) {
        Json block = defaults.contains(it.key()) ? defaults[it.key()] : Json::object();
        if (it->is_object()) {
            for (auto f = it->begin(); f != it->end(); ++f) {
                block[f.key()] = f.value();
            }
        }
        merged[it.key()] = block;
    }
    return merged;
}

// The nested maps of a file map, each merged over its defaults.
void merge_nested(Json& file_map) {
    for (const char* nested : {"providers", "stt", "redaction"}) {
        auto it = file_map.find(nested);
        if (it == file_map.end() || !it->is_object()) {
            continue;
        }
        const Json& defaults = DEFAULTS()[nested];
        *it = std::string(nested) == "providers" ? merge_providers(defaults, *it) : merge_one_level(defaults, *it);
    }
}

// Moves an old single custom prompt into the templates store.
void migrate_custom_prompt(const Json& file_map, const std::string& path) {
    try {
        const std::string prompt = text::strip(file_map["custom_prompt"].get<std::string>());
        auto enabled_it = file_map.find("custom_prompt_enabled");
        const bool enabled = enabled_it != file_map.end() && enabled_it->is_boolean() && enabled_it->get<bool>();
        // The configuration lives on the real file system; the templates file beside it too. Its
        // lock belongs to the path, so the run's own templates store waits for this one.
        templates::Templates store(system_storage());
        auto has_migrated = [&store] {
            auto list = store.load_templates();
            return std::any_of(list.begin(), list.end(),
                               [](const templates::Template& t) { return t.name == "My Custom Prompt"; });
        };
        if (has_migrated()) {
            return;
        }
        auto list = store.load_templates();
        list.push_back(templates::Template{"migrated", "My Custom Prompt", prompt, false});
        store.save_templates(list);
        // A failed save is only logged by the store; the old prompt must then stay in the file so
        // that the next start tries again instead of losing it.
        if (!has_migrated()) {
            throw std::runtime_error("the template could not be saved");
        }
        if (enabled) {
            save_config_key("active_template_id", "migrated", path);
            save_config_key("templates_enabled", true, path);
        }
        {
            std::lock_guard lock(config_write_lock());
            Json current_file = parse_file(path);
            current_file.erase("custom_prompt");
            current_file.erase("custom_prompt_enabled");
            write_map(current_file, path);
        }
        log::info("Migrated custom_prompt to templates.json");
    } catch (const std::exception& e) {
        log::warning("Custom prompt migration failed (non-fatal): {}", e.what());
    }
}

void migrate_groq_key(Json& file_map, const std::string& path) {
    try {
        std::string legacy;
        if (auto it = file_map.find("groq_api_key"); it != file_map.end() && it->is_string()) {
            legacy = text::strip(it->get<std::string>());
        }
        Json providers = Json::object();
        if (auto it = file_map.find("providers"); it != file_map.end() && it->is_object() && !it->empty()) {
            providers = *it;
        }
        Json block = providers.contains("groq") && providers["groq"].is_object()
                         ? providers["groq"]
                         : Json{{"key", ""}, {"model", kGroqModel}};
        std::string current =
            block.contains("key") && block["key"].is_string() ? block["key"].get<std::string>() : std::string();
        if (legacy.empty() || !current.empty()) {
            return;
        }
        block["key"] = legacy;
        providers["groq"] = block;
        file_map["providers"] = providers;
        auto active = file_map.find("active_provider");
        if (active == file_map.end() || !active->is_string() || active->get<std::string>().empty()) {
            file_map["active_provider"] = "groq";
        }
        // Written on top of the file as it is now, not as it was parsed, so that the custom-prompt
        // migration's changes (or a key saved meanwhile) are kept.
        {
            std::lock_guard lock(config_write_lock());
            Json current_file = parse_file(path);
            merge_nested(current_file);
            Json current_providers = Json::object();
            if (auto it = current_file.find("providers"); it != current_file.end() && it->is_object() && !it->empty()) {
                current_providers = *it;
            }
            Json current_block = current_providers.contains("groq") && current_providers["groq"].is_object()
                                     ? current_providers["groq"]
                                     : Json{{"key", ""}, {"model", kGroqModel}};
            if (current_block.contains("key") && current_block["key"].is_string() &&
                !current_block["key"].get<std::string>().empty()) {
                return;
            }
            current_block["key"] = legacy;
            current_providers["groq"] = current_block;
            current_file["providers"] = current_providers;
            auto current_active = current_file.find("active_provider");
            if (current_active == current_file.end() || !current_active->is_string() ||
                current_active->get<std::string>().empty()) {
                current_file["active_provider"] = "groq";
            }
            write_map(current_file, path);
        }
        log::info("Migrated legacy groq_api_key into providers.groq.key");
    } catch (const std::exception& e) {
        log::warning("Groq key migration failed (non-fatal): {}", e.what());
    }
}

}  // namespace

std::mutex& config_write_lock() {
    static std::mutex m;
    return m;
}

const Json& DEFAULTS() {
    static const Json defaults = [] {
        Json d = Json::object();
        d["hotkey"] = "alt_r";
        d["hotkey_secondary"] = "ctrl_r";
        d["sample_rate"] = 16000;
        d["min_duration"] = 0.4;
        d["sound_on"] = true;
        d["groq_api_key"] = "";
        d["proxy_url"] = "http://127.0.0.1:8787";
        d["active_template_id"] = "default";
        d["templates_enabled"] = true;
        d["custom_words"] = Json::array();
        d["remote_url"] = "";
        d["language"] = "en";
        d["output_language"] = "off";
        d["pinned_input_languages"] = Json::array({"en"});
        d["pinned_output_languages"] = Json::array({"en"});
        d["onboarding_completed"] = false;
        d["mode"] = "cloud";
        d["active_provider"] = "groq";
        Json providers = Json::object();
        providers["openai"] = Json{{"key", ""}, {"model", "gpt-4o-mini"}};
        providers["anthropic"] = Json{{"key", ""}, {"model", "claude-haiku-4-5"}};
        providers["groq"] = Json{{"key", ""}, {"model", kGroqModel}};
        providers["google"] = Json{{"key", ""}, {"model", "gemini-2.5-flash"}};
        providers["custom"] = Json{{"key", ""}, {"model", ""}, {"url", ""}};
        d["providers"] = providers;
        d["stt"] = Json{{"model_size", "medium.en"}, {"compute", "auto"}};
        d["redaction"] =
            Json{{"enabled", true},
                 {"labels",
                  {"patient name", "person name", "doctor name", "date of birth", "appointment date", "phone number",
                   "email address", "street address", "medicare number", "medical record number", "medication name"}}};
        return d;
    }();
    return defaults;
}

const std::vector<KeyName>& KEY_NAMES() {
    static const std::vector<KeyName> names = [] {
        std::vector<KeyName> n = {
            {"ctrl_l", 0xA2, "left ctrl"},    {"ctrl_r", 0xA3, "right ctrl"},
            {"shift_l", 0xA0, "left shift"},  {"shift_r", 0xA1, "right shift"},
            {"alt_l", 0xA4, "left alt"},      {"alt_r", 0xA5, "right alt"},
            {"cmd_l", 0x5B, "left windows"},  {"cmd_r", 0x5C, "right windows"},
            {"caps_lock", 0x14, "caps lock"}, {"tab", 0x09, "tab"},
            {"space", 0x20, "space"},
        };
        for (std::uint32_t i = 1; i <= 20; ++i) {
            n.push_back({"f" + std::to_string(i), 0x70 + i - 1, "f" + std::to_string(i)});
        }
        n.push_back({"ctrl", 0xA2, ""});
        n.push_back({"shift", 0xA0, ""});
        n.push_back({"alt", 0xA4, ""});
        n.push_back({"cmd", 0x5B, ""});
        return n;
    }();
    return names;
}

const std::vector<std::pair<std::string, std::uint32_t>>& KEYCODE_MAP() {
    static const std::vector<std::pair<std::string, std::uint32_t>> map = [] {
        std::vector<std::pair<std::string, std::uint32_t>> m;
        for (const auto& k : KEY_NAMES()) {
            m.emplace_back(k.setting, k.vk);
        }
        return m;
    }();
    return map;
}

std::optional<std::uint32_t> keycode_for(const std::string& name) {
    for (const auto& [n, code] : KEYCODE_MAP()) {
        if (n == name) {
            return code;
        }
    }
    return std::nullopt;
}

std::string serialize_config(const Json& map) {
    Json sealed = map;
    auto& s = secrets::sealer();
    for_each_secret(sealed, [&](const std::string&, Json& value) {
        std::string text = value.get<std::string>();
        if (!text.empty() && !s.is_sealed(text)) {
            value = s.seal(text);
        }
    });
    return sealed.dump(4, ' ', true) + "\n";
}

Json load_config(const std::string& path_in) {
    const std::string path = resolve_path(path_in);
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        const std::string example = paths::get_config_example_path();
        if (fs::exists(example, ec)) {
            paths::make_dirs(fs::path(path).parent_path().string());
            if (auto text = read_file(example)) {
                try {
                    std::lock_guard lock(config_write_lock());
                    write_file_atomic(path, *text);
                    log::info("Created config from template: {}", path);
                } catch (const std::exception& e) {
                    log::warning("Could not create config from template: {}", e.what());
                }
            }
        }
    }

    Json result = DEFAULTS();
    if (!fs::exists(path, ec)) {
        return result;
    }

    Json file_map = parse_file(path);
    unseal_secrets(file_map);
    merge_nested(file_map);
    for (auto it = file_map.begin(); it != file_map.end(); ++it) {
        result[it.key()] = it.value();
    }
    if (auto it = file_map.find("custom_prompt");
        it != file_map.end() && it->is_string() && !text::strip(it->get<std::string>()).empty()) {
        migrate_custom_prompt(file_map, path);
    }
    migrate_groq_key(file_map, path);
    for (auto it = file_map.begin(); it != file_map.end(); ++it) {
        result[it.key()] = it.value();
    }
    return result;
}

bool save_config_key(const std::string& key, const Json& value, const std::string& path_in) {
    const std::string path = resolve_path(path_in);
    std::lock_guard lock(config_write_lock());
    try {
        // Secrets stay sealed as they are: one that cannot be unsealed is written back unchanged.
        Json map = parse_file(path);
        map[key] = value;
        write_map(map, path);
        return true;
    } catch (const std::exception& e) {
        log::error("Failed to save config key '{}': {}", key, e.what());
        return false;
    }
}

std::set<std::uint32_t> resolve_hotkey_codes(const Json& cfg) {
    std::set<std::uint32_t> codes;
    std::string name = cfg.contains("hotkey") && cfg["hotkey"].is_string() ? cfg["hotkey"].get<std::string>() : "";
    if (name.empty()) {
        log::error("No hotkey configured");
        exit_now(1);
    }
    auto code = keycode_for(name);
    if (!code) {
        std::vector<std::string> names;
        for (const auto& [n, c] : KEYCODE_MAP()) {
            names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        log::error("Unknown hotkey '{}'. Options: {}", name, fmt::join(names, ", "));
        exit_now(1);
    }
    log::info("hotkey: {} (keycode 0x{:02X})", name, *code);
    codes.insert(*code);
    std::string second = cfg.contains("hotkey_secondary") && cfg["hotkey_secondary"].is_string()
                             ? cfg["hotkey_secondary"].get<std::string>()
                             : "";
    if (!second.empty()) {
        if (auto c2 = keycode_for(second)) {
            codes.insert(*c2);
            log::info("hotkey_secondary: {} (keycode 0x{:02X})", second, *c2);
        } else {
            log::warning("Unknown secondary hotkey '{}', ignoring", second);
        }
    }
    return codes;
}

std::set<std::uint32_t> resolve_lock_keycodes(const Json& cfg) {
    std::set<std::uint32_t> codes;
    bool enabled =
        !cfg.contains("double_tap_lock") || !cfg["double_tap_lock"].is_boolean() || cfg["double_tap_lock"].get<bool>();
    if (!enabled) {
        return codes;
    }
    for (const char* key : {"hotkey", "hotkey_secondary"}) {
        if (cfg.contains(key) && cfg[key].is_string()) {
            if (auto c = keycode_for(cfg[key].get<std::string>())) {
                codes.insert(*c);
            }
        }
    }
    return codes;
}

}  // namespace config
}  // namespace ombrel
