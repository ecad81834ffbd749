/*
 * Obtains the compositor's keyboard layout through a seat and keyboard bound just for this
 * purpose, and compiles it with libxkbcommon. The constructor drives the exchange: the first round
 * trip delivers the seat's capabilities, whose handler asks for the keyboard, and the second
 * delivers the keymap event. Later keymap events replace the stored keymap whenever the connection
 * handles them, so a pointer obtained earlier without a reference of its own must not be kept
 * across event handling.
 */
#include "ombrel/wayland/wl_keymap.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "ombrel/wayland/wl_connection.h"

namespace ombrel::wayland_platform {
namespace {

constexpr std::uint32_t KEYMAP_FORMAT_XKB_V1 = 1;  // wl_keyboard.keymap_format.xkb_v1
// 16u << 20 is 16,777,216 bytes; a larger announced size is refused before anything is mapped.
constexpr std::uint32_t KEYMAP_SIZE_LIMIT = 16u << 20;

// The events this class does not need.
void ignore_name(void*, wl_seat*, const char*) {}
void ignore_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void ignore_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void ignore_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void ignore_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void ignore_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

}  // namespace

WlKeymap::WlKeymap(WlConnection& connection) : connection_(connection) {
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    // A seat of our own: the connection's binding has no listener, and its capabilities event is
    // long gone.
    seat_ = static_cast<wl_seat*>(connection_.bind(&wl_seat_interface, 1));
    // Stopping here leaves the keymap null, and the destructor copes with whichever members were
    // set.
    if (context_ == nullptr || seat_ == nullptr) {
        return;
    }
    static const wl_seat_listener seat_listener = {&WlKeymap::on_capabilities, &ignore_name};
    wl_seat_add_listener(seat_, &seat_listener, this);
    // The capabilities, then the keymap the keyboard sends at once.
    if (connection_.roundtrip() && keyboard_ != nullptr) {
        connection_.roundtrip();
    }
}

WlKeymap::~WlKeymap() {
    // Both objects are at version 1, which has no release request for either, so only the
    // client-side proxies are destroyed.
    if (keyboard_ != nullptr) {
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboard_));
    }
    if (seat_ != nullptr) {
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat_));
    }
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
}

void WlKeymap::on_capabilities(void* data, wl_seat* seat, std::uint32_t capabilities) {
    auto* self = static_cast<WlKeymap*>(data);
    // Capabilities can be announced again; the second test keeps the first keyboard instead of
    // requesting another.
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) == 0 || self->keyboard_ != nullptr) {
        return;
    }
    self->keyboard_ = wl_seat_get_keyboard(seat);
    static const wl_keyboard_listener keyboard_listener = {&WlKeymap::on_keymap, &ignore_enter,     &ignore_leave,
                                                           &ignore_key,          &ignore_modifiers, &ignore_repeat};
    wl_keyboard_add_listener(self->keyboard_, &keyboard_listener, self);
}

void WlKeymap::on_keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
    auto* self = static_cast<WlKeymap*>(data);
    if (format != KEYMAP_FORMAT_XKB_V1) {
        ::close(fd);
        return;
    }
    // The old keymap is released only once the new one has compiled, so a bad keymap leaves the
    // previous one in use. `compile` closes `fd` on its own, also when it fails.
    if (xkb_keymap* keymap = compile(self->context_, fd, size)) {
        xkb_keymap_unref(self->keymap_);
        self->keymap_ = keymap;
    }
}

xkb_keymap* WlKeymap::compile(xkb_context* context, int fd, std::uint32_t size) {
    if (size == 0 || size > KEYMAP_SIZE_LIMIT) {
        ::close(fd);
        return nullptr;
    }
    // The mapping outlives the descriptor, which can therefore be closed before the result is
    // checked.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        return nullptr;
    }
    // The text ends with a NUL within `size`; the length passed stops before it.
    const char* text = static_cast<const char*>(map);
    std::size_t length = size;
    // With `size` 5 and the bytes "abc" plus two NULs, `length` ends at 3; unmapping still needs
    // the full `size`.
    while (length > 0 && text[length - 1] == '\0') {
        --length;
    }
    xkb_keymap* keymap =
        xkb_keymap_new_from_buffer(context, text, length, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ::munmap(map, size);
    return keymap;
}

}  // namespace ombrel::wayland_platform
