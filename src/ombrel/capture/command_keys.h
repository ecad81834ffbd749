#pragma once
// The hotkey as commands: `ombrel --press`, `--release` and `--toggle`, received on the control
// socket, become key-down and key-up events of the primary hotkey, so the dispatcher's timing
// (hold to talk, double-tap to lock) is the same as with a physical key. The held state also
// answers the watchdog's "is the hotkey down" question.
//
// A second press without a release is ignored (the recording runs on under the watchdog's time
// limit), unless the hold is older than any recording can be: then the release was lost and the
// press starts afresh.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "ombrel/base/clock.h"
#include "ombrel/capture/control_socket.h"
#include "ombrel/platform/keyboard.h"

namespace ombrel {

class CommandKeys : public platform::KeyboardListener, public platform::KeyState {
  public:
    // `hotkey_vk` names the key a command stands for; it is read at each command.
    CommandKeys(std::string socket_path, std::function<std::uint32_t()> hotkey_vk, Clock& clock = steady_clock());

    // Serves the control socket; false when it cannot be bound.
    bool start(std::function<void(const platform::KeyEvent&)> on_event) override;
    void stop() override;
    bool is_down(std::uint32_t vk) override;

    // Carries out one command (the socket's handler); empty when done, else the reason.
    std::string handle(control_socket::Command command);

  private:
    void send_key(bool down, std::uint32_t vk);

    std::string path_;
    std::function<std::uint32_t()> hotkey_vk_;
    Clock& clock_;
    control_socket::Server server_;
    std::function<void(const platform::KeyEvent&)> on_event_;
    std::mutex order_;  // one command at a time, events in order; taken before state_
    std::mutex state_;  // guards the fields below; never held while an event is delivered
    bool held_ = false;
    std::uint32_t held_vk_ = 0;
    double pressed_at_ = 0.0;
};

}  // namespace ombrel
