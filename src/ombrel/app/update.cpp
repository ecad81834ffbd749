/*
 * Compares version texts, asks the server for its current release and notice, builds the About
 * text and saves the update package to disk. The functions keep no shared state and do their
 * requests on the calling thread. `about` turns a failed request into a text line or a missing
 * notice, while `fetch_banner` and `download_update` let exceptions reach the caller.
 */
#include "ombrel/app/update.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ombrel/base/json_store.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/base/text.h"

namespace ombrel::update {

namespace {

using json_store::string_member;
using json_store::text_member;

// A reply that must be a 2xx JSON object.
Json get_json_object(http::Client& client, const std::string& url, double timeout_s) {
    const auto response = client.get(url, {}, timeout_s);
    if (response.status < 200 || response.status > 299) {
        throw std::runtime_error(fmt::format("HTTP {}", response.status));
    }
    Json body = response.json();
    if (!body.is_object()) {
        throw std::runtime_error("the answer is not a JSON object");
    }
    return body;
}

// Keeps the purely numeric pieces between dots, as text so that no length can overflow.
// "v1.07.beta.2" gives 1, 7, 2, and "1.7.1-rc1" gives 1, 7, because "1-rc1" is not all digits.
// Leading zeros go, but a piece of zeros stays as "0"; `compare_numbers` relies on this form.
std::vector<std::string> digit_parts(const std::string& version) {
    const std::string s = plain_version(version);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        std::string piece = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const bool digits =
            !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) {
            const auto nz = piece.find_first_not_of('0');
            parts.push_back(nz == std::string::npos ? "0" : piece.substr(nz));
        }
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts;
}

// Compares two whole numbers written without leading zeros, of any length.
int compare_numbers(const std::string& a, const std::string& b) {
    // Without leading zeros the longer number is the larger: "10" beats "9", which plain text
    // order would reverse. At equal length, text order and numeric order agree.
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// The version goes into a file name: only a plain version text may.
bool is_plain_version(const std::string& v) {
    if (v.empty() || v.size() > 64 || v.front() == '.') {
        return false;
    }
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
               c == '+' || c == '~' || c == '_';
    });
}

// The notice's text lines: its `lines` when it has some, else its `text`.
std::vector<std::string> notice_texts(const Json& notice) {
    std::vector<std::string> texts;
    const auto lines_it = notice.find("lines");
    if (lines_it != notice.end() && lines_it->is_array() && !lines_it->empty()) {
        // Elements that are neither objects nor strings are skipped, so an array of numbers gives
        // an empty result and `text` is not consulted. The caller must check for that before
        // taking the first entry.
        for (const auto& element : *lines_it) {
            if (element.is_object()) {
                texts.push_back(string_member(element, "text"));
            } else if (element.is_string()) {
                texts.push_back(element.get<std::string>());
            }
        }
    } else {
        texts.push_back(string_member(notice, "text"));
    }
    return texts;
}

}  // namespace

std::string plain_version(const std::string& version) {
    std::string v = text::strip(version);
    std::size_t i = 0;
    while (i < v.size() && (v[i] == 'v' || v[i] == 'V')) {
        ++i;
    }
    return v.substr(i);
}

// The first differing part decides: 1.10.0 is newer than 1.9.3 because 10 is over 9. When the
// shared parts match, the text with more parts wins, so "1.7.0" counts as newer than "1.7". If
// either side has no numeric part the result is false, so an unreadable version offers no update.
bool is_newer(const std::string& a, const std::string& b) {
    const auto pa = digit_parts(a);
    const auto pb = digit_parts(b);
    if (pa.empty() || pb.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        const int c = compare_numbers(pa[i], pb[i]);
        if (c != 0) {
            return c > 0;
        }
    }
    return pa.size() > pb.size();
}

