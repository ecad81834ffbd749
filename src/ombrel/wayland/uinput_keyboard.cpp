/*
 * Types the paste chord through a virtual kernel keyboard made with uinput. chord_codes turns the
 * chord into key codes for the current layout, chord_events turns those into presses and releases,
 * and UinputKeyboard::press writes them to the device that the constructor made. The device lives
 * as long as the object.
 */
#include "ombrel/wayland/uinput_keyboard.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "ombrel/wayland/xkb_keys.h"

namespace ombrel::wayland_platform {
namespace {

// The compositor opens a new input device only after udev announced it: the first chord waits
// this long after the device was made.
constexpr auto SETTLE_TIME = std::chrono::milliseconds(300);

input_event event(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event e{};
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

}  // namespace

std::vector<std::uint16_t> chord_codes(platform::PasteKeys keys, xkb_keymap* keymap) {
    struct Key {
        xkb_keysym_t sym;
        std::uint16_t us_code;
    };
    constexpr Key ctrl{XKB_KEY_Control_L, KEY_LEFTCTRL};
    constexpr Key shift{XKB_KEY_Shift_L, KEY_LEFTSHIFT};
    constexpr Key v{XKB_KEY_v, KEY_V};
    constexpr Key insert{XKB_KEY_Insert, KEY_INSERT};
    std::vector<Key> chord;
    switch (keys) {
        case platform::PasteKeys::CtrlShiftV:
            chord = {ctrl, shift, v};
            break;
        case platform::PasteKeys::ShiftInsert:
            chord = {shift, insert};
            break;
        case platform::PasteKeys::CtrlV:
            chord = {ctrl, v};
            break;
    }
    std::vector<std::uint16_t> codes;
    for (const Key& key : chord) {
        // A layout without Latin letters (Russian alone) leaves "v" to the applications, which
        // take Ctrl plus the US "v" key as the paste shortcut.
        const std::uint16_t code = keymap != nullptr ? evdev_code_of(keymap, key.sym) : 0;
        // Zero stands for no keymap or no key found for the symbol, and then the US position is
        // used.
        codes.push_back(code != 0 ? code : key.us_code);
    }
    return codes;
}

// Keys go down in order and come up in reverse, so the modifiers surround the last key. Each
// change has its own SYN_REPORT, which makes it a separate step for the reader: two codes give 8
// events.
std::vector<input_event> chord_events(const std::vector<std::uint16_t>& codes) {
    std::vector<input_event> out;
    for (std::uint16_t code : codes) {
        out.push_back(event(EV_KEY, code, 1));
        out.push_back(event(EV_SYN, SYN_REPORT, 0));
    }
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
        out.push_back(event(EV_KEY, *it, 0));
        out.push_back(event(EV_SYN, SYN_REPORT, 0));
    }
    return out;
}

UinputKeyboard::UinputKeyboard(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // Event types and keys must be declared before UI_DEV_CREATE. After a first failure `ok` skips
    // the remaining calls.
    bool ok = ::ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ::ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
    // Every key of a keyboard: the layout decides which of them the chord needs.
    for (unsigned code = KEY_ESC; code <= KEY_MICMUTE; ++code) {
        ok = ok && ::ioctl(fd, UI_SET_KEYBIT, code) == 0;
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    // The struct is zeroed and one byte is left out of the copy, so the name stays terminated.
    std::strncpy(setup.name, "Ombrel paste keyboard", UINPUT_MAX_NAME_SIZE - 1);
    ok = ok && ::ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ::ioctl(fd, UI_DEV_CREATE) == 0;
    if (!ok) {
        ::close(fd);
        return;
    }
    // Set only after full success, so a negative fd_ means no device, and press then returns
    // false.
    fd_ = fd;
    created_ = std::chrono::steady_clock::now();
}

UinputKeyboard::~UinputKeyboard() {
    if (fd_ >= 0) {
        ::ioctl(fd_, UI_DEV_DESTROY);
        ::close(fd_);
    }
}

bool UinputKeyboard::press(const std::vector<std::uint16_t>& codes) {
    if (fd_ < 0) {
        return false;
    }
    // Returns at once when the settle time has passed, so later chords aren't delayed.
    std::this_thread::sleep_until(created_ + SETTLE_TIME);
    const std::vector<input_event> events = chord_events(codes);
    const auto* bytes = reinterpret_cast<const char*>(events.data());
    const std::size_t size = events.size() * sizeof(input_event);
    // The whole chord goes out in one write; a partial write counts as failure.
    return ::write(fd_, bytes, size) == static_cast<ssize_t>(size);
}

}  // namespace ombrel::wayland_platform
