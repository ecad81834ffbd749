#pragma once
// The paste chord through zwp_virtual_keyboard_v1 (wlroots compositors): a keyboard of our own
// with a plain US keymap, so the chord's keys mean Ctrl, Shift, V and Insert whatever layout
// the user types with. Serving thread of the connection only.
#include <cstdint>
#include <vector>

#include "ombrel/platform/paster.h"
#include "ombrel/wayland/wl_connection.h"

struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace ombrel::wayland_platform {

class WlVirtualKeyboard {
  public:
    explicit WlVirtualKeyboard(WlConnection& connection);
    ~WlVirtualKeyboard();
    WlVirtualKeyboard(const WlVirtualKeyboard&) = delete;
    WlVirtualKeyboard& operator=(const WlVirtualKeyboard&) = delete;

    // Whether the compositor offers virtual keyboards and took our keymap.
    bool available() const { return keyboard_ != nullptr; }
    // Presses and releases the chord; false when the compositor refused it.
    bool press(platform::PasteKeys keys);

  private:
    struct Key {
        std::uint32_t code = 0;      // evdev code
        std::uint32_t modifier = 0;  // the modifier mask it sets while down, 0 for other keys
    };
    bool load_keymap();

    WlConnection& connection_;
    zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    Key ctrl_, shift_, v_, insert_;
};

}  // namespace ombrel::wayland_platform