// Throws when the reply is not a 2xx JSON object; a missing, empty or non-object `banner` is an
// ordinary "no notice".
std::optional<Json> fetch_banner(http::Client& client, const std::string& base, const std::string& app_version) {
    const Json body =
        get_json_object(client, base + "/v1/banner?platform=linux&tier=all&app_version=" + app_version, 5.0);
    auto it = body.find("banner");
    if (it == body.end() || !it->is_object() || it->empty()) {
        return std::nullopt;
    }
    return *it;
}

About about(http::Client& client, const std::string& base, const std::string& app_version,
            std::optional<Json> held_notice) {
    About out;
    out.lines = {fmt::format("Ombrel v{}", app_version), "Push-to-talk dictation for any app", ""};
    try {
        const Json health = get_json_object(client, base + "/health?platform=linux", 5.0);
        out.latest = plain_version(text_member(health, "latest_client_version", app_version));
        out.update_available = is_newer(out.latest, app_version);
        out.lines.push_back(out.update_available ? "Update available: v" + out.latest : "You're on the latest version");
        out.lines.push_back("");
        out.lines.push_back("Server: v" + plain_version(text_member(health, "version", "?")));
        out.lines.push_back("STT: " + text_member(health, "stt_model", "?"));
        out.lines.push_back("LLM: " + text_member(health, "llm_model", "?"));
    } catch (const std::exception& e) {
        log::warning("Update check failed: {}", e.what());
        out.lines.push_back("Could not check for updates");
    }

    // A notice the caller already holds saves the second request.
    out.notice = std::move(held_notice);
    if (!out.notice) {
        try {
            out.notice = fetch_banner(client, base, app_version);
        } catch (const std::exception&) {
            // the About text simply has no notice part
        }
    }
    if (out.notice && out.notice->is_object()) {
        const auto texts = notice_texts(*out.notice);
        if (!texts.empty()) {
            out.lines.push_back("");
            const std::string emoji = string_member(*out.notice, "emoji");
            out.lines.push_back(emoji.empty() ? texts[0] : text::strip(emoji + " " + texts[0]));
            out.lines.insert(out.lines.end(), texts.begin() + 1, texts.end());
        }
        out.link = string_member(*out.notice, "url");
    }
    return out;
}

std::string download_update(http::Client& client, const std::string& base, const std::string& version,
                            const std::string& folder) {
    const std::string url = base + "/download/ombrel_latest_amd64.deb";
    // Checked before the folder or file is touched, since the version becomes part of the path. It
    // names the saved file and nothing else; the address requested is the same for each version.
    if (!is_plain_version(version)) {
        throw std::runtime_error("the version text is not a plain version");
    }
    paths::make_dirs(folder);
    const std::string target = folder + "/ombrel_" + version + "_amd64.deb";
    // The download goes to a side file in the same folder, so the final name is not created until
    // the status and the writes have been checked.
    const std::string partial = target + ".part";
    log::info("Downloading update from {}", url);
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + partial);
    }
    http::Request request;
    request.url = url;
    request.connect_timeout_s = 120.0;
    request.read_timeout_s = 120.0;
    request.follow_redirects = true;
    request.sink = [&out](std::string_view chunk) {
        if (!chunk.empty()) {
            out.write(chunk.data(), std::streamsize(chunk.size()));
        }
        return bool(out);
    };
    try {
        const http::Response response = client.send(request);
        // The body has already gone through the sink by now, so an error page may be in the side
        // file; the handler below deletes it.
        if (response.status < 200 || response.status > 299) {
            throw std::runtime_error(fmt::format("HTTP {}", response.status));
        }
        // Buffered bytes may fail as late as the flush, for example on a full disk, so the stream
        // is checked after it and before the rename.
        out.flush();
        if (!out) {
            throw std::runtime_error("write error on " + partial);
        }
        out.close();
        std::filesystem::rename(partial, target);
    } catch (...) {
        out.close();
        std::error_code ec;
        // The error code overload reports a failed removal without throwing, so the original
        // exception is the one that reaches the caller.
        std::filesystem::remove(partial, ec);
        throw;
    }
    log::info("Update saved to {}", target);
    return target;
}

}  // namespace ombrel::update
