#include "ombrel/base/json_store.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>

#include "ombrel/base/atomic_file.h"
#include "ombrel/base/log.h"

namespace ombrel::json_store {

namespace {

// The parser's message quotes the text it last read, which may be a piece of a dictation or
// bytes that are not UTF-8; the log gets the position and the kind of error only.
std::string describe_parse_error(const std::exception& e) {
    std::string what = e.what();
    auto quoted = what.find("; last read:");
    if (quoted != std::string::npos) {
        what.erase(quoted);
    }
    return what;
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The top-level elements of a JSON array, as slices of `text`, found by following strings and
// brackets only (no parse, no recursion), so that a damaged element or a cut end costs that
// element alone. Empty when the text does not start as an array.
std::vector<std::string_view> array_elements(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = text.find_first_not_of(" \t\r\n");
    if (i == std::string_view::npos || text[i] != '[') {
        return out;
    }
    ++i;
    std::size_t start = i;
    std::size_t depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (depth == 0 && (c == ',' || c == ']')) {
            out.push_back(text.substr(start, i - start));
            if (c == ']') {
                return out;
            }
            start = i + 1;
        }
    }
    out.push_back(text.substr(start));  // the file was cut inside this element
    return out;
}

// Each element that parses on its own, in order.
Json readable_elements(std::string_view text) {
    Json kept = Json::array();
    for (std::string_view piece : array_elements(text)) {
        if (is_blank(piece)) {
            continue;
        }
        try {
            kept.push_back(parse_limited(piece, MAX_DEPTH - 1));
        } catch (const std::exception&) {
            // this element is lost; the rest are kept and the original stays beside the store
        }
    }
    return kept;
}

std::string utc_stamp(double seconds) {
    auto t = static_cast<std::time_t>(std::isfinite(seconds) && seconds > 0 && seconds < 1e15 ? seconds : 0);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return std::string(buf, n);
}

std::string base_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Moves `path` to a free `<path>.corrupt-<stamp>[-n]` name and removes all but the newest
// copies. Returns the new path; throws FileError when the move failed.
std::string move_aside(const Storage& storage, const std::string& path) {
    FileLayer& fs = *storage.files;
    const std::string dir = parent_dir(path);
    const std::string prefix = base_name(path) + ".corrupt-";
    std::vector<std::string> names = fs.list(dir);
    std::string name = prefix + utc_stamp(storage.clock->now());
    for (int n = 2; std::find(names.begin(), names.end(), name) != names.end(); ++n) {
        name = prefix + utc_stamp(storage.clock->now()) + "-" + std::to_string(n);
    }
    const std::string aside = dir + "/" + name;
    fs.rename(path, aside);
    try {
        fs.sync_dir(dir);
    } catch (const FileError&) {
        // the move happened; only its durability across a power cut is weaker
    }
    names.push_back(name);
    std::vector<std::string> copies;
    for (const std::string& n : names) {
        if (n.compare(0, prefix.size(), prefix) == 0) {
            copies.push_back(n);
        }
    }
    // The stamps sort by time; a "-n" suffix sorts after its plain twin, as it came later.
    std::sort(copies.begin(), copies.end());
    for (std::size_t i = 0; i + KEPT_CORRUPT_COPIES < copies.size(); ++i) {
        fs.remove(dir + "/" + copies[i]);
    }
    return aside;
}

}  // namespace

std::string to_pretty_text(const Json& value) {
    // Invalid UTF-8 in a value (a recogniser's odd byte) is replaced rather than failing the save.
    return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string to_compact_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

JsonFile::JsonFile(Storage storage, std::function<std::string()> path, Rules rules)
    : storage_(std::move(storage)), path_(std::move(path)), rules_(std::move(rules)) {}

std::mutex& JsonFile::lock_for(const std::string& path) {
    static std::mutex registry_mutex;
    // Never erased: a run has a handful of store paths, and a reference must stay valid.
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::lock_guard guard(registry_mutex);
    auto& slot = registry[path];
    if (!slot) {
        slot = std::make_unique<std::mutex>();
    }
    return *slot;
}

Json JsonFile::set_aside(const std::string& path, const std::string& text, const std::string& error) {
    if (rules_.on_read_failure) {
        rules_.on_read_failure(error);
    }
    Json kept = rules_.shape == Shape::Array ? readable_elements(text) : Json::object();
    std::string aside;
    try {
        aside = move_aside(storage_, path);
    } catch (const FileError& e) {
        log::error("Could not move the unreadable {} aside ({}); it is left as it is and not written", path, e.what());
        stuck_path_ = path;
        return rules_.shape == Shape::Array ? Json::array() : Json::object();
    }
    stuck_path_.clear();
    log::warning("Moved the unreadable {} to {}", path, aside);
    if (!kept.empty()) {
        log::info("Kept {} readable entries of {}", kept.size(), path);
        write(Lock(), kept);
    }
    return kept;
}

Json JsonFile::read(const Lock& /*held*/, bool* existed) {
    const Json empty = rules_.shape == Shape::Array ? Json::array() : Json::object();
    const std::string path = path_();
    if (existed != nullptr) {
        *existed = false;
    }
    std::optional<std::string> text;
    try {
        text = storage_.files->read(path);
    } catch (const FileError& e) {
        if (rules_.on_read_failure) {
            rules_.on_read_failure(e.what());
        }
        stuck_path_ = path;  // there may be data behind the error: never write over it
        return empty;
    }
    if (!text) {
        stuck_path_.clear();
        return empty;
    }
    if (existed != nullptr) {
        *existed = true;
    }
    if (is_blank(*text)) {
        // Nothing to lose: an emptied file simply starts the store again.
        if (rules_.on_read_failure) {
            rules_.on_read_failure("the file is empty");
        }
        stuck_path_.clear();
        if (existed != nullptr) {
            *existed = false;  // the caller writes a fresh store over it
        }
        return empty;
    }
    // After a move the file is the fresh store, or gone: either way the caller's next write is due.
    auto unreadable = [&](const std::string& error) {
        if (existed != nullptr) {
            *existed = false;
        }
        return set_aside(path, *text, error);
    };
    Json value;
    try {
        value = parse_limited(*text);
    } catch (const JsonDepthError& e) {
        return unreadable(e.what());
    } catch (const Json::exception& e) {
        return unreadable(describe_parse_error(e));
    }
    bool right_shape = rules_.shape == Shape::Array ? value.is_array() : value.is_object();
    if (!right_shape) {
        return unreadable(rules_.shape == Shape::Array ? "not a JSON array" : "not a JSON object");
    }
    stuck_path_.clear();
    return value;
}

bool JsonFile::write(const Lock& /*held*/, const Json& value) {
    const std::string path = path_();
    try {
        if (path == stuck_path_) {
            throw FileError("the unreadable file '" + path + "' could not be moved aside");
        }
        std::string text = rules_.layout == Layout::Pretty ? to_pretty_text(value) : to_compact_text(value);
        storage_.files->make_dirs(parent_dir(path));
        write_file_atomic(*storage_.files, path, text);
        return true;
    } catch (const std::exception& e) {
        if (rules_.on_write_failure) {
            rules_.on_write_failure(e.what());
        }
        return false;
    }
}

double timestamp_of(const Json& entry) {
    if (!entry.is_object()) {
        return 0;
    }
    auto it = entry.find("timestamp");
    if (it == entry.end() || !it->is_number()) {
        return 0;
    }
    double ts = it->get<double>();
    return std::isfinite(ts) ? ts : 0;
}

Json purge_timed(const Json& entries, double now, double max_age_s, std::size_t max_entries) {
    std::vector<std::pair<double, const Json*>> kept;
    if (entries.is_array()) {
        for (const Json& e : entries) {
            if (!e.is_object()) {
                continue;
            }
            double ts = timestamp_of(e);
            if (now - ts <= max_age_s) {
                kept.emplace_back(ts, &e);
            }
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Json out = Json::array();
    for (std::size_t i = 0; i < kept.size() && i < max_entries; ++i) {
        out.push_back(*kept[i].second);
    }
    return out;
}

Rules timed_log_rules(const std::string& name) {
    return Rules{
        Shape::Array,
        Layout::Pretty,
        [name](const std::string& error) { log::warning("{} load failed ({}) — starting fresh", name, error); },
        [name](const std::string& error) { log::error("{} save failed: {}", name, error); },
    };
}

TimedLog::TimedLog(Storage storage, std::function<std::string()> path, Rules rules, double max_age_s,
                   std::size_t max_entries, std::function<bool(const Json&)> is_entry)
    : file_(std::move(storage), std::move(path), std::move(rules)),
      max_age_s_(max_age_s),
      max_entries_(max_entries),
      is_entry_(std::move(is_entry)) {}

Json TimedLog::purge(const Json& list) const {
    if (!is_entry_) {
        return purge_timed(list, storage().clock->now(), max_age_s_, max_entries_);
    }
    Json entries = Json::array();
    for (const Json& e : list) {
        if (is_entry_(e)) {
            entries.push_back(e);
        }
    }
    return purge_timed(entries, storage().clock->now(), max_age_s_, max_entries_);
}

bool TimedLog::append(Json entry) {
    auto lock = file_.lock();
    Json list = file_.read(lock);
    list.push_back(std::move(entry));
    return file_.write(lock, purge(list));
}

Json TimedLog::recent(std::size_t limit) {
    auto lock = file_.lock();
    bool existed = false;
    Json read = file_.read(lock, &existed);
    Json list = purge(read);
    // Rewriting an unchanged file would only re-indent it, at every menu build.
    if (!existed || list != read) {
        file_.write(lock, list);
    }
    if (list.size() > limit) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(limit), list.end());
    }
    return list;
}

bool TimedLog::clear() {
    auto lock = file_.lock();
    return file_.write(lock, Json::array());
}

std::string string_member(const Json& object, const char* key, const std::string& fallback) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return fallback;
}

std::string text_form(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.is_null() ? "" : value.dump();
}

std::string text_member(const Json& object, const char* key, const std::string& fallback) {
    if (!object.is_object()) {
        return fallback;
    }
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? fallback : text_form(*it);
}

std::int64_t int_member(const Json& object, const char* key) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end() && it->is_number_integer()) {
            return it->get<std::int64_t>();
        }
    }
    return 0;
}

}  // namespace ombrel::json_store
