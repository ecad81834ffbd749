// The Groq API key, custom words and clean-up toggle entries of the menu.
#include "ombrel/app/tray_state.h"
#include "ombrel/base/log.h"
#include "ombrel/base/text.h"
#include "ombrel/platform/platform.h"
#include "ombrel/settings/api_key.h"
#include "ombrel/ui/dialogs.h"
#include "ombrel/ui/tray.h"
#include "ombrel/ui/tray_internal.h"

namespace ombrel::ui {

namespace {

// The key is never shown whole: short keys not at all.
std::string key_preview(const std::string& key) {
    // Counting code points rather than bytes keeps a cut from splitting a multi-byte character. A
    // 20-character key shows its first 8, then "...", then its last 4; a 12-character key takes
    // the other branch and becomes twelve asterisks, which gives away only its length.
    const auto cps = text::to_code_points(key);
    if (cps.size() > 12) {
        return text::from_code_points({cps.begin(), cps.begin() + 8}) + "..." +
               text::from_code_points({cps.end() - 4, cps.end()});
    }
    return std::string(cps.size(), '*');
}

}  // namespace

void OmbrelTray::_on_api_key() {
    detail::start_worker("apikey-dialog", "API key dialog", [this] { _api_key_dialog(); });
}

void OmbrelTray::_on_custom_words() {
    detail::start_worker("words-dialog", "Custom words dialog", [this] { _custom_words_dialog(); });
}

// Nothing is stored until the entry has passed each check: a cancelled prompt, a blank entry or a
// key that describe_non_groq_key objects to returns early and leaves the current key as it was.
void OmbrelTray::_api_key_dialog() {
    const std::string stored = text::strip(config_.groq_api_key());
    const bool present = !stored.empty();
    std::string message;
    if (present) {
        message = "Current key: " + key_preview(stored) + "\n\nPaste a new key to replace it, or cancel.";
    } else {
        message = std::string(
                      "You need a Groq API key to use Ombrel.\n\nClick OK, then paste your key. If you don't "
                      "have one, cancel and visit ") +
                  api_key::GROQ_KEYS_URL + " to get a free key.";
        // The answer decides only whether the browser opens. The key prompt below follows either
        // way, so a user who already has a key can decline and paste it.
        if (services_.dialogs._ask_ok_cancel("Groq API Key", "Open browser to get a free Groq API key?")) {
            open_url(api_key::GROQ_KEYS_URL);
        }
    }
    // The initial text is empty, so the stored key appears only as the preview inside the message.
    const auto entered = services_.dialogs._ask_string("Groq API Key", message, "", Echo::Masked);
    if (!entered) {
        return;
    }
    const std::string key = text::strip(*entered);
    if (key.empty()) {
        return;
    }
    if (const auto warning = api_key::describe_non_groq_key(key)) {
        log::warning("Rejecting non-Groq API key: {}", *warning);
        services_.dialogs._show_alert("Wrong API key service", *warning);
        return;
    }
    // The running configuration takes the key before the save is tried, and a failed save does not
    // undo it. The alert then tells the user that the change was not written.
    config_.set("groq_api_key", key);
    if (!config::save_config_key("groq_api_key", key)) {
        services_.dialogs._show_alert("Ombrel", tray_state::NOT_SAVED_TEXT);
        return;
    }
    log::info("Groq API key updated");
    services_.dialogs._show_alert("Ombrel", "API key saved!");
}

void OmbrelTray::_custom_words_dialog() {
    std::string joined;
    const Json stored = config_.get("custom_words");
    // Anything other than an array counts as no words, and the editor opens empty.
    if (stored.is_array()) {
        for (const auto& w : stored) {
            // Entries that are not strings are left out of the text, so they also drop out of the
            // list once the user confirms.
            if (!w.is_string()) {
                continue;
            }
            if (!joined.empty()) {
                joined += ", ";
            }
            joined += w.get<std::string>();
        }
    }
    const auto edited = services_.dialogs._ask_text_multiline(
        "Custom Words",
        "Enter custom words (comma-separated).\nThese help the transcriber recognise domain-specific terms.", joined);
    if (!edited) {
        return;
    }
    Json words = Json::array();
    std::size_t start = 0;
    // The bound is inclusive because a trailing comma leaves start equal to the size. For "foo,
    // bar," the pieces are "foo", then "bar" after stripping, then an empty one at start 9, which
    // is skipped before the loop breaks. Text with no words yields an empty array, which replaces
    // the old list.
    while (start <= edited->size()) {
        const std::size_t comma = edited->find(',', start);
        const std::size_t end = comma == std::string::npos ? edited->size() : comma;
        std::string piece = text::strip(std::string_view(*edited).substr(start, end - start));
        if (!piece.empty()) {
            words.push_back(std::move(piece));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    const std::size_t n = words.size();
    config_.set("custom_words", words);
    if (!config::save_config_key("custom_words", words)) {
        services_.dialogs._show_alert("Ombrel", tray_state::NOT_SAVED_TEXT);
        return;
    }
    log::info("Custom words updated: {} words", n);
    services_.dialogs._show_alert("Saved", fmt::format("{} custom words saved.", n));
}

// The new value is the opposite of the one in the running configuration. If the save fails the
// user is notified, but the flipped value stays in effect in memory.
void OmbrelTray::_on_toggle_prompt() {
    const bool now = !config_.templates_enabled();
    config_.set("templates_enabled", now);
    if (!config::save_config_key("templates_enabled", now)) {
        tray_state_.notify_save_failed("Your settings");
    }
    log::info("Custom prompt {}", now ? "enabled" : "disabled");
}

}  // namespace ombrel::ui
