/*
 * Creates a virtual keyboard on the connection's seat, gives it a keymap and types paste chords
 * with it. The constructor calls `load_keymap`, which finds the codes and modifier masks of the
 * chord keys, stores them, and hands the keymap text to the compositor in a memory file. `press`
 * then sends those stored values, so the codes and the uploaded keymap must come from the same
 * xkb_keymap. A failure during setup leaves `keyboard_` null, and `press` then returns false.
 */
#include "ombrel/wayland/wl_virtual_keyboard.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ombrel/wayland/xkb_keys.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace ombrel::wayland_platform {
namespace {

constexpr std::uint32_t KEYMAP_FORMAT_XKB_V1 = 1;  // wl_keyboard.keymap_format.xkb_v1
constexpr std::uint32_t KEY_RELEASED = 0;
constexpr std::uint32_t KEY_PRESSED = 1;

std::uint32_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds cut to 32 bits, so the value wraps after about 49.7 days; 12 s and 345,678,901
    // ns give 12345.
    return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

struct XkbContextFree {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct XkbKeymapFree {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};

}  // namespace

WlVirtualKeyboard::WlVirtualKeyboard(WlConnection& connection) : connection_(connection) {
    // The virtual keyboard is created for a seat, so without one there is no point in binding the
    // manager.
    if (connection_.seat() == nullptr) {
        return;
    }
    manager_ =
        static_cast<zwp_virtual_keyboard_manager_v1*>(connection_.bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    if (manager_ == nullptr) {
        return;
    }
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, connection_.seat());
    // A compositor that refuses us ends the connection with "unauthorized"; the round trip sees it.
    if (!load_keymap() || !connection_.roundtrip()) {
        zwp_virtual_keyboard_v1_destroy(keyboard_);
        keyboard_ = nullptr;
    }
}

WlVirtualKeyboard::~WlVirtualKeyboard() {
    if (keyboard_ != nullptr) {
        zwp_virtual_keyboard_v1_destroy(keyboard_);
    }
    // The manager interface has no destroy request, so only its client-side proxy is destroyed.
    if (manager_ != nullptr) {
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager_));
    }
    wl_display_flush(connection_.display());
}

bool WlVirtualKeyboard::load_keymap() {
    std::unique_ptr<xkb_context, XkbContextFree> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context) {
        return false;
    }
    const xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
    std::unique_ptr<xkb_keymap, XkbKeymapFree> keymap(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) {
        return false;
    }
    const auto key = [&](xkb_keysym_t sym, const char* modifier) {
        Key k;
        k.code = evdev_code_of(keymap.get(), sym);
        if (modifier != nullptr) {
            const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap.get(), modifier);
            // xkb gives a modifier's index while the protocol takes a mask: index 2 becomes 1u <<
            // 2 = 4. An unknown modifier becomes 0, which the check below refuses for Ctrl and
            // Shift.
            k.modifier = index == XKB_MOD_INVALID ? 0 : 1u << index;
        }
        return k;
    };
    ctrl_ = key(XKB_KEY_Control_L, XKB_MOD_NAME_CTRL);
    shift_ = key(XKB_KEY_Shift_L, XKB_MOD_NAME_SHIFT);
    v_ = key(XKB_KEY_v, nullptr);
    insert_ = key(XKB_KEY_Insert, nullptr);
    // Code 0 means the keymap has no such key; one missing key fails the whole setup, so `press`
    // need not check its chords.
    if (ctrl_.code == 0 || shift_.code == 0 || v_.code == 0 || insert_.code == 0 || ctrl_.modifier == 0 ||
        shift_.modifier == 0) {
        return false;
    }
    // xkbcommon returns a malloc'd string that the caller must release with free.
    std::unique_ptr<char, decltype(&std::free)> text(xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1),
                                                     &std::free);
    if (!text) {
        return false;
    }
    // The size sent to the compositor counts the terminating NUL.
    const std::size_t size = std::strlen(text.get()) + 1;
    const int fd = memfd_create("ombrel-keymap", MFD_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool written = true;
    // A write may take only part of the text, so the loop continues from `done`; a result of 0 or
    // less ends it and fails the setup.
    for (std::size_t done = 0; written && done < size;) {
        const ssize_t n = ::write(fd, text.get() + done, size - done);
        written = n > 0;
        done += written ? static_cast<std::size_t>(n) : 0;
    }
    if (written) {
        // libwayland duplicates the descriptor when it queues the request, so ours can be closed
        // right after.
        zwp_virtual_keyboard_v1_keymap(keyboard_, KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(size));
    }
    ::close(fd);
    return written;
}

bool WlVirtualKeyboard::press(platform::PasteKeys keys) {
    if (keyboard_ == nullptr) {
        return false;
    }
    std::vector<Key> chord;
    switch (keys) {
        case platform::PasteKeys::CtrlV:
            chord = {ctrl_, v_};
            break;
        case platform::PasteKeys::CtrlShiftV:
            chord = {ctrl_, shift_, v_};
            break;
        case platform::PasteKeys::ShiftInsert:
            chord = {shift_, insert_};
            break;
    }
    // The compositor applies no key to the modifier state of a virtual keyboard: the state is
    // sent beside the keys.
    std::uint32_t mods = 0;
    // If Ctrl has mask 4 and Shift mask 1, CtrlShiftV sends the states 4 and then 5 before V goes
    // down.
    for (const Key& k : chord) {
        zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), k.code, KEY_PRESSED);
        if (k.modifier != 0) {
            mods |= k.modifier;
            zwp_virtual_keyboard_v1_modifiers(keyboard_, mods, 0, 0, 0);
        }
    }
    // Releasing in reverse order lets V or Insert go up while its modifiers are still held, and
    // brings `mods` back to 0 at the end.
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) {
        zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), it->code, KEY_RELEASED);
        if (it->modifier != 0) {
            mods &= ~it->modifier;
            zwp_virtual_keyboard_v1_modifiers(keyboard_, mods, 0, 0, 0);
        }
    }
    // The round trip sends the queued events and waits until the compositor has processed them.
    return connection_.roundtrip();
}

}  // namespace ombrel::wayland_platform
