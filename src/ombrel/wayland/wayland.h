#pragma once
// The Wayland platform layer. Only this header is seen by the executable; libwayland and the
// portals stay inside.
#include <cstdint>
#include <functional>

#include "ombrel/platform/platform.h"

namespace ombrel::wayland_platform {

// True when a compositor accepts a connection at WAYLAND_DISPLAY.
bool compositor_reachable();

// Every service this layer provides on the current Wayland session. `hotkey_vk` gives the
// configured primary hotkey when the hotkey routes start.
platform::Platform make_platform(std::function<std::uint32_t()> hotkey_vk);

}  // namespace ombrel::wayland_platform
