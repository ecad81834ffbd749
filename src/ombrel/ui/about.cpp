// About and update, and the start-up notice fetch: the tray shows what the update module gets.
#include <QStandardPaths>
#include <filesystem>

#include "ombrel/app/tray_state.h"
#include "ombrel/app/update.h"
#include "ombrel/base/http.h"
#include "ombrel/base/log.h"
#include "ombrel/platform/platform.h"
#include "ombrel/ui/dialogs.h"
#include "ombrel/ui/tray.h"
#include "ombrel/ui/tray_internal.h"

namespace ombrel::ui {

namespace {

// One client for the tray's calls to the proxy, made on the first of them.
http::Client& client() {
    // The static lives until the process ends, so the start-up fetch, the About dialog and the
    // download can all use it from their own calls.
    static http::Client c;
    return c;
}

}  // namespace

std::string downloads_dir() {
    // Falls back to the Downloads folder under HOME, or under the current directory when HOME is
    // unset.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty()) {
        const char* home = std::getenv("HOME");
        return std::string(home != nullptr ? home : ".") + "/Downloads";
    }
    return dir.toStdString();
}

void OmbrelTray::_fetch_startup_banner() {
    try {
        if (auto banner = update::fetch_banner(client(), proxy_base(), VERSION)) {
            set_banner(*banner);
        }
    } catch (const std::exception& e) {
        // A failed fetch is only logged at debug level, and any banner already held stays in
        // place.
        log::write(log::Level::Debug, fmt::format("Startup banner fetch failed: {}", e.what()));
    }
}

void OmbrelTray::_on_about() {
    // The dialog makes network calls and then waits for an answer, so it is given to a worker and
    // does not hold up the tray.
    detail::start_worker("about", "About", [this] { _about_dialog(); });
}

void OmbrelTray::_about_dialog() {
    auto held = held_banner();
    // Noted before the banner is moved into the call below. A notice that comes back is stored
    // only if none was held before.
    const bool was_held = held.has_value();
    const update::About about = update::about(client(), proxy_base(), VERSION, std::move(held));
    if (!was_held && about.notice) {
        hold_banner(*about.notice);
    }
    std::string message;
    for (std::size_t i = 0; i < about.lines.size(); ++i) {
        message += (i ? "\n" : "") + about.lines[i];
    }
    const std::string title = fmt::format("About Ombrel v{}", VERSION);
    // An available update takes precedence over a link; only when there is neither is a plain
    // alert shown.
    if (about.update_available) {
        if (services_.dialogs._ask_yes_no(title, message + "\n\nClick YES to download the update now, NO to close.")) {
            // Copied into the closure because the download can outlive this method and its local
            // result.
            const std::string latest = about.latest;
            detail::start_worker("update-dl", "Update download", [this, latest] { _download_update(latest); });
        }
    } else if (!about.link.empty()) {
        if (services_.dialogs._ask_yes_no(title, message + "\n\nClick YES to open the link, NO to close.")) {
            post_to_main(this, [this, link = about.link] { open_url(link); });
        }
    } else {
        services_.dialogs._show_alert(title, message);
    }
}

void OmbrelTray::_download_update(const std::string& version) {
    // Read once, so the download, the message and the browser fallback all use the same address.
    const std::string base = proxy_base();
    tray_state_.notify(fmt::format("Fetching v{}...", version), "Downloading update");
    std::string target;
    try {
        target = update::download_update(client(), base, version, downloads_dir());
    } catch (const std::exception& e) {
        log::warning("In-app update download failed, opening browser: {}", e.what());
        tray_state_.notify(fmt::format("Could not download the update. Opening {} in your browser.", base),
                           "Download failed");
        // Runs on a worker, so opening the browser is queued to the main thread. Returning here
        // skips the success message.
        post_to_main(this, [this, base] { open_url(base); });
        return;
    }
    const auto& desktop = services_.platform->desktop;
    // A missing desktop service or a failed call is only logged, since the file is already
    // downloaded and the notice below still names it.
    if (!desktop || !desktop->show_in_file_manager(target)) {
        log::warning("Showing the download in the file manager failed: {}", target);
    }
    tray_state_.notify(
        fmt::format("Open {} from Downloads to install", std::filesystem::path(target).filename().string()),
        "Update downloaded");
}

}  // namespace ombrel::ui
