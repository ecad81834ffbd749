/*
 * Sends a paste chord as key presses and releases through a portal session, keeping one bus
 * connection and at most one session between chords. Before use, pending signals are drained so
 * that a session the desktop has closed is noticed, and a new one is made by CreateSession,
 * SelectDevices and Start in that order. The stored restore token goes out with SelectDevices, and
 * a new one may come back from Start. A refusal at Start sets a flag that makes later attempts
 * return false at once. The public calls take the mutex, and start_session relies on its caller
 * holding it.
 */
#include "ombrel/wayland/portal_keyboard.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstring>
#include <optional>

#include "ombrel/base/atomic_file.h"
#include "ombrel/base/json.h"
#include "ombrel/base/log.h"
#include "ombrel/wayland/portal_bus.h"

namespace ombrel::wayland_platform {
namespace {

constexpr const char* REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop";
// A bit in a mask, in AvailableDeviceTypes as in the `devices` result, so it is tested with & and
// not ==.
constexpr std::uint32_t DEVICE_KEYBOARD = 1;
constexpr std::uint32_t PERSIST_UNTIL_REVOKED = 2;
constexpr std::uint32_t KEY_RELEASED = 0;
constexpr std::uint32_t KEY_PRESSED = 1;
constexpr std::uint32_t REFUSED = 1;

// Gives an empty string when there is no usable token, and SelectDevices then leaves the option
// out. A missing file is silent; only a failure to parse is logged.
std::string read_token(const std::string& path) {
    auto text = read_file(path);
    if (!text) {
        return {};
    }
    try {
        const Json doc = parse_json_limited(*text, 4);
        if (doc.is_object() && doc.contains("restore_token") && doc["restore_token"].is_string()) {
            return doc["restore_token"].get<std::string>();
        }
    } catch (const std::exception&) {
        log::warning("The remote-desktop permission file {} is unreadable; the desktop will ask again", path);
    }
    return {};
}

// A failed write is only logged, because the session just granted works without the file.
void save_token(const std::string& path, const std::string& token) {
    try {
        write_file_atomic(path, Json{{"restore_token", token}}.dump());
    } catch (const FileError& e) {
        log::warning("Could not keep the remote-desktop permission ({}); the desktop will ask again next time",
                     e.what());
    }
}

}  // namespace

// Modifiers come first so that they are down when the last key is struck; press() releases in the
// reverse order.
std::vector<std::uint32_t> chord_keysyms(platform::PasteKeys keys) {
    switch (keys) {
        case platform::PasteKeys::CtrlShiftV:
            return {XKB_KEY_Control_L, XKB_KEY_Shift_L, XKB_KEY_v};
        case platform::PasteKeys::ShiftInsert:
            return {XKB_KEY_Shift_L, XKB_KEY_Insert};
        case platform::PasteKeys::CtrlV:
            // Leaves the switch for the return below, which thereby also serves a value outside
            // the enumeration.
            break;
    }
    return {XKB_KEY_Control_L, XKB_KEY_v};
}

// The destructor body runs before `bus` is destroyed, so the Close call still has a connection.
// on_closed gets a raw pointer to this object, which therefore must stay at one address; moving
// the unique_ptr that owns it does not change that.
struct PortalKeyboard::State {
    portal::Bus bus;
    std::string session;  // empty while there is none
    sd_bus_slot* closed = nullptr;

    ~State() { drop_session(true); }

    // Does no harm when there is no session. `close` is false when the desktop has ended the
    // session itself and there is nothing left to close.
    void drop_session(bool close) {
        if (close && !session.empty() && bus.bus != nullptr) {
            sd_bus_call_method(bus.bus, portal::DESKTOP, session.c_str(), portal::SESSION, "Close", nullptr, nullptr,
                               "");
        }
        // sd_bus_slot_unref returns null, so the pointer is cleared in the same step and a second
        // drop releases nothing twice.
        closed = sd_bus_slot_unref(closed);
        session.clear();
    }

    // Handles what the bus holds (a Closed signal among it) without waiting.
    void drain() {
        // A positive result means something was handled and more may wait; 0 or an error ends the
        // loop.
        while (bus.bus != nullptr && sd_bus_process(bus.bus, nullptr) > 0) {
        }
    }

