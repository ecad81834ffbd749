/*
 * Starts keyboard sources in their given order until one can hear the hotkey, and runs the command
 * source beside it. The chosen source is kept as a pointer into the route list, which also answers
 * key-state and tap-masking calls. When that source reports itself lost, its own thread tries the
 * later ones and publishes the result. One mutex guards the active route, the lost routes and the
 * stop flag; sources are started and stopped without it, so each step rechecks the state
 * afterwards.
 */
#include "ombrel/capture/hotkey_routes.h"

#include <fmt/format.h>

#include "ombrel/base/log.h"

namespace ombrel {

std::string keysym_name(std::uint32_t vk) {
    switch (vk) {
        case 160:
            return "Shift_L";
        case 161:
            return "Shift_R";
        case 162:
            return "Control_L";
        case 163:
            return "Control_R";
        case 164:
            return "Alt_L";
        case 165:
            return "Alt_R";
        case 91:
            return "Super_L";
        case 92:
            return "Super_R";
        case 20:
            return "Caps_Lock";
        case 9:
            return "Tab";
        case 32:
            return "space";
        default:
            break;
    }
    // Codes 112 to 131 give F1 to F20: 124 - 111 = 13, so "F13".
    if (vk >= 112 && vk < 132) {
        return "F" + std::to_string(vk - 111);
    }
    return {};
}

namespace {

// Hyprland matches a binding against the modifiers held at that moment: at the release of a
// modifier key, that modifier itself is still held.
std::string hyprland_release_mods(std::uint32_t vk) {
    switch (vk) {
        case 160:
        case 161:
            return "SHIFT";
        case 162:
        case 163:
            return "CTRL";
        case 164:
        case 165:
            return "ALT";
        case 91:
        case 92:
            return "SUPER";
        // Other keys leave the modifier field of the release binding blank.
        default:
            return "";
    }
}

}  // namespace

std::string hotkey_setup_advice(std::uint32_t vk) {
    const std::string key = keysym_name(vk).empty() ? "Alt_R" : keysym_name(vk);
    // For 165 the Hyprland release line becomes "bindr = ALT, Alt_R, ..."; for 124 it is "bindr =
    // , F13, ...", while the press line has no modifier in either case.
    return fmt::format(
        "Ombrel cannot hear your hotkey on this desktop. Set up one of these:\n"
        "1. A global shortcut: allow Ombrel's \"Push to talk\" shortcut when the desktop asks "
        "(KDE Plasma, GNOME 48 or later, Hyprland).\n"
        "2. A compositor binding that runs ombrel --press and ombrel --release:\n"
        "   sway (~/.config/sway/config):\n"
        "   bindsym --no-repeat {0} exec ombrel --press\n"
        "   bindsym --release {0} exec ombrel --release\n"
        "   Hyprland (~/.config/hypr/hyprland.conf):\n"
        "   bind = , {0}, exec, ombrel --press\n"
        "   bindr = {1}, {0}, exec, ombrel --release\n"
        "3. Keyboard access for your user, then log in again:\n"
        "   sudo usermod -aG input $USER",
        key, hyprland_release_mods(vk));
}

HotkeyRoutes::HotkeyRoutes(std::vector<Route> hearing, std::shared_ptr<platform::KeyboardListener> commands,
                           std::shared_ptr<platform::KeyState> command_state, std::function<std::string()> advice)
    : hearing_(std::move(hearing)),
      commands_(std::move(commands)),
      command_state_(std::move(command_state)),
      advice_(std::move(advice)) {}

// The returned pointer refers to an element of hearing_, so that vector must not be changed while
// a route is active or lost.
const HotkeyRoutes::Route* HotkeyRoutes::start_from(std::size_t first,
                                                    const std::function<void(const platform::KeyEvent&)>& on_event) {
    for (std::size_t i = first; i < hearing_.size(); ++i) {
        const Route& route = hearing_[i];
        // Starting is not enough: a listener that starts but hears no keys is stopped again below
        // and the next one is tried.
        if (route.listener && route.listener->start(on_event) && route.listener->hears_keys()) {
            log::info("Hotkey route: {}", route.name);
            return &route;
        }
        if (route.listener) {
            route.listener->stop();
        }
    }
    return nullptr;
}

bool HotkeyRoutes::start(std::function<void(const platform::KeyEvent&)> on_event) {
    // Both starts run before the lock is taken, because events may arrive at once and handling
    // them can call mask_modifier_tap, which takes mutex_.
    const Route* active = start_from(0, on_event);
    bool commands_started = commands_ && commands_->start(on_event);
    std::string advice = !active && advice_ ? advice_() : std::string();
    std::lock_guard guard(mutex_);
    active_ = active;
    on_event_ = std::move(on_event);
    commands_started_ = commands_started;
    advice_text_ = std::move(advice);
    if (!active_ && advice_) {
        log::warning("No hotkey route can hear the key on this desktop");
    }
    // True with commands alone, so a caller that needs to know whether the key itself is heard
    // must ask hears_keys.
    return active_ != nullptr || commands_started_;
}

void HotkeyRoutes::route_lost(const std::string& name) {
    std::size_t next = 0;
    std::function<void(const platform::KeyEvent&)> on_event;
    {
        std::lock_guard guard(mutex_);
        // A repeated report for the same route ends here, since the first one has already cleared
        // active_.
        if (stopping_ || active_ == nullptr || active_->name != name) {
            return;
        }
        // The pointer's offset gives the index: if hearing_[1] is lost, the search begins at 2,
        // and earlier routes are not tried again.
        next = static_cast<std::size_t>(active_ - hearing_.data()) + 1;
        // Its listener cannot be stopped here, because that would join the thread running this
        // function; stop() does it later.
        lost_.push_back(active_);
        active_ = nullptr;
        on_event = on_event_;
    }
    // Without the lock: stop() may be joining this very thread meanwhile.
    const Route* taken = start_from(next, on_event);
    std::string advice = !taken && advice_ ? advice_() : std::string();
    bool stopped = false;
    {
        std::lock_guard guard(mutex_);
        // stop() may have run while the next route was starting. It found active_ null then, so it
        // could not know about the route held in `taken`, and this thread has to stop it.
        stopped = stopping_;
        if (!stopped) {
            active_ = taken;
            advice_text_ = std::move(advice);
        }
    }
    if (stopped) {
        if (taken) {
            taken->listener->stop();
        }
        return;
    }
    if (!taken) {
        log::warning("Hotkey route {} lost; no other route can hear the key", name);
    }
    // Called with mutex_ released, so the notice may query this object without deadlocking.
    if (on_fallback_) {
        on_fallback_(name, taken ? taken->name : std::string());
    }
}

void HotkeyRoutes::set_fallback_notice(std::function<void(const std::string&, const std::string&)> on_fallback) {
    on_fallback_ = std::move(on_fallback);
}

void HotkeyRoutes::stop() {
    std::vector<const Route*> routes;
    bool commands = false;
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
        // The routes are taken out under the lock and stopped outside it, because a lost route's
        // thread needs mutex_ to finish its hand-over before it can be joined.
        routes = std::move(lost_);
        lost_.clear();
        if (active_) {
            routes.push_back(active_);
            active_ = nullptr;
        }
        commands = commands_started_;
        commands_started_ = false;
    }
    // A lost route's thread may be handing over right now: it sees stopping_ and stops what it
    // started, and stopping the lost route waits for that thread.
    for (const Route* route : routes) {
        route->listener->stop();
    }
    if (commands) {
        commands_->stop();
    }
    std::lock_guard guard(mutex_);
    // Cleared after the joins above, so that a hand-over in progress still sees the flag; from
    // here on a new start can hand over again.
    stopping_ = false;
}

