#include "ombrel/settings/audit.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "ombrel/base/json_store.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/base/text.h"

namespace ombrel::audit {

namespace {

using json_store::string_member;

}  // namespace

double Entry::timestamp() const {
    return json_store::timestamp_of(json_);
}
std::string Entry::raw_text() const {
    return string_member(json_, "raw_text");
}
std::string Entry::redacted_text() const {
    return string_member(json_, "redacted_text");
}
std::string Entry::provider() const {
    return string_member(json_, "provider");
}
std::string Entry::model() const {
    return string_member(json_, "model");
}

Json Entry::counts() const {
    if (json_.is_object()) {
        auto it = json_.find("counts");
        if (it != json_.end() && it->is_object()) {
            return *it;
        }
    }
    return Json::object();
}

std::int64_t Entry::redaction_count() const {
    return json_store::int_member(json_, "redaction_count");
}

std::string audit_path() {
    return paths::beside_config("audit.json");
}

Json category_counts(const std::vector<std::string>& placeholders) {
    Json counts = Json::object();
    for (const std::string& placeholder : placeholders) {
        std::size_t b = 0;
        std::size_t e = placeholder.size();
        while (b < e && (placeholder[b] == '[' || placeholder[b] == ']')) {
            ++b;
        }
        while (e > b && (placeholder[e - 1] == '[' || placeholder[e - 1] == ']')) {
            --e;
        }
        std::string inner = placeholder.substr(b, e - b);
        auto underscore = inner.rfind('_');
        std::string prefix = underscore == std::string::npos ? inner : inner.substr(0, underscore);
        auto it = counts.find(prefix);
        if (it == counts.end()) {
            counts[prefix] = 1;
        } else {
            *it = it->get<std::int64_t>() + 1;
        }
    }
    return counts;
}

Audit::Audit(Storage storage)
    : log_(std::move(storage), audit_path, json_store::timed_log_rules("audit"), MAX_AGE_SECONDS, MAX_ENTRIES) {}

bool Audit::add_entry(std::string_view raw_text, std::string_view redacted_text,
                      const std::vector<std::string>& placeholders, std::string_view provider, std::string_view model) {
    std::string raw = text::strip(raw_text);
    if (raw.empty()) {
        return false;
    }
    Json entry = Json::object();
    entry["timestamp"] = log_.storage().clock->now();
    entry["raw_text"] = raw;
    entry["redacted_text"] = text::strip(redacted_text);
    entry["counts"] = category_counts(placeholders);
    entry["redaction_count"] = placeholders.size();
    entry["provider"] = std::string(provider);
    entry["model"] = std::string(model);
    if (!log_.append(std::move(entry))) {
        throw json_store::SaveError("the audit could not be saved");
    }
    return true;
}

std::vector<Entry> Audit::get_recent(std::size_t limit) {
    return log_.recent_as<Entry>(limit);
}

bool Audit::clear_all() {
    return log_.clear();
}

std::string format_counts(const Json& counts) {
    if (!counts.is_object() || counts.empty()) {
        return "no redactions";
    }
    std::vector<std::pair<std::string, std::string>> items;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        std::string n =
            it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, Json::error_handler_t::replace);
        items.emplace_back(it.key(), n);
    }
    std::sort(items.begin(), items.end());
    std::string out;
    for (const auto& [prefix, n] : items) {
        if (!out.empty()) {
            out += " · ";
        }
        out += prefix + "×" + n;
    }
    return out;
}

std::string format_timestamp(double ts) {
    if (ts == 0 || !(ts > -1e15 && ts < 1e15)) {
        return "?";
    }
    auto t = static_cast<std::time_t>(std::floor(ts));
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) {
        return "?";
    }
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return std::string(buf, n);
}

}  // namespace ombrel::audit
