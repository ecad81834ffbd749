// About and update, and the start-up notice fetch: the tray's calls to the proxy.
#include <QStandardPaths>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ombrel/app/tray_state.h"
#include "ombrel/base/http.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/base/text.h"
#include "ombrel/platform/platform.h"
#include "ombrel/ui/dialogs.h"
#include "ombrel/ui/tray.h"
#include "ombrel/ui/tray_internal.h"

namespace ombrel::ui {

namespace {

http::Client& client() {
    static http::Client c;
    return c;
}

// A reply that must be a 2xx JSON object.
Json get_json_object(const std::string& url, double timeout_s) {
    const auto response = client().get(url, {}, timeout_s);
    if (response.status < 200 || response.status > 299) {
        throw std::runtime_error(fmt::format("HTTP {}", response.status));
    }
    Json body = response.json();
    if (!body.is_object()) {
        throw std::runtime_error("the answer is not a JSON object");
    }
    return body;
}

std::string text_form(const Json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

std::string member_or(const Json& obj, const char* key, const std::string& fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        return fallback;
    }
    return text_form(*it);
}

std::string string_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string banner_url(const std::string& base) {
    return base + "/v1/banner?platform=linux&tier=all&app_version=" + VERSION;
}

// A present banner member that holds a notice record.
std::optional<Json> banner_of(const Json& body) {
    auto it = body.find("banner");
    if (it == body.end() || !it->is_object() || it->empty()) {
        return std::nullopt;
    }
    return *it;
}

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

}  // namespace

std::string plain_version(const std::string& version) {
    std::string v = text::strip(version);
    std::size_t i = 0;
    while (i < v.size() && (v[i] == 'v' || v[i] == 'V')) {
        ++i;
    }
    return v.substr(i);
}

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

std::string downloads_dir() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty()) {
        const char* home = std::getenv("HOME");
        return std::string(home != nullptr ? home : ".") + "/Downloads";
    }
    return dir.toStdString();
}

void OmbrelTray::_fetch_startup_banner() {
    try {
        const Json body = get_json_object(banner_url(proxy_base()), 5.0);
        if (auto banner = banner_of(body)) {
            set_banner(*banner);
        }
    } catch (const std::exception& e) {
        log::write(log::Level::Debug, fmt::format("Startup banner fetch failed: {}", e.what()));
    }
}

void OmbrelTray::_on_about() {
    detail::start_worker("about", "About", [this] { _about_dialog(); });
}

void OmbrelTray::_about_dialog() {
    std::vector<std::string> lines{fmt::format("Ombrel v{}", VERSION), "Push-to-talk dictation for any app", ""};
    const std::string base = proxy_base();
    bool update_available = false;
    std::string latest;
    try {
        const Json health = get_json_object(base + "/health?platform=linux", 5.0);
        latest = plain_version(member_or(health, "latest_client_version", VERSION));
        update_available = is_newer(latest, VERSION);
        lines.push_back(update_available ? "Update available: v" + latest : "You're on the latest version");
        lines.push_back("");
        lines.push_back("Server: v" + plain_version(member_or(health, "version", "?")));
        lines.push_back("STT: " + member_or(health, "stt_model", "?"));
        lines.push_back("LLM: " + member_or(health, "llm_model", "?"));
    } catch (const std::exception& e) {
        log::warning("Update check failed: {}", e.what());
        lines.push_back("Could not check for updates");
    }

    auto notice = held_banner();
    if (!notice) {
        try {
            if (auto fetched = banner_of(get_json_object(banner_url(base), 5.0))) {
                hold_banner(*fetched);
                notice = fetched;
            }
        } catch (const std::exception&) {
            // the About text simply has no notice part
        }
    }
    std::string link;
    if (notice && notice->is_object()) {
        std::vector<std::string> texts;
        const auto lines_it = notice->find("lines");
        if (lines_it != notice->end() && lines_it->is_array() && !lines_it->empty()) {
            for (const auto& element : *lines_it) {
                if (element.is_object()) {
                    texts.push_back(string_member(element, "text"));
                } else if (element.is_string()) {
                    texts.push_back(element.get<std::string>());
                }
            }
        } else {
            texts.push_back(string_member(*notice, "text"));
        }
        if (!texts.empty()) {
            lines.push_back("");
            const std::string emoji = string_member(*notice, "emoji");
            lines.push_back(emoji.empty() ? texts[0] : text::strip(emoji + " " + texts[0]));
            lines.insert(lines.end(), texts.begin() + 1, texts.end());
        }
        link = string_member(*notice, "url");
    }

    std::string message;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        message += (i ? "\n" : "") + lines[i];
    }
    const std::string title = fmt::format("About Ombrel v{}", VERSION);
    if (update_available) {
        if (_ask_yes_no(title, message + "\n\nClick YES to download the update now, NO to close.")) {
            detail::start_worker("update-dl", "Update download", [this, latest] { _download_update(latest); });
        }
    } else if (!link.empty()) {
        if (_ask_yes_no(title, message + "\n\nClick YES to open the link, NO to close.")) {
            post_to_main(this, [this, link] { open_url(link); });
        }
    } else {
        _show_alert(title, message);
    }
}

void OmbrelTray::_download_update(const std::string& version) {
    const std::string base = proxy_base();
    const std::string url = base + "/download/ombrel_latest_amd64.deb";
    const std::string folder = downloads_dir();
    paths::make_dirs(folder);
    const std::string filename = "ombrel_" + version + "_amd64.deb";
    const std::string target = folder + "/" + filename;
    const std::string partial = target + ".part";
    tray_state::notify(fmt::format("Fetching v{}...", version), "Downloading update");
    log::info("Downloading update from {}", url);
    try {
        if (!is_plain_version(version)) {
            throw std::runtime_error("the version text is not a plain version");
        }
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
        http::Response response;
        try {
            response = client().send(request);
            if (response.status < 200 || response.status > 299) {
                throw std::runtime_error(fmt::format("HTTP {}", response.status));
            }
            out.flush();
            if (!out) {
                throw std::runtime_error("write error on " + partial);
            }
            out.close();
            std::filesystem::rename(partial, target);
        } catch (...) {
            out.close();
            std::error_code ec;
            std::filesystem::remove(partial, ec);
            throw;
        }
    } catch (const std::exception& e) {
        log::warning("In-app update download failed, opening browser: {}", e.what());
        tray_state::notify(fmt::format("Could not download the update. Opening {} in your browser.", base),
                           "Download failed");
        post_to_main(this, [this, base] { open_url(base); });
        return;
    }
    log::info("Update saved to {}", target);
    const auto& desktop = services_.platform->desktop;
    if (!desktop || !desktop->show_in_file_manager(target)) {
        log::warning("Showing the download in the file manager failed: {}", target);
    }
    tray_state::notify(fmt::format("Open {} from Downloads to install", filename), "Update downloaded");
}

}  // namespace ombrel::ui
