#pragma once
// The X11 keyboard: a global listener on XInput2 raw key events (XRecord when the server lacks
// XInput2), and the physical key state through XQueryKeymap. XInput2 tells each event's source:
// a physical keyboard, or an XTest device (injected keys); RECORD cannot. Both use X connections of their own,
// never Qt's. Keys are matched by X keycode (evdev code + 8), never by keysym, so Right Alt is 108
// whether the layout calls it Alt_R or ISO_Level3_Shift.
//
// The Alt-tap mask is a press and release, through XTest, of a keycode to which the keyboard
// mapping gives no symbol and no modifier: windows receive it and do nothing, no character is
// typed, and the listener leaves it out of the events it reports.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "ombrel/platform/keyboard.h"

namespace ombrel::linux_platform {

// Windows virtual-key code of an X keycode; 0 for keys outside the hotkey table.
std::uint32_t vk_for_keycode(std::uint32_t keycode);
std::optional<std::uint32_t> keycode_for_vk(std::uint32_t vk);

class X11KeyboardListener : public platform::KeyboardListener {
  public:
    ~X11KeyboardListener() override;
    // Opens its own connection to $DISPLAY and starts the listener thread; false when there is no
    // display or neither XInput2 nor RECORD is available. When the X server goes away the thread
    // logs it and ends; the program goes on without hotkeys.
    bool start(std::function<void(const platform::KeyEvent&)> on_event) override;
    void stop() override;
    void mask_modifier_tap() override;

  private:
    void run_xi2(void* display, int xi_opcode);
    void run_record(void* control, void* data, unsigned long context);

    // The connection the mask goes through, opened at the first mask.
    std::mutex inject_mutex_;
    void* inject_display_ = nullptr;
    bool inject_failed_ = false;
    // The keycode of the last mask (0 before any): its events are never reported.
    std::atomic<std::uint32_t> mask_code_{0};

    std::mutex mutex_;
    std::thread thread_;
    int wake_[2] = {-1, -1};
    std::function<void(const platform::KeyEvent&)> on_event_;
};

class X11KeyState : public platform::KeyState {
  public:
    ~X11KeyState() override;
    bool is_down(std::uint32_t vk) override;

  private:
    std::mutex mutex_;
    void* display_ = nullptr;
    bool failed_ = false;
};

// A keycode of `display`'s keyboard mapping without any symbol, not a modifier and not in the
// hotkey table (the highest such); nothing when there is none. `display` is a Display*.
std::optional<std::uint32_t> unused_keycode(void* display);

}  // namespace ombrel::linux_platform
