#include "ombrel/dictation/paste.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ombrel/base/daemon_thread.h"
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

// A restore of the clipboard that waits, after paste() has returned, for the target to fetch the
// text. A paste that comes meanwhile takes it over: the clipboard then holds the earlier text,
// and what must come back after both is what was there before the first.
struct PendingRestore {
    std::shared_ptr<platform::Paster> paster;
    platform::ClipboardSnapshot saved;
    bool settled = false;  // given back, or taken over; under State::mutex
};

struct State {
    std::mutex clipboard;  // serialises the clipboard changes of pastes and restores
    std::mutex mutex;      // guards `pending`
    std::condition_variable settled;
    std::shared_ptr<PendingRestore> pending;
};

// Never destroyed: a restorer thread may still be waiting when the process exits.
State& state() {
    static State* s = new State;
    return *s;
}

// The pending restore, which the caller (holding the clipboard lock) takes over; null when none.
std::shared_ptr<PendingRestore> take_pending() {
    State& st = state();
    std::lock_guard lock(st.mutex);
    std::shared_ptr<PendingRestore> p = std::move(st.pending);
    st.pending.reset();
    if (p) {
        p->settled = true;
    }
    st.settled.notify_all();
    return p;
}

void finish_restore(const std::shared_ptr<PendingRestore>& p) {
    p->paster->wait_until_fetched(FETCH_WAIT_S);
    sleep_s(RESTORE_DELAY_S);
    State& st = state();
    std::lock_guard clipboard(st.clipboard);
    {
        std::lock_guard lock(st.mutex);
        if (p->settled) {
            return;  // a later paste took it over
        }
    }
    try {
        if (p->paster->holds_placed_text()) {
            (void)p->paster->restore_clipboard(p->saved);
        }
    } catch (const std::exception& e) {
        log::warning("Clipboard restore failed: {}", e.what());
    }
    std::lock_guard lock(st.mutex);
    p->settled = true;
    if (st.pending == p) {
        st.pending.reset();
    }
    st.settled.notify_all();
}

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

platform::PasteKeys keys_for_focus(platform::ForegroundQuery* query) {
    std::optional<platform::WindowClass> focused = query ? query->focused_class() : std::nullopt;
    return focused ? keys_for_application(focused->instance, focused->class_name) : platform::PasteKeys::CtrlV;
}

Delivery paste(const platform::Platform& desktop, const std::string& text, bool restore_clipboard) {
    std::lock_guard clipboard(state().clipboard);
    std::shared_ptr<platform::Paster> paster = desktop.paster;
    std::shared_ptr<platform::KeyState> key_state = desktop.key_state;
    if (!paster) {
        throw std::runtime_error("Could not put the text on the clipboard");
    }
    const platform::PasteKeys keys = keys_for_focus(desktop.foreground.get());
    // Shift+Insert pastes PRIMARY, which then holds the text too: it is given back as well.
    const bool with_primary = keys == platform::PasteKeys::ShiftInsert;
    std::shared_ptr<PendingRestore> earlier = take_pending();
    platform::ClipboardSnapshot saved;
    if (restore_clipboard) {
        if (earlier && earlier->paster == paster && paster->holds_placed_text()) {
            // The clipboard holds the earlier paste's text: what it held before that comes back.
            saved = std::move(earlier->saved);
            if (with_primary && !saved.with_primary) {
                saved.primary = paster->save_clipboard(true).primary;
                saved.with_primary = true;
            }
        } else {
            saved = paster->save_clipboard(with_primary);
        }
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
        // The text is in the target's hands: nothing waits for its fetch but the restore.
        auto pending = std::make_shared<PendingRestore>();
        pending->paster = paster;
        pending->saved = std::move(saved);
        {
            std::lock_guard lock(state().mutex);
            state().pending = pending;
        }
        start_daemon_thread("clip-restore", [pending] { finish_restore(pending); });
    }
    return Delivery::Pasted;
}

bool wait_for_restore(double timeout_s) {
    State& st = state();
    std::unique_lock lock(st.mutex);
    return st.settled.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return !st.pending; });
}

}  // namespace ombrel::paste
