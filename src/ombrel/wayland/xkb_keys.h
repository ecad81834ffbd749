#pragma once
// Where a keysym sits in an xkb keymap.
#include <xkbcommon/xkbcommon.h>

#include <cstdint>

namespace ombrel::wayland_platform {

// The evdev code (xkb keycode - 8) of the key whose first level gives `sym`, searched in the
// keymap's first layout, then its others; 0 when no key gives it.
std::uint16_t evdev_code_of(xkb_keymap* keymap, xkb_keysym_t sym);

}  // namespace ombrel::wayland_platform
