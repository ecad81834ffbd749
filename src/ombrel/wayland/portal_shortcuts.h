#pragma once
// The hotkey through the desktop's GlobalShortcuts portal (KDE Plasma, GNOME 48+, Hyprland): one
// "push-to-talk" shortcut bound with the configured hotkey as its preferred trigger. Activated is
// the key-down, Deactivated the key-up, so hold-to-talk and double-tap lock keep their timing.
// The desktop keeps a binding per application, so a shortcut it already lists is used as it is
// and the user is asked only once. Runs on a session-bus connection and a thread of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ombrel/base/wake_pipe.h"
#include "ombrel/platform/keyboard.h"

namespace ombrel::wayland_platform {

inline constexpr const char* PORTAL_SHORTCUT_ID = "push-to-talk";
inline constexpr const char* PORTAL_SHORTCUT_DESCRIPTION = "Push to talk (hold to dictate)";

class PortalShortcuts : public platform::KeyboardListener, public platform::KeyState {
  public:
    // `hotkey_vk` gives the configured primary hotkey: its preferred trigger, and the key that
    // events report. `on_revoked` runs on the bus thread when the desktop closes the session or
    // the portal leaves the bus while running. `answer_timeout_s` bounds the wait for the
    // desktop's answers (a first binding may wait for the user).
    PortalShortcuts(std::function<std::uint32_t()> hotkey_vk, std::function<void()> on_revoked,
                    double answer_timeout_s = 30.0);
    ~PortalShortcuts() override;

    // Creates the session and binds the shortcut; false when the portal is missing, answers with
    // an error, refuses, or does not answer in time.
    bool start(std::function<void(const platform::KeyEvent&)> on_event) override;
    void stop() override;
    bool is_down(std::uint32_t vk) override;

    // The trigger the desktop reports for the shortcut ("Right Alt"); empty when it gave none.
    std::string trigger_description() const;

  private:
    struct Bus;
    bool set_up(Bus& bus);
    void run();
    friend struct PortalSignals;
    void deliver(void* message, bool down);
    void revoke(const char* why);

    std::function<std::uint32_t()> hotkey_vk_;
    std::function<void()> on_revoked_;
    double answer_timeout_s_;
    std::function<void(const platform::KeyEvent&)> on_event_;
    std::unique_ptr<Bus> bus_;
    std::thread thread_;
    WakePipe wake_;
    mutable std::mutex mutex_;
    bool held_ = false;
    std::uint32_t vk_ = 0;
    std::string trigger_;
};

}  // namespace ombrel::wayland_platform
