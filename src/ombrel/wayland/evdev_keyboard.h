#pragma once
// The hotkey through evdev: every keyboard under /dev/input that this user may read (members of
// the `input` group may). Works on any desktop, sees hardware keys only, and gives the same key
// stream as X11's raw events (X keycode = evdev code + 8), so lock mode's any-key break works too.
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
    // Reads the keyboards found in `directory` (event* nodes) at start.
    explicit EvdevKeyboard(std::string directory = "/dev/input");
    // Reads these already open descriptors instead (recorded streams in tests); they are closed
    // on stop.
    explicit EvdevKeyboard(std::vector<int> descriptors);
    ~EvdevKeyboard() override;

    // False when no keyboard can be read.
    bool start(std::function<void(const platform::KeyEvent&)> on_event) override;
    void stop() override;
    bool is_down(std::uint32_t vk) override;

  private:
    void run();

    std::string directory_;
    std::vector<int> fds_;
    std::vector<EvdevDecoder> decoders_;  // one per descriptor, under mutex_
    std::function<void(const platform::KeyEvent&)> on_event_;
    std::mutex mutex_;
    std::thread thread_;
    WakePipe wake_;
};

}  // namespace ombrel::wayland_platform
