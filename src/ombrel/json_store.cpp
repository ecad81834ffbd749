/*
 * Keeps one JSON value in a file whose path is asked for again at each read and write. Reads turn
 * file and parse failures into an empty value of the expected shape, and writes turn failures into
 * false; both report them through optional callbacks. The lock argument is not used inside: it
 * makes the caller show a lock around the access. Free helpers trim timestamped lists.
 */
#include "ombrel/json_store.h"

#include <algorithm>
#include <cmath>

#include "ombrel/atomic_file.h"

namespace ombrel::json_store {

namespace {

// The parser's message quotes the text it last read, which may be a piece of a dictation or
// bytes that are not UTF-8; the log gets the position and the kind of error only.
std::string describe_parse_error(const Json::exception& e) {
    std::string what = e.what();
    // Everything from this marker on is cut, including any "; expected ..." text after the quoted
    // piece.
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
    // Nothing to read is not a failure, so the empty value comes back without a callback.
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
    // Valid JSON of the other kind, such as {} where an array is expected, also gives the empty
    // value, without a callback.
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
    // NaN would break the ordering that the sort in purge_timed relies on, so it counts as 0.
    return std::isfinite(ts) ? ts : 0;
}

// With now 100 and a maximum age of 30, timestamps 60, 80 and 95 give 95, 80; a max_entries of 1
// leaves 95. An entry without a usable timestamp counts as 0, and one in the future has a negative
// age and stays.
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

}  // namespace ombrel::json_store
