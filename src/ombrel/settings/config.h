#pragma once
// The configuration: config.json with its defaults, migrations and sealed secrets, the shared
// in-memory map, and the hotkey name table.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ombrel/base/json.h"

namespace ombrel {

// The one configuration map shared by the dispatcher, the pipelines and the tray.
// Every read copies a value out and every write replaces one top-level key whole, under one
// lock, so no reader ever sees a half-changed nested map. Thread-safe.
class Config {
  public:
    Config() = default;
    explicit Config(Json values);

    Json get(const std::string& key) const;  // null when absent
    bool contains(const std::string& key) const;
    std::string get_string(const std::string& key, const std::string& fallback = "") const;
    bool get_bool(const std::string& key, bool fallback) const;
    double get_number(const std::string& key, double fallback) const;
    std::int64_t get_int(const std::string& key, std::int64_t fallback) const;

    // Typed readers of the settings the program uses. A value that is absent or of another type
    // reads as its default: config::DEFAULTS(), or the one named here for the keys it leaves out.
    int sample_rate() const;
    double min_duration() const;
    bool sound_on() const;
    bool templates_enabled() const;
    bool history_enabled() const;  // default true
    std::string mode() const;      // "cloud" or "local"
    bool local_mode() const { return mode() == "local"; }
    std::string remote_url() const;
    std::string receiver_api_key() const;  // default ""
    std::string language() const;
    std::string output_language() const;
    std::string proxy_url() const;
    std::string active_template_id() const;
    std::string active_provider() const;
    std::string groq_api_key() const;

    void set(const std::string& key, Json value);
    // Replaces every value, as after a reload of the file.
    void replace_all(Json values);
    Json snapshot() const;

  private:
    mutable std::mutex mutex_;
    Json values_ = Json::object();
};

// Raised by load_config when config.json exists but is not a JSON object.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace config {

// The defaults, in their documented order.
const Json& DEFAULTS();
// Every key a hotkey setting can name, in the documented order: the setting's name, the Windows
// virtual-key code and the keyboard listener's name of that key (empty for the generic "ctrl",
// "shift", "alt" and "cmd", which stand for the left key).
struct KeyName {
    std::string setting;
    std::uint32_t vk;
    std::string listener;
};
const std::vector<KeyName>& KEY_NAMES();
// Hotkey names with their Windows virtual-key codes, in the documented order.
const std::vector<std::pair<std::string, std::uint32_t>>& KEYCODE_MAP();
std::optional<std::uint32_t> keycode_for(const std::string& name);

// Loads `path` (default: the configuration path) merged over the defaults, running the
// one-time migrations. Throws ConfigError when the file is not valid JSON.
Json load_config(const std::string& path = "");

// Sets one top-level key in the file; never throws. False when it was not saved (the failure is
// logged); the caller tells the user.
bool save_config_key(const std::string& key, const Json& value, const std::string& path = "");

// The file format: 4-space indentation, non-ASCII escaped, secrets sealed, one line end.
std::string serialize_config(const Json& map);

// Ends the process with status 1 when the primary hotkey is empty or unknown.
std::set<std::uint32_t> resolve_hotkey_codes(const Json& cfg);
std::set<std::uint32_t> resolve_lock_keycodes(const Json& cfg);

// The lock around every read-modify-write of config.json in this process.
std::mutex& config_write_lock();

}  // namespace config
}  // namespace ombrel
