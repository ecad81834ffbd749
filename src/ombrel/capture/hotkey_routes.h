#pragma once
// The routes by which the hotkey reaches the program on one desktop. The routes that hear the
// key itself (a portal's global shortcut, evdev, X11's raw events) are tried in their order
// until one starts; the command route (`ombrel --press` on the control socket) runs beside it
// always. When no hearing route starts, the listener still runs on commands alone and reports
// that the key cannot be heard, with the lines the user can set up. A route that stops hearing
// the key while running (a shortcut the desktop revoked) hands over to the routes after it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ombrel/platform/keyboard.h"

namespace ombrel {

// The xkb keysym name of a hotkey ("Alt_R" for right alt, "F13"); empty for unknown codes.
std::string keysym_name(std::uint32_t vk);

// The lines that set up each route for the hotkey `vk`: a desktop shortcut through the portal, a
// compositor binding (sway, Hyprland), or read access to the keyboard devices.
std::string hotkey_setup_advice(std::uint32_t vk);

class HotkeyRoutes : public platform::KeyboardListener, public platform::KeyState {
  public:
    struct Route {
        std::string name;  // for the log: "GlobalShortcuts portal", "evdev", ...
        std::shared_ptr<platform::KeyboardListener> listener;
        std::shared_ptr<platform::KeyState> state;  // may be null: the route cannot tell
    };
    // `commands` may be null (no command route). `advice` gives what `setup_advice` returns when
    // no hearing route starts (asked then, so it names the hotkey configured by then); null for
    // routes nested in others, which leave the telling to the outer ones.
    HotkeyRoutes(std::vector<Route> hearing, std::shared_ptr<platform::KeyboardListener> commands,
                 std::shared_ptr<platform::KeyState> command_state, std::function<std::string()> advice);

    bool start(std::function<void(const platform::KeyEvent&)> on_event) override;
    void stop() override;
    bool hears_keys() const override;
    std::string setup_advice() const override;
    void mask_modifier_tap() override;
    bool is_down(std::uint32_t vk) override;

    // The hearing route that started; empty before start or when none did.
    std::string active_route() const;

    // Called by the route `name` from its own thread (which its stop() joins) when it can no
    // longer hear the key: the routes after it are started in order, and `on_fallback` (see
    // below) is told which took over. Ignored unless `name` is the active route.
    void route_lost(const std::string& name);
    // Runs after each hand-over with the lost route's name and the new route's (empty when no
    // route after it started, so only the commands remain). Set before start.
    void set_fallback_notice(std::function<void(const std::string& lost, const std::string& now)> on_fallback);

  private:
    std::vector<Route> hearing_;
    std::shared_ptr<platform::KeyboardListener> commands_;
    std::shared_ptr<platform::KeyState> command_state_;
    std::function<std::string()> advice_;
    std::function<void(const std::string&, const std::string&)> on_fallback_;
    std::string advice_text_;
    mutable std::mutex mutex_;
    const Route* active_ = nullptr;
    std::vector<const Route*> lost_;  // revoked while running, stopped (and joined) by stop()
    std::function<void(const platform::KeyEvent&)> on_event_;
    bool stopping_ = false;
    bool commands_started_ = false;

    // Starts the first of hearing_[first...] that hears the key; null when none does.
    const Route* start_from(std::size_t first, const std::function<void(const platform::KeyEvent&)>& on_event);
};

}  // namespace ombrel
