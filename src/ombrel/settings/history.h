#pragma once
// The dictation history: a small persistent ring buffer of recent raw transcripts (before
// clean-up, template and translation) in history.json beside config.json, so that a dictation
// can be replayed later through whatever template is active then. Newest first, at most
// MAX_ENTRIES, none older than MAX_AGE_SECONDS; short utterances and silence phrases are not
// recorded. Nothing is cached between calls: the file is the history.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/base/json_store.h"
#include "ombrel/settings/config.h"

namespace ombrel::history {

inline constexpr std::size_t MAX_ENTRIES = 50;
inline constexpr double MAX_AGE_SECONDS = 604800;
inline constexpr std::size_t MIN_WORDS = 5;

// The phrases a recogniser produces from silence, compared with the normalised text.
const std::vector<std::string>& HALLUCINATIONS();

// One entry of the file: {"timestamp": seconds, "raw_text": text, "word_count": n}. The
// accessors are tolerant of a hand-edited file: a missing or mistyped member reads as 0 or "".
class Entry {
  public:
    explicit Entry(Json json) : json_(std::move(json)) {}
    double timestamp() const;
    std::string raw_text() const;
    std::int64_t word_count() const;
    const Json& json() const { return json_; }
    bool operator==(const Entry& other) const { return json_ == other.json_; }

  private:
    Json json_;
};

// Whether a text is worth keeping: not empty, not a silence phrase, at least MIN_WORDS words.
bool should_record(std::string_view raw_text);

// The history file on the storage it is built with: its file layer, and its clock for the entries'
// times and ages. Thread-safe: the file's process-wide lock serialises every read-modify-write.
class History {
  public:
    explicit History(Storage storage);

    // Records the text (trimmed) with the current time. False when should_record says no (the
    // file is then not touched). A failed write is logged and throws json_store::SaveError.
    bool add_entry(std::string_view raw_text);

    // The entries, newest first, at most `limit`. Persists the purge on every call.
    std::vector<Entry> get_recent(std::size_t limit = MAX_ENTRIES);

    // Empties the history (the file then holds the empty array); false when that write failed.
    bool clear_all();

    // The menu label: relative time, " — ", the text cut to `max_chars` code points plus "…".
    std::string format_preview(const Entry& entry, std::size_t max_chars = 40) const;

    // relative_time against this store's clock.
    std::string relative_time(double timestamp) const;

  private:
    json_store::TimedLog log_;
};

// "just now", "{m}m ago", "{h}h ago", "yesterday", "{d}d ago" for `timestamp` seen at `now`; "?"
// for a missing or 0 time.
std::string relative_time(double timestamp, double now);

// The path of history.json.
std::string history_path();

}  // namespace ombrel::history