    // Runs inside sd_bus_process, so in drain() or while a request waits, and in both cases with
    // the keyboard's mutex already held. It must not take the lock itself.
    static int on_closed(sd_bus_message*, void* self, sd_bus_error*) {
        auto* s = static_cast<State*>(self);
        log::info("RemoteDesktop portal: the desktop closed the keyboard session");
        s->drop_session(false);
        return 0;
    }
};

PortalKeyboard::PortalKeyboard(std::string token_path, double answer_timeout_s)
    : token_path_(std::move(token_path)), answer_timeout_s_(answer_timeout_s) {}

PortalKeyboard::~PortalKeyboard() = default;

bool PortalKeyboard::offered() {
    std::lock_guard guard(mutex_);
    if (!state_) {
        auto state = std::make_unique<State>();
        // state_ is set only once the connection is open, so a failure here leaves the next call
        // free to try again. A connection opened here is reused by start_session().
        if (!state->bus.open("RemoteDesktop")) {
            return false;
        }
        state_ = std::move(state);
    }
    std::uint32_t types = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_get_property_trivial(state_->bus.bus, portal::DESKTOP, portal::DESKTOP_PATH, REMOTE_DESKTOP,
                                              "AvailableDeviceTypes", &error, 'u', &types);
    sd_bus_error_free(&error);
    // A mask of 3 has the keyboard bit and passes; a mask of 2 does not.
    return r >= 0 && (types & DEVICE_KEYBOARD) != 0;
}

bool PortalKeyboard::ready() {
    std::lock_guard guard(mutex_);
    if (refused_) {
        return false;
    }
    if (state_) {
        // Draining comes before the test, since a Closed signal still in the queue would leave a
        // dead session looking usable.
        state_->drain();
        if (!state_->session.empty()) {
            return true;
        }
    }
    return start_session();
}

// The caller holds mutex_ and has found no session. Once state_->session is set, each failing path
// drops it again, so a failed start is not taken for a ready session later.
bool PortalKeyboard::start_session() {
    if (!state_) {
        auto state = std::make_unique<State>();
        if (!state->bus.open("RemoteDesktop")) {
            return false;
        }
        state_ = std::move(state);
    }
    portal::Bus& b = state_->bus;
    portal::register_host_app(b);
    // One deadline for all three requests: with a limit of 60 s, 10 s spent on CreateSession leave
    // 50 s for the other two together.
    const std::uint64_t deadline = portal::monotonic_usec() + static_cast<std::uint64_t>(answer_timeout_s_ * 1e6);
    std::string failure;
    // A failure text says the call itself failed or went unanswered and is preferred; otherwise
    // the portal's code is logged.
    auto fail = [&failure](const char* step, std::optional<std::uint32_t> code) {
        log::warning("RemoteDesktop portal: no keyboard ({} {})", step,
                     !failure.empty() ? failure : fmt::format("answered {}", code.value_or(2)));
        return false;
    };

    const std::string session_token = b.next_token();
    portal::Response created;
    auto code = b.request(
        REMOTE_DESKTOP, "CreateSession", nullptr,
        [&session_token](sd_bus_message* m) {
            return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", session_token.c_str());
        },
        deadline, created, failure);
    std::string session;
    // An empty optional also compares unequal to 0, so a request without an answer stops here and
    // read_dict is not given a null message.
    if (code != 0u ||
        !portal::read_dict(created.message,
                           [&session](const char* key, sd_bus_message* v) {
                               return std::strcmp(key, "session_handle") == 0 ? portal::read_string_variant(v, session)
                                                                              : sd_bus_message_skip(v, "v");
                           }) ||
        session.empty()) {
        return fail("CreateSession", code);
    }
    state_->session = session;
    if (!b.watch(nullptr, session.c_str(), portal::SESSION, "Closed", &State::on_closed, state_.get())) {
        state_->drop_session(true);
        return fail("watching the session", std::nullopt);
    }
    // Takes the watch out of the bus's list so that it ends with this session and not with the
    // connection. Left in both places, it would be released twice.
    state_->closed = b.slots.back();
    b.slots.pop_back();

    // Uses the local copy of the path, because on_closed can clear state_->session while a request
    // is pumping the bus.
    auto with_session = [&session](sd_bus_message* m) { return sd_bus_message_append(m, "o", session.c_str()); };
    const std::string token = read_token(token_path_);
    portal::Response selected;
    code = b.request(
        REMOTE_DESKTOP, "SelectDevices", with_session,
        [&token](sd_bus_message* m) {
            int r = sd_bus_message_append(m, "{sv}", "types", "u", DEVICE_KEYBOARD);
            if (r >= 0) {
                r = sd_bus_message_append(m, "{sv}", "persist_mode", "u", PERSIST_UNTIL_REVOKED);
            }
            // The option is left out, not sent empty, when no token is stored.
            if (r >= 0 && !token.empty()) {
                r = sd_bus_message_append(m, "{sv}", "restore_token", "s", token.c_str());
            }
            return r;
        },
        deadline, selected, failure);
    if (code != 0u) {
        state_->drop_session(true);
        return fail("SelectDevices", code);
    }

    portal::Response started;
    // The empty string stands for no parent window.
    code = b.request(
        REMOTE_DESKTOP, "Start",
        [&session](sd_bus_message* m) { return sd_bus_message_append(m, "os", session.c_str(), ""); }, nullptr,
        deadline, started, failure);
    std::uint32_t devices = 0;
    std::string new_token;
    // Stays false unless the code is 0, so the message is read only when there is one.
    const bool read = code == 0u && portal::read_dict(started.message, [&](const char* key, sd_bus_message* v) {
                          if (std::strcmp(key, "devices") == 0) {
                              return portal::read_uint_variant(v, devices);
                          }
                          if (std::strcmp(key, "restore_token") == 0) {
                              return portal::read_string_variant(v, new_token);
                          }
                          return sd_bus_message_skip(v, "v");
                      });
    // Only this code lasts for the rest of the run. A time-out or another code falls to the next
    // check and may be tried again.
    if (code == REFUSED) {
        refused_ = true;
        state_->drop_session(true);
        log::warning("RemoteDesktop portal: the keyboard was refused; pastes are left on the clipboard until restart");
        return false;
    }
    // A grant can come without the keyboard. It is then logged as code 2, since the real code, 0,
    // would read as success.
    if (!read || (devices & DEVICE_KEYBOARD) == 0) {
        state_->drop_session(true);
        return fail("Start", read ? std::optional<std::uint32_t>(2) : code);
    }
    // Each token is good for one restore: the portal hands out the next one with every start.
    if (!new_token.empty() && new_token != token) {
        save_token(token_path_, new_token);
    }
    log::info("RemoteDesktop portal: keyboard granted{}", token.empty() ? "" : " (permission restored)");
    return true;
}

// The lock is held while the portal answers too, so calls from other threads wait that long.
bool PortalKeyboard::press(platform::PasteKeys keys) {
    std::lock_guard guard(mutex_);
    if (refused_) {
        return false;
    }
    if (state_) {
        state_->drain();
    }
    if ((!state_ || state_->session.empty()) && !start_session()) {
        return false;
    }
    const std::vector<std::uint32_t> syms = chord_keysyms(keys);
    auto send = [this](std::uint32_t sym, std::uint32_t state) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // The 0 is an empty options dictionary, and the keysym is cast because the signature
        // "oa{sv}iu" takes it as a signed integer.
        const int r = sd_bus_call_method(state_->bus.bus, portal::DESKTOP, portal::DESKTOP_PATH, REMOTE_DESKTOP,
                                         "NotifyKeyboardKeysym", &error, nullptr, "oa{sv}iu", state_->session.c_str(),
                                         0, static_cast<std::int32_t>(sym), state);
        if (r < 0) {
            log::warning("RemoteDesktop portal: a key was not taken ({})",
                         error.name != nullptr ? error.name : std::strerror(-r));
        }
        sd_bus_error_free(&error);
        return r >= 0;
    };
    bool ok = true;
    std::size_t pressed = 0;
    // `pressed` also counts a press that failed. If Shift fails in Ctrl+Shift+V it ends at 2, so
    // the release loop starts from 1 and lifts only Ctrl; with all three down it lifts V, Shift
    // and Ctrl.
    for (; ok && pressed < syms.size(); ++pressed) {
        ok = send(syms[pressed], KEY_PRESSED);
    }
    // Whatever went down comes up again, even after a failure.
    for (std::size_t i = ok ? pressed : pressed - 1; i-- > 0;) {
        // send() stands before `ok`, as the other order would skip the remaining releases after
        // one failure.
        ok = send(syms[i], KEY_RELEASED) && ok;
    }
    if (!ok) {
        state_->drop_session(true);  // made afresh at the next chord
    }
    return ok;
}

}  // namespace ombrel::wayland_platform
