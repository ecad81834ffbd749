#include "ombrel/dictation/paste.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ombrel/base/log.h"
#include "ombrel/capture/hotkey.h"
#include "ombrel/platform/platform.h"

namespace ombrel::paste {
namespace {

// Left/right Ctrl, Shift, Alt and Super (the virtual-key codes of the hotkey table).
constexpr std::uint32_t MODIFIERS[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x5B, 0x5C};

void sleep_s(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

void wait_for_modifiers_up(platform::KeyState* keys) {
    if (keys == nullptr) {
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(MODIFIER_WAIT_S);
    for (;;) {
        bool any_down = false;
        for (std::uint32_t vk : MODIFIERS) {
            if (keys->is_down(vk)) {
                any_down = true;
                break;
            }
        }
        if (!any_down || std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        sleep_s(0.01);
    }
}

std::mutex paste_mutex;

// Terminals whose Shift+Insert pastes PRIMARY and whose Ctrl+Shift+V does nothing by default, and
// GNU Emacs, where Ctrl+V scrolls and Shift+Insert yanks.
constexpr std::string_view SHIFT_INSERT_APPS[] = {"xterm",        "uxterm",        "urxvt", "rxvt",
                                                  "rxvt-unicode", "urxvt-unicode", "emacs"};

// Terminals that paste the clipboard with Ctrl+Shift+V.
constexpr std::string_view CTRL_SHIFT_V_APPS[] = {"gnome-terminal",
                                                  "gnome-terminal-server",
                                                  "org.gnome.console",
                                                  "kgx",
                                                  "org.gnome.ptyxis",
                                                  "ptyxis",
                                                  "konsole",
                                                  "org.kde.konsole",
                                                  "yakuake",
                                                  "kitty",
                                                  "alacritty",
                                                  "org.wezfurlong.wezterm",
                                                  "wezterm",
                                                  "xfce4-terminal",
                                                  "tilix",
                                                  "com.gexperts.tilix",
                                                  "terminator",
                                                  "foot",
                                                  "footclient",
                                                  "org.codeberg.dnkl.foot",
                                                  "mate-terminal",
                                                  "lxterminal",
                                                  "qterminal",
                                                  "terminology",
                                                  "st",
                                                  "st-256color",
                                                  "sakura",
                                                  "guake",
                                                  "tilda",
                                                  "termite",
                                                  "com.raggesilver.blackbox",
                                                  "io.elementary.terminal",
                                                  "deepin-terminal",
                                                  "roxterm",
                                                  "com.mitchellh.ghostty",
                                                  "ghostty"};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

template <std::size_t N>
bool listed(const std::string_view (&apps)[N], const std::string& instance, const std::string& name) {
    return std::any_of(std::begin(apps), std::end(apps), [&](std::string_view app) {
        return (!instance.empty() && app == instance) || (!name.empty() && app == name);
    });
}

}  // namespace

platform::PasteKeys keys_for_application(std::string_view instance, std::string_view class_name) {
    const std::string i = lower(instance);
    const std::string c = lower(class_name);
    if (listed(SHIFT_INSERT_APPS, i, c)) {
        return platform::PasteKeys::ShiftInsert;
    }
    if (listed(CTRL_SHIFT_V_APPS, i, c)) {
        return platform::PasteKeys::CtrlShiftV;
    }
    return platform::PasteKeys::CtrlV;
}

Delivery paste(const std::string& text, bool restore_clipboard) {
    std::lock_guard lock(paste_mutex);
    auto paster = platform::current().paster;
    auto key_state = platform::current().key_state;
    if (!paster) {
        throw std::runtime_error("Could not put the text on the clipboard");
    }
    const platform::PasteKeys keys = paster->paste_keys_for_focus();
    platform::ClipboardSnapshot saved;
    if (restore_clipboard) {
        // Shift+Insert pastes PRIMARY, which then holds the text too: it is given back as well.
        saved = paster->save_clipboard(keys == platform::PasteKeys::ShiftInsert);
    }
    if (!paster->set_clipboard_text(text)) {
        throw std::runtime_error("Could not put the text on the clipboard");
    }
    if (!paster->can_send_paste_keystroke()) {
        // Nothing can press the chord here: the text stays on the clipboard for the user.
        log::warning("No way to send the paste keystroke — the text stays on the clipboard");
        return Delivery::LeftOnClipboard;
    }
    sleep_s(PASTE_DELAY_S);
    wait_for_modifiers_up(key_state.get());
    // The chord's presses and releases: the listener must not take them for the user's keys.
    const int presses = platform::paste_key_count(keys);
    hotkey::expect_injected_keys(presses, presses, std::chrono::seconds(1));
    if (!paster->send_paste_keystroke(keys)) {
        hotkey::expect_injected_keys(0, 0, std::chrono::milliseconds(0));
        throw std::runtime_error("Could not send the paste keystroke");
    }
    if (restore_clipboard) {
        paster->wait_until_fetched(FETCH_WAIT_S);
        sleep_s(RESTORE_DELAY_S);
        if (paster->holds_placed_text()) {
            (void)paster->restore_clipboard(saved);
        }
    }
    return Delivery::Pasted;
}

}  // namespace ombrel::paste