bool HotkeyRoutes::hears_keys() const {
    std::lock_guard guard(mutex_);
    return active_ != nullptr;
}

std::string HotkeyRoutes::setup_advice() const {
    std::lock_guard guard(mutex_);
    return active_ != nullptr ? std::string() : advice_text_;
}

void HotkeyRoutes::mask_modifier_tap() {
    std::shared_ptr<platform::KeyboardListener> listener;
    {
        std::lock_guard guard(mutex_);
        if (active_) {
            // The copied pointer keeps the listener in hand after the lock is released, even if
            // the active route changes meanwhile.
            listener = active_->listener;
        }
    }
    if (listener) {
        listener->mask_modifier_tap();
    }
}

bool HotkeyRoutes::is_down(std::uint32_t vk) {
    std::shared_ptr<platform::KeyState> state;
    {
        std::lock_guard guard(mutex_);
        if (active_) {
            state = active_->state;
        }
    }
    // Either source is enough: a key held through the command route counts as down even when the
    // hearing route has no state or reports it up.
    return (state && state->is_down(vk)) || (command_state_ && command_state_->is_down(vk));
}

std::string HotkeyRoutes::active_route() const {
    std::lock_guard guard(mutex_);
    return active_ ? active_->name : std::string();
}

}  // namespace ombrel
