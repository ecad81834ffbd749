#pragma once
// Global keyboard listener: sees every key-down and key-up system-wide without swallowing any.
// Keys are reported as Windows virtual-key codes (the configuration's hotkey codes); keys without
// a virtual-key mapping are reported with their raw platform code in `raw_code` and vk 0.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ombrel::platform {

// Where a key event came from, when the platform can tell.
enum class KeySource {
    unknown,   // the platform does not say (X11's RECORD fallback)
    device,    // a physical keyboard
    injected,  // the device that synthetic keys come through (XTest on X11): ours, or another tool's
};

struct KeyEvent {
    bool down = false;           // key-down (true) or key-up (false)
    std::uint32_t vk = 0;        // Windows virtual-key code, 0 when the key has none in the map
    std::uint32_t raw_code = 0;  // platform key code (X keycode on X11)
    KeySource source = KeySource::unknown;
};

class KeyboardListener {
  public:
    virtual ~KeyboardListener() = default;
    // Starts listening on a thread of the listener's own; `on_event` runs on that thread.
    // Returns false when no global keyboard source is available.
    virtual bool start(std::function<void(const KeyEvent&)> on_event) = 0;
    virtual void stop() = 0;
    // After a successful start: false when the listener runs but cannot hear the hotkey itself
    // (only commands such as `ombrel --press` reach it); `setup_advice` then says what the user
    // can set up so that it is heard.
    virtual bool hears_keys() const { return true; }
    virtual std::string setup_advice() const { return {}; }
    // Called while a modifier hotkey (Alt) is held: injects a key event that no window acts on,
    // so that the modifier's later release is not a lone tap (which opens the menu bar of
    // Firefox and other applications, taking the focus the paste needs). The listener does not
    // report that event. Does nothing where keys cannot be injected.
    virtual void mask_modifier_tap() {}
};

// Physical key state, for the watchdog's lost-release check.
class KeyState {
  public:
    virtual ~KeyState() = default;
    // True when the key with this virtual-key code is physically down now.
    virtual bool is_down(std::uint32_t vk) = 0;
};

}  // namespace ombrel::platform
