#include "ombrel/wayland/uinput_keyboard.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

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

std::vector<std::uint16_t> chord_codes(platform::PasteKeys keys) {
    switch (keys) {
        case platform::PasteKeys::CtrlShiftV:
            return {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V};
        case platform::PasteKeys::ShiftInsert:
            return {KEY_LEFTSHIFT, KEY_INSERT};
        case platform::PasteKeys::CtrlV:
            break;
    }
    return {KEY_LEFTCTRL, KEY_V};
}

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
    bool ok = ::ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ::ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
    for (std::uint16_t code : {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V, KEY_INSERT}) {
        ok = ok && ::ioctl(fd, UI_SET_KEYBIT, code) == 0;
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    std::strncpy(setup.name, "Ombrel paste keyboard", UINPUT_MAX_NAME_SIZE - 1);
    ok = ok && ::ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ::ioctl(fd, UI_DEV_CREATE) == 0;
    if (!ok) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    created_ = std::chrono::steady_clock::now();
}

UinputKeyboard::~UinputKeyboard() {
    if (fd_ >= 0) {
        ::ioctl(fd_, UI_DEV_DESTROY);
        ::close(fd_);
    }
}

bool UinputKeyboard::press(platform::PasteKeys keys) {
    if (fd_ < 0) {
        return false;
    }
    std::this_thread::sleep_until(created_ + SETTLE_TIME);
    const std::vector<input_event> events = chord_events(chord_codes(keys));
    const auto* bytes = reinterpret_cast<const char*>(events.data());
    const std::size_t size = events.size() * sizeof(input_event);
    return ::write(fd_, bytes, size) == static_cast<ssize_t>(size);
}

}  // namespace ombrel::wayland_platform
