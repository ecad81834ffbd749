/*
 * Keeps a log of recent dictations in a JSON file and words its entries for a menu. A new text
 * first passes should_record, is then stamped from the storage's clock and appended to the log,
 * which was given the age and count limits when it was built. Reading wraps the stored objects in
 * Entry, and relative_time copes with absent or absurd times. History holds no entries of its own,
 * so each call goes back to the log.
 */
#include "ombrel/settings/history.h"

#include <algorithm>
#include <cmath>

#include "ombrel/base/json_store.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/base/text.h"

namespace ombrel::history {

namespace {

bool is_trim_punct(char c) {
    return c == '.' || c == '!' || c == '?' || c == ',';
}

// Trims blanks, then punctuation at both ends, then lowers the ASCII letters: " Thank you. "
// becomes "thank you". A text of punctuation alone, such as "...", comes out empty and so matches
// the empty phrase in HALLUCINATIONS.
std::string normalise(std::string_view raw) {
    std::string s = text::strip(raw);
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && is_trim_punct(s[b])) {
        ++b;
    }
    while (e > b && is_trim_punct(s[e - 1])) {
        --e;
    }
    return text::lower_ascii(std::string_view(s).substr(b, e - b));
}

}  // namespace

const std::vector<std::string>& HALLUCINATIONS() {
    static const std::vector<std::string> phrases = {
        "thank you", "please subscribe", "thanks for watching", "thank you for watching", "bye", "you", "thanks", "",
    };
    return phrases;
}

double Entry::timestamp() const {
    return json_store::timestamp_of(json_);
}

std::string Entry::raw_text() const {
    return json_store::string_member(json_, "raw_text");
}

std::int64_t Entry::word_count() const {
    return json_store::int_member(json_, "word_count");
}

std::string history_path() {
    return paths::beside_config("history.json");
}

bool should_record(std::string_view raw_text) {
    if (text::strip(raw_text).empty()) {
        return false;
    }
    const std::string norm = normalise(raw_text);
    // The whole text has to equal a phrase: a longer sentence that merely contains "thank you"
    // goes on to the word count.
    for (const auto& phrase : HALLUCINATIONS()) {
        if (norm == phrase) {
            return false;
        }
    }
    return text::split_whitespace(raw_text).size() >= MIN_WORDS;
}

History::History(Storage storage)
    // A hand-edited file may hold anything; only objects with a text to replay are entries.
    : log_(std::move(storage), history_path, json_store::timed_log_rules("history"), MAX_AGE_SECONDS, MAX_ENTRIES,
           [](const Json& e) { return e.is_object() && e.contains("raw_text") && e["raw_text"].is_string(); }) {}

bool History::add_entry(std::string_view raw_text) {
    if (!should_record(raw_text)) {
        return false;
    }
    Json entry = Json::object();
    entry["timestamp"] = log_.storage().clock->now();
    entry["raw_text"] = text::strip(raw_text);
    entry["word_count"] = text::split_whitespace(raw_text).size();
    if (!log_.append(std::move(entry))) {
        throw json_store::SaveError("the history could not be saved");
    }
    return true;
}

std::vector<Entry> History::get_recent(std::size_t limit) {
    return log_.recent_as<Entry>(limit);
}

bool History::clear_all() {
    return log_.clear();
}

std::string History::relative_time(double timestamp) const {
    return history::relative_time(timestamp, log_.storage().clock->now());
}

// Units are rounded down: 7199 seconds read as "1h ago", 172799 as "yesterday" and 172800 as "2d
// ago". A time in the future counts as 0 seconds and reads as "just now".
std::string relative_time(double ts, double now) {
    if (ts == 0 || !std::isfinite(ts)) {
        return "?";
    }
    // Clamped so that an absurd hand-edited time cannot overflow the integer conversions.
    double diff = std::clamp(std::trunc(now - ts), 0.0, 1e15);
    if (diff < 60) {
        return "just now";
    }
    if (diff < 3600) {
        return fmt::format("{}m ago", static_cast<long long>(diff / 60));
    }
    if (diff < 86400) {
        return fmt::format("{}h ago", static_cast<long long>(diff / 3600));
    }
    auto days = static_cast<long long>(diff / 86400);
    return days == 1 ? std::string("yesterday") : fmt::format("{}d ago", days);
}

std::string History::format_preview(const Entry& entry, std::size_t max_chars) const {
    std::string body = entry.raw_text();
    auto cps = text::to_code_points(body);
    // Counted in code points, not bytes, so the cut cannot split a UTF-8 character. A text of
    // exactly `max_chars` stays whole.
    if (cps.size() > max_chars) {
        cps.resize(max_chars);
        body = text::rstrip(text::from_code_points(cps)) + "…";
    }
    return relative_time(entry.timestamp()) + " — " + body;
}

}  // namespace ombrel::history
