#pragma once
// The hotkey through evdev: every keyboard under /dev/input that this user may read (members of
// the `input` group may). Works on any desktop, sees hardware keys only, and gives the same key
// stream as X11's raw events (X keycode = evdev code + 8), so lock mode's any-key break works too.
// Keyboards plugged in while running are read from then on (the folder is watched with inotify);
// one that is unplugged releases what it held.
#include <linux/input.h>

#include <bitset>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/base/wake_pipe.h"
#include "ombrel/platform/keyboard.h"

namespace ombrel::wayland_platform {

// Turns one device's events into key events: auto-repeats and releases of keys not held are
// dropped; after SYN_DROPPED (the kernel's buffer overflowed) everything up to the next
// SYN_REPORT is discarded and the caller resynchronises from the device's key state.
class EvdevDecoder {
  public:
    struct Output {
        std::vector<platform::KeyEvent> events;
        bool needs_resync = false;
    };
    Output feed(const input_event& ev);
    // Key events that bring the held set to `down` (after SYN_DROPPED).
    std::vector<platform::KeyEvent> resync(const std::bitset<KEY_CNT>& down);
    bool is_held(unsigned code) const { return code < KEY_CNT && held_.test(code); }

  private:
    std::bitset<KEY_CNT> held_;
    bool dropping_ = false;
};

class EvdevKeyboard : public platform::KeyboardListener, public platform::KeyState {
  public:
    // Tells a keyboard from other input devices by its open descriptor.
    using Probe = std::function<bool(int fd)>;
    // Reads the keyboards found in `directory` (event* nodes) at start and those that appear
    // there later. `is_keyboard` is the device check (tests pass one for fake nodes).
    explicit EvdevKeyboard(std::string directory = "/dev/input", Probe is_keyboard = nullptr);
    // Reads these already open descriptors instead (recorded streams in tests); they are closed
    // on stop.
    explicit EvdevKeyboard(std::vector<int> descriptors);
    ~EvdevKeyboard() override;

    // False when no keyboard can be read.
    bool start(std::function<void(const platform::KeyEvent&)> on_event) override;
    void stop() override;
    bool is_down(std::uint32_t vk) override;

  private:
    struct Device {
        int fd = -1;
        std::string name;  // the node's name in directory_; empty for given descriptors
        EvdevDecoder decoder;
    };
    void run();
    // Opens directory_/name when it is a readable keyboard not read yet (serving thread, or
    // before it starts).
    void add_node(const std::string& name);
    // Handles what inotify reported; false when the watch failed.
    bool read_plugged();
    void deliver(std::vector<platform::KeyEvent> events);

    std::string directory_;
    Probe is_keyboard_;
    std::vector<int> given_;       // descriptors handed to the constructor
    std::vector<Device> devices_;  // changed on the serving thread, under mutex_
    int inotify_ = -1;
    std::function<void(const platform::KeyEvent&)> on_event_;
    std::mutex mutex_;
    std::thread thread_;
    WakePipe wake_;
};

}  // namespace ombrel::wayland_platform
