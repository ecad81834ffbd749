#pragma once
// The one mechanism behind every small JSON store (history, templates, audit, notice state):
// a process-wide lock per file, a tolerant read and an atomic write. Each store keeps only its
// own rules: its path, its log lines and what it does with what it read.
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/base/json.h"
#include "ombrel/base/storage.h"

namespace ombrel::json_store {

// The deepest nesting a store file may have (a record inside the top-level array is level 2);
// deeper text is unreadable. It bounds the parser's and the writer's recursion and what a
// pretty-printed re-save can grow to.
inline constexpr int MAX_DEPTH = 16;
// How many moved-aside copies of an unreadable file are kept per store (the newest ones).
inline constexpr std::size_t KEPT_CORRUPT_COPIES = 3;

// Raised by a store operation whose write failed (the disk is full, the folder read-only, an
// unreadable file could not be moved aside); the details are in the store's log line.
class SaveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// parse_json_limited at the stores' limit.
inline Json parse_limited(std::string_view text, int max_depth = MAX_DEPTH) {
    return parse_json_limited<Json>(text, max_depth);
}

// 2-space indentation, non-ASCII characters kept, one line feed at the end.
std::string to_pretty_text(const Json& value);
// No indentation, non-ASCII characters kept, no line end.
std::string to_compact_text(const Json& value);

// What the top level of the file must be; anything else reads as the empty value of this kind.
enum class Shape { Array, Object };
enum class Layout { Pretty, Compact };

struct Rules {
    Shape shape = Shape::Array;
    Layout layout = Layout::Pretty;
    // Called with the error text when the file exists but cannot be read or parsed (also
    // when it is not UTF-8, nests too deep or has a top level of the wrong kind). Such a file is
    // never overwritten: it is moved aside to `<path>.corrupt-<UTC time>` (the newest
    // KEPT_CORRUPT_COPIES are kept) and the store starts again from the array elements that
    // could still be read on their own.
    std::function<void(const std::string& error)> on_read_failure;
    // Called with the error text when a write fails; the old file stays as it was.
    std::function<void(const std::string& error)> on_write_failure;
};

// One store file, read and written through `storage`. The path is computed at every use (tests
// move OMBREL_HOME between cases). Thread-safe: every read and write requires the file's lock,
// held by the caller for the whole read-modify-write. The lock belongs to the path, not to the
// object, so two stores built on the same file still take turns.
class JsonFile {
  public:
    using Lock = std::unique_lock<std::mutex>;

    JsonFile(Storage storage, std::function<std::string()> path, Rules rules);

    Lock lock() { return Lock(lock_for(path_())); }
    std::string path() const { return path_(); }

    // A missing or blank file gives the empty array or object. One that cannot be read as a
    // whole (see on_read_failure) is moved aside and gives the elements that could be saved.
    // `existed` (when given) tells whether there was a file to read.
    Json read(const Lock& held, bool* existed = nullptr);
    // Creates the folder, then writes atomically. Returns false (after on_write_failure) when
    // any step failed, and also when an unreadable file could not be moved aside (it is then
    // left as it is rather than overwritten).
    bool write(const Lock& held, const Json& value);

    const Storage& storage() const { return storage_; }

  private:
    static std::mutex& lock_for(const std::string& path);
    Json set_aside(const std::string& path, const std::string& text, const std::string& error);

    Storage storage_;
    std::function<std::string()> path_;
    Rules rules_;
    // The unreadable file that could not be moved aside; writes to it are refused.
    std::string stuck_path_;
};

// The `timestamp` member of an entry as a number; 0 when it is missing or not a number.
double timestamp_of(const Json& entry);

// The age rule shared by the timed stores: keeps the objects whose age `now - timestamp` is at
// most `max_age_s` (an entry without a numeric timestamp counts as time 0; entries from the
// future stay), sorts them newest first (stable) and keeps the first `max_entries`. Elements
// that are not objects are dropped.
Json purge_timed(const Json& entries, double now, double max_age_s, std::size_t max_entries);

// The rules of the timed log `name` ("history", "audit"): a pretty array; a file that cannot be
// read logs the warning "{name} load failed ({error}) — starting fresh", a failed write the error
// "{name} save failed: {error}".
Rules timed_log_rules(const std::string& name);

// A timed log (history, audit): an array of entries, newest first, purged by purge_timed at
// every write, ages taken on the storage's clock. `is_entry` narrows which objects count as
// entries (others are dropped). Every operation holds the file's lock for its whole
// read-modify-write. Thread-safe.
class TimedLog {
  public:
    TimedLog(Storage storage, std::function<std::string()> path, Rules rules, double max_age_s, std::size_t max_entries,
             std::function<bool(const Json&)> is_entry = {});

    // Reads the file, appends `entry`, purges and writes; false when the write failed.
    bool append(Json entry);
    // Reads and purges the file, writes the purged list back when the purge changed it and
    // returns its first `limit` entries.
    Json recent(std::size_t limit);
    // The same entries, each wrapped in the store's own entry type.
    template <typename EntryType>
    std::vector<EntryType> recent_as(std::size_t limit) {
        std::vector<EntryType> out;
        for (Json& e : recent(limit)) {
            out.emplace_back(std::move(e));
        }
        return out;
    }
    // Writes the empty array; false when the write failed.
    bool clear();
    std::string path() const { return file_.path(); }
    const Storage& storage() const { return file_.storage(); }

  private:
    Json purge(const Json& list) const;

    JsonFile file_;
    double max_age_s_;
    std::size_t max_entries_;
    std::function<bool(const Json&)> is_entry_;
};

// The text member `key` of an object; `fallback` when it is missing or not text, or when `object`
// is not an object.
std::string string_member(const Json& object, const char* key, const std::string& fallback = "");
// The integer member `key` of `object`, or 0 when it is absent or not an integer.
std::int64_t int_member(const Json& object, const char* key);
// A value as text: a string as it is, null as empty, anything else as its JSON.
std::string text_form(const Json& value);
// The member `key` of an object as text (text_form); `fallback` when it is missing or null, or
// when `object` is not an object.
std::string text_member(const Json& object, const char* key, const std::string& fallback = "");

}  // namespace ombrel::json_store
