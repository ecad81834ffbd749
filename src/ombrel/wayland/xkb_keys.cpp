/*
 * Finds the key that produces a keysym without modifiers by scanning a keymap layout by layout, in
 * rising keycode order.
 */
#include "ombrel/wayland/xkb_keys.h"

namespace ombrel::wayland_platform {

namespace {
constexpr xkb_keycode_t EVDEV_OFFSET = 8;
}

std::uint16_t evdev_code_of(xkb_keymap* keymap, xkb_keysym_t sym) {
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(keymap, code, layout, 0, &syms);
            // Codes up to 8 are skipped, so the subtraction cannot wrap and 0 stays free to mean
            // "not found"; keycode 55 gives 47.
            if (n >= 1 && syms[0] == sym && code > EVDEV_OFFSET) {
                return static_cast<std::uint16_t>(code - EVDEV_OFFSET);
            }
        }
    }
    return 0;
}

}  // namespace ombrel::wayland_platform
