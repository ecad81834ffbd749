// "Recent Dictations": the history submenu and the replay of one entry.
#include <QMenu>
#include <chrono>
#include <thread>

#include "ombrel/app/tray_state.h"
#include "ombrel/base/log.h"
#include "ombrel/base/text.h"
#include "ombrel/settings/history.h"
#include "ombrel/settings/templates.h"
#include "ombrel/ui/tray.h"
#include "ombrel/ui/tray_internal.h"

namespace ombrel::ui {

using detail::add_action;
using detail::add_disabled;

namespace {
// A missing or non-string "cleanup_error" counts as not limited; only the exact value
// "rate_limited" triggers the retry and the refusal in `_do_replay`.
bool rate_limited(const Json& result) {
    auto it = result.find("cleanup_error");
    return it != result.end() && it->is_string() && it->get<std::string>() == "rate_limited";
}
}  // namespace

QAction* OmbrelTray::_build_history_menu(QMenu* menu) {
    auto* sub = new QMenu(QString("Recent Dictations"), menu);
    const auto entries = services_.stores.history->get_recent();
    if (entries.empty()) {
        add_disabled(sub, "(empty \u2014 start dictating)");
    } else {
        for (const auto& entry : entries) {
            // The raw text is copied into the action, so a click replays the entry the menu was
            // built from, even if the store has changed since.
            add_action(sub, this, services_.stores.history->format_preview(entry), [this, raw = entry.raw_text()] {
                // The replay waits on the network and may sleep before its retry, so it must not
                // run on the main thread.
                detail::start_worker("replay", "Replay", [this, raw] { _do_replay(raw); });
            });
        }
        sub->addSeparator();
        add_action(sub, this, "Clear all", [this] { _on_history_clear(); });
    }
    return menu->addMenu(sub);
}

// With templates off the prompt stays empty, `cleanup` is false and both rate-limit checks are
// skipped.
void OmbrelTray::_do_replay(const std::string& raw_text) {
    const bool cleanup = config_.templates_enabled();
    const std::string prompt = cleanup ? services_.stores.templates->get_active_template(config_) : std::string();
    Json result;
    try {
        if (!services_.replay) {
            throw std::runtime_error("the transcription proxy client is not part of this build");
        }
        result = services_.replay(raw_text, config_, prompt, cleanup);
        // One retry at most: the second result replaces the first, and the check below judges
        // whichever came last.
        if (cleanup && rate_limited(result)) {
            log::info("Replay rate-limited on attempt 1, retrying after 2s");
            std::this_thread::sleep_for(std::chrono::milliseconds(services_.replay_retry_delay_ms));
            result = services_.replay(raw_text, config_, prompt, cleanup);
        }
    } catch (const std::exception& e) {
        // A failed replay is only logged; nothing is pasted and no notification appears.
        log::error("Replay failed: {}", e.what());
        return;
    }
    std::string text;
    if (auto it = result.find("text"); it != result.end() && it->is_string()) {
        text = it->get<std::string>();
    }
    // This comes before the empty-text check so that the user hears of the rate limit whether or
    // not a text came back.
    if (cleanup && rate_limited(result)) {
        tray_state_.notify_rate_limited();
        tray_state_.notify("Groq is rate-limited right now. Try again in a minute.", "Template not applied");
        log::warning("Replay rate-limited after retry \u2014 refusing to paste un-templated text");
        return;
    }
    if (text.empty()) {
        return;
    }
    try {
        if (!services_.paste) {
            throw std::runtime_error("no paste service");
        }
        // The trailing space separates the text from what is typed next: "hello world" is pasted
        // as "hello world " and logged as 2 words.
        services_.paste(text + " ", true);
        log::info("Replayed {} words", text::split_whitespace(text).size());
    } catch (const std::exception& e) {
        log::warning("Replay paste failed: {}", e.what());
    }
}

void OmbrelTray::_on_history_clear() {
    services_.stores.history->clear_all();
    // Before `start` there is no icon, hence no installed menu to rebuild.
    if (icon_ != nullptr) {
        _refresh_menu();
        render_menu();
    }
}

}  // namespace ombrel::ui
