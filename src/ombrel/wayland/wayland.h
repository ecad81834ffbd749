#pragma once
// The Wayland platform layer. Only this header is seen by the executable; libwayland and the
// portals stay inside.
#include <cstdint>
#include <functional>

#include <memory>

#include "ombrel/app/tray_state.h"
#include "ombrel/platform/platform.h"

namespace ombrel::wayland_platform {

// What the user is told once when the desktop takes the shortcut back while running and the
// keyboard devices take over (when nothing does, the setup advice is shown instead).
inline constexpr const char* REVOKED_TITLE = "Ombrel's shortcut was removed";
inline constexpr const char* REVOKED_NOW_EVDEV_MESSAGE =
    "The desktop ended Ombrel's push-to-talk shortcut. Ombrel now hears your hotkey on the keyboard devices.";

// True when a compositor accepts a connection at WAYLAND_DISPLAY.
bool compositor_reachable();

// Every service this layer provides on the current Wayland session. `hotkey_vk` gives the
// configured primary hotkey when the hotkey routes start; a hotkey route lost while running is
// told through `tray`.
platform::Platform make_platform(std::function<std::uint32_t()> hotkey_vk, std::shared_ptr<app::TrayState> tray);

}  // namespace ombrel::wayland_platform
