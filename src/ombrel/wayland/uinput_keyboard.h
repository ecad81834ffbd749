#pragma once
// The paste chord through /dev/uinput: a keyboard device of our own that the compositor reads
// like a physical one, for desktops that offer no virtual-keyboard protocol, where the user may
// write to /dev/uinput. Its keys go through the user's own layout, so the chord is sent by
// position: the keys that give Ctrl, Shift, "v" and Insert in the user's keymap (where "v" is
// elsewhere than on a US keyboard, as on Dvorak, its key is found there). Thread-safety: one
// caller at a time (pastes are serialised).
#include <linux/input.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "ombrel/platform/paster.h"

struct xkb_keymap;

namespace ombrel::wayland_platform {

class UinputKeyboard {
  public:
    // Creates the device through `path`; not available() when it cannot be written.
    explicit UinputKeyboard(const char* path = "/dev/uinput");
    ~UinputKeyboard();
    UinputKeyboard(const UinputKeyboard&) = delete;
    UinputKeyboard& operator=(const UinputKeyboard&) = delete;

    bool available() const { return fd_ >= 0; }
    // Presses the keys `codes` (evdev codes, as from chord_codes) in order, then releases them.
    bool press(const std::vector<std::uint16_t>& codes);

  private:
    int fd_ = -1;
    std::chrono::steady_clock::time_point created_;
};

// The evdev key codes of a chord, in the order they are pressed, found in `keymap` (the user's
// layout); a key the keymap lacks, or every key without a keymap, at its US position.
std::vector<std::uint16_t> chord_codes(platform::PasteKeys keys, xkb_keymap* keymap = nullptr);
// The events of a chord: each key pressed in order, then released in reverse order, each
// followed by a SYN_REPORT.
std::vector<input_event> chord_events(const std::vector<std::uint16_t>& codes);

}  // namespace ombrel::wayland_platform
