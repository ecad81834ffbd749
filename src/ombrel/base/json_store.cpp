#include "ombrel/base/json_store.h"

#include <algorithm>
#include <cmath>

#include "ombrel/base/atomic_file.h"
#include "ombrel/base/log.h"
#include "ombrel/base/wall_clock.h"

namespace ombrel::json_store {

namespace {

// The parser's message quotes the text it last read, which may be a piece of a dictation or
// bytes that are not UTF-8; the log gets the position and the kind of error only.
std::string describe_parse_error(const Json::exception& e) {
    std::string what = e.what();
    auto quoted = what.find("; last read:");
    if (quoted != std::string::npos) {
        what.erase(quoted);
    }
    return what;
}

}  // namespace

std::string to_pretty_text(const Json& value) {
    // Invalid UTF-8 in a value (a recogniser's odd byte) is replaced rather than failing the save.
    return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string to_compact_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

JsonFile::JsonFile(std::function<std::string()> path, Rules rules) : path_(std::move(path)), rules_(std::move(rules)) {}

Json JsonFile::read(const Lock& /*held*/) const {
    const Json empty = rules_.shape == Shape::Array ? Json::array() : Json::object();
    const std::string path = path_();
    std::optional<std::string> text;
    try {
        text = file_layer().read(path);
    } catch (const FileError& e) {
        if (rules_.on_read_failure) {
            rules_.on_read_failure(e.what());
        }
        return empty;
    }
    if (!text) {
        return empty;
    }
    Json value;
    try {
        value = Json::parse(*text);
    } catch (const Json::exception& e) {
        if (rules_.on_read_failure) {
            rules_.on_read_failure(describe_parse_error(e));
        }
        return empty;
    }
    bool right_shape = rules_.shape == Shape::Array ? value.is_array() : value.is_object();
    return right_shape ? value : empty;
}

bool JsonFile::write(const Lock& /*held*/, const Json& value) const {
    const std::string path = path_();
    try {
        std::string text = rules_.layout == Layout::Pretty ? to_pretty_text(value) : to_compact_text(value);
        file_layer().make_dirs(parent_dir(path));
        write_file_atomic(path, text);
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

TimedLog::TimedLog(std::function<std::string()> path, Rules rules, double max_age_s, std::size_t max_entries,
                   std::function<bool(const Json&)> is_entry)
    : file_(std::move(path), std::move(rules)),
      max_age_s_(max_age_s),
      max_entries_(max_entries),
      is_entry_(std::move(is_entry)) {}

Json TimedLog::purge(const Json& list) const {
    if (!is_entry_) {
        return purge_timed(list, wall_clock::now(), max_age_s_, max_entries_);
    }
    Json entries = Json::array();
    for (const Json& e : list) {
        if (is_entry_(e)) {
            entries.push_back(e);
        }
    }
    return purge_timed(entries, wall_clock::now(), max_age_s_, max_entries_);
}

void TimedLog::append(Json entry) {
    auto lock = file_.lock();
    Json list = file_.read(lock);
    list.push_back(std::move(entry));
    file_.write(lock, purge(list));
}

Json TimedLog::recent(std::size_t limit) {
    auto lock = file_.lock();
    Json list = purge(file_.read(lock));
    file_.write(lock, list);
    if (list.size() > limit) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(limit), list.end());
    }
    return list;
}

void TimedLog::clear() {
    auto lock = file_.lock();
    file_.write(lock, Json::array());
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
