/*
 * Turns commands from the control socket into key events for the callback given to start().
 * handle() settles each command against the held state, updates that state under state_, and sends
 * the event after releasing state_. It keeps order_ for the whole command, so events arrive in the
 * order in which the commands were accepted.
 */
#include "ombrel/capture/command_keys.h"

#include "ombrel/base/log.h"
#include "ombrel/capture/watchdog.h"

namespace ombrel {

namespace {

// A hold older than this outlived the watchdog's push-to-talk limit and its next pass.
constexpr double STALE_HOLD = watchdog::RECORDING_TIMEOUT + 2 * watchdog::POLL_INTERVAL;

}  // namespace

CommandKeys::CommandKeys(std::string socket_path, std::function<std::uint32_t()> hotkey_vk, Clock& clock)
    : path_(std::move(socket_path)), hotkey_vk_(std::move(hotkey_vk)), clock_(clock) {}

bool CommandKeys::start(std::function<void(const platform::KeyEvent&)> on_event) {
    {
        // handle() reads on_event_ under order_, so replacing it takes the same lock.
        std::lock_guard guard(order_);
        on_event_ = std::move(on_event);
    }
    if (path_.empty()) {
        log::warning("Control socket not started: XDG_RUNTIME_DIR is not set");
        return false;
    }
    return server_.start(path_, [this](control_socket::Command c) { return handle(c); });
}

void CommandKeys::stop() {
    server_.stop();
}

bool CommandKeys::is_down(std::uint32_t vk) {
    std::lock_guard guard(state_);
    return held_ && held_vk_ == vk;
}

void CommandKeys::send_key(bool down, std::uint32_t vk) {
    if (on_event_) {
        on_event_(platform::KeyEvent{down, vk, 0});
    }
}

std::string CommandKeys::handle(control_socket::Command command) {
    std::lock_guard order(order_);
    const std::uint32_t vk = hotkey_vk_();
    if (vk == 0) {
        return "no hotkey is configured";
    }
    bool held = false;
    std::uint32_t held_vk = 0;
    bool stale = false;
    {
        std::lock_guard guard(state_);
        held = held_;
        held_vk = held_vk_;
        stale = held_ && clock_.now() - pressed_at_ > STALE_HOLD;
    }
    // A toggle becomes a plain press or release here, so a stale hold toggles to a release and not
    // to a fresh press.
    if (command == control_socket::Command::toggle) {
        command = held ? control_socket::Command::release : control_socket::Command::press;
    }
    if (command == control_socket::Command::press) {
        if (held && !stale) {
            log::info("Control socket: press while already pressed, ignored");
            return "";
        }
        if (held) {
            log::warning("Control socket: the last press never got its release — starting afresh");
            {
                std::lock_guard guard(state_);
                held_ = false;
            }
            // The lost release is delivered before the new press, and for the key that went down,
            // which may differ from `vk` if the hotkey has changed since.
            send_key(false, held_vk);
        }
        {
            std::lock_guard guard(state_);
            held_ = true;
            held_vk_ = vk;
            pressed_at_ = clock_.now();
        }
        // state_ is free by now, so the receiver can call is_down() without deadlock and already
        // sees the key as held.
        send_key(true, vk);
        return "";
    }
    // A release with nothing held counts as done: no event is sent and the client gets no error.
    if (!held) {
        return "";
    }
    {
        std::lock_guard guard(state_);
        held_ = false;
    }
    send_key(false, held_vk);
    return "";
}

}  // namespace ombrel
