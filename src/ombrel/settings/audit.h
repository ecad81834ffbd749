#pragma once
// The privacy audit log: for each local dictation, the raw transcript (which stays on this
// machine) beside the redacted text that went to the clean-up provider, the number of values
// masked per category, and the provider and model. audit.json beside config.json, newest first,
// at most MAX_ENTRIES, none older than MAX_AGE_SECONDS; separate from the history so that
// clearing one leaves the other alone. The entity map itself is never stored.
//
// Entries read from the file are written back as they were read, members unknown here included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/base/json_store.h"
#include "ombrel/settings/config.h"

namespace ombrel::audit {

inline constexpr std::size_t MAX_ENTRIES = 20;
inline constexpr double MAX_AGE_SECONDS = 604800;

// One entry: timestamp, raw_text, redacted_text, counts, redaction_count, provider, model.
// The accessors are tolerant of a hand-edited file: missing or mistyped members read as empty.
class Entry {
  public:
    explicit Entry(Json json) : json_(std::move(json)) {}
    double timestamp() const;
    std::string raw_text() const;
    std::string redacted_text() const;
    // Placeholder prefix to count ("PERSON": 2), in the order first met; an empty object when
    // missing.
    Json counts() const;
    std::int64_t redaction_count() const;
    std::string provider() const;
    std::string model() const;
    const Json& json() const { return json_; }

  private:
    Json json_;
};

// The placeholder prefixes of an entity map's placeholders ("[PHONE_2]" counts for PHONE), in
// the order first met.
Json category_counts(const std::vector<std::string>& placeholders);

// The audit file on the storage it is built with (its file layer, and its clock for the entries'
// times and ages). Thread-safe: the file's process-wide lock serialises every read-modify-write.
class Audit {
  public:
    explicit Audit(Storage storage);

    // Adds an entry for one local dictation. `placeholders` are the keys of the entity map (in
    // its order). False, with nothing written, when the raw transcript is empty or white space.
    // A failed write is logged and throws json_store::SaveError.
    bool add_entry(std::string_view raw_text, std::string_view redacted_text,
                   const std::vector<std::string>& placeholders, std::string_view provider = "",
                   std::string_view model = "");

    // The same for any map of placeholder to original text (std::map, a vector of pairs, ...).
    template <typename EntityMap>
    bool add_entry(std::string_view raw_text, std::string_view redacted_text, const EntityMap& entity_map,
                   std::string_view provider = "", std::string_view model = "") {
        std::vector<std::string> placeholders;
        for (const auto& [placeholder, original] : entity_map) {
            (void)original;
            placeholders.emplace_back(placeholder);
        }
        return add_entry(raw_text, redacted_text, placeholders, provider, model);
    }

    // The entries, newest first, at most `limit`. Persists the purge on every call (a missing
    // file becomes one holding []).
    std::vector<Entry> get_recent(std::size_t limit = MAX_ENTRIES);

    // Empties the audit; false when that write failed.
    bool clear_all();

  private:
    json_store::TimedLog log_;
};

// "EMAIL×2 · PHONE×1" (sorted by prefix); "no redactions" for an empty or missing map.
std::string format_counts(const Json& counts);

// Local "%Y-%m-%d %H:%M"; "?" for 0.
std::string format_timestamp(double timestamp);

// The path of audit.json.
std::string audit_path();

}  // namespace ombrel::audit
