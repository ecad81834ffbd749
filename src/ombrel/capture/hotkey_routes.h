#pragma once
// The routes by which the hotkey reaches the program on one desktop. The routes that hear the
// key itself (a portal's global shortcut, evdev, X11's raw events) are tried in their order
// until one starts; the command route (`ombrel --press` on the control socket) runs beside it
// always. When no hearing route starts, the listener still runs on commands alone and reports
// that the key cannot be heard, with the lines the user can set up.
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
    bool is_down(std::uint32_t vk) override;

    // The hearing route that started; empty before start or when none did.
    std::string active_route() const;

  private:
    std::vector<Route> hearing_;
    std::shared_ptr<platform::KeyboardListener> commands_;
    std::shared_ptr<platform::KeyState> command_state_;
    std::function<std::string()> advice_;
    std::string advice_text_;
    mutable std::mutex mutex_;
    const Route* active_ = nullptr;
    bool commands_started_ = false;
};

}  // namespace ombrel
