#pragma once
// The user's keyboard layout as the compositor gives it to clients (wl_keyboard.keymap), kept
// current as the compositor sends new ones, for keys that must be sent by position (/dev/uinput).
// Made, used and destroyed on the connection's serving thread.
#include <cstdint>

struct wl_keyboard;
struct wl_seat;
struct xkb_context;
struct xkb_keymap;

namespace ombrel::wayland_platform {

class WlConnection;

class WlKeymap {
  public:
    explicit WlKeymap(WlConnection& connection);
    ~WlKeymap();
    WlKeymap(const WlKeymap&) = delete;
    WlKeymap& operator=(const WlKeymap&) = delete;

    // The last keymap the compositor sent; null when it sent none (a seat without a keyboard).
    xkb_keymap* keymap() const { return keymap_; }

    // Compiles an xkb_v1 keymap of `size` bytes from `fd` (closed here); null when it is not one.
    static xkb_keymap* compile(xkb_context* context, int fd, std::uint32_t size);

  private:
    static void on_capabilities(void* data, wl_seat* seat, std::uint32_t capabilities);
    static void on_keymap(void* data, wl_keyboard* keyboard, std::uint32_t format, int fd, std::uint32_t size);

    WlConnection& connection_;
    wl_seat* seat_ = nullptr;
    wl_keyboard* keyboard_ = nullptr;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
};

}  // namespace ombrel::wayland_platform
