/*
 * Puts the paste chord and the clipboard through one portal session on a session-bus connection.
 * start_session builds that session in a fixed order: create it, watch for its closing, select the
 * keyboard, request the clipboard, start. Calls that need a session go through have_session with
 * mutex_ held; it handles waiting signals first and builds a new session when the old one is gone.
 * A second thread in serve runs the same signal handlers under the same lock, and the eventfd
 * wakes it after a call. The fetched flag has its own mutex, so waiting for a paste doesn't stop
 * that thread from serving it.
 */
#include "ombrel/wayland/remote_desktop_portal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include "ombrel/base/atomic_file.h"
#include "ombrel/base/json.h"
#include "ombrel/base/log.h"
#include "ombrel/wayland/portal_bus.h"

namespace ombrel::wayland_platform {
namespace {

constexpr const char* REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* CLIPBOARD = "org.freedesktop.portal.Clipboard";
constexpr const char* TEXT_MIME = "text/plain;charset=utf-8";
constexpr int READ_TIMEOUT_MS = 1000;
constexpr std::uint32_t DEVICE_KEYBOARD = 1;
constexpr std::uint32_t PERSIST_UNTIL_REVOKED = 2;
constexpr std::uint32_t KEY_RELEASED = 0;
constexpr std::uint32_t KEY_PRESSED = 1;
// The one response code to Start that start_session remembers; after other failures the next use
// tries again.
constexpr std::uint32_t REFUSED = 1;

// Gives an empty string when the file is missing, isn't valid JSON or has no string under
// restore_token; start_session then leaves the token out of its request. Only a parsing failure is
// logged.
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

// A failed write is logged and goes no further, because the session is already granted by then and
// works without the file.
void save_token(const std::string& path, const std::string& token) {
    try {
        write_file_atomic(path, Json{{"restore_token", token}}.dump());
    } catch (const FileError& e) {
        log::warning("Could not keep the remote-desktop permission ({}); the desktop will ask again next time",
                     e.what());
    }
}

// Reads a variant holding a boolean; skips one of another type.
int read_bool_variant(sd_bus_message* m, bool& out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    // A skipped variant leaves `out` as the caller set it, so the caller's initial value is the
    // default.
    if (r < 0 || contents == nullptr || std::strcmp(contents, "b") != 0) {
        return sd_bus_message_skip(m, "v");
    }
    // sd-bus stores a "b" as an int, so it is read into one and converted; reading straight into
    // the bool would write past it.
    int value = 0;
    if ((r = sd_bus_message_enter_container(m, 'v', "b")) < 0 || (r = sd_bus_message_read(m, "b", &value)) < 0) {
        return r;
    }
    out = value != 0;
    return sd_bus_message_exit_container(m);
}

// Calls a Clipboard method that answers with a file descriptor, and gives our own copy of it.
int call_for_fd(sd_bus* bus, const char* method, const char* session, const char* signature, const void* arg) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The argument goes through a variadic call, so its C type must match the signature: `arg`
    // points to a uint32_t for "u" and to a C string otherwise.
    int r = std::strcmp(signature, "u") == 0
                ? sd_bus_call_method(bus, portal::DESKTOP, portal::DESKTOP_PATH, CLIPBOARD, method, &error, &reply,
                                     "ou", session, *static_cast<const std::uint32_t*>(arg))
                : sd_bus_call_method(bus, portal::DESKTOP, portal::DESKTOP_PATH, CLIPBOARD, method, &error, &reply,
                                     "os", session, static_cast<const char*>(arg));
    int fd = -1;
    if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
        // The descriptor read from the reply belongs to the message and closes with it, so it is
        // duplicated before the unref below. The minimum of 3 keeps the copy off the standard
        // streams. The caller closes the copy.
        fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    } else {
        // A D-Bus error has a name; without one the negative return code is an errno. A reply that
        // came but held no descriptor has neither, and is reported as EBADMSG.
        log::warning("RemoteDesktop portal: {} failed ({})", method,
                     error.name != nullptr ? error.name : std::strerror(r < 0 ? -r : EBADMSG));
        fd = -1;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return fd;
}

bool write_all(int fd, const std::string& text) {
    // With O_NONBLOCK cleared, a full pipe makes write wait for the reader instead of failing with
    // EAGAIN partway through a long text.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    // A write may take only part of the text: if 60 of 100 bytes go out, the next one starts at
    // offset 60 with 40 left. An empty text skips the loop and counts as written.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything until the writer closes, waiting at most READ_TIMEOUT_MS in all.
std::optional<std::string> read_all(int fd) {
    std::string out;
    // An absolute end time in microseconds (1000 ms becomes 1,000,000), so a writer that sends a
    // little at a time can't stretch the wait with each piece.
    const std::uint64_t deadline = portal::monotonic_usec() + READ_TIMEOUT_MS * 1000u;
    for (;;) {
        const std::uint64_t now = portal::monotonic_usec();
        pollfd p{fd, POLLIN, 0};
        // The division drops the fraction of a millisecond, and the added 1 keeps the last stretch
        // from becoming a zero timeout: 400 µs left gives 0 + 1 = 1 ms.
        if (now >= deadline || ::poll(&p, 1, static_cast<int>((deadline - now) / 1000 + 1)) <= 0) {
            return std::nullopt;
        }
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file is the one successful way out, and an empty text is a valid result. On a
        // timeout or an error the part read so far is thrown away, so half a text is never
        // returned as the whole.
        if (n == 0) {
            return out;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return std::nullopt;
        }
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
}

}  // namespace

std::vector<std::uint32_t> chord_keysyms(platform::PasteKeys keys) {
    switch (keys) {
        case platform::PasteKeys::CtrlShiftV:
            return {XKB_KEY_Control_L, XKB_KEY_Shift_L, XKB_KEY_v};
        case platform::PasteKeys::ShiftInsert:
            return {XKB_KEY_Shift_L, XKB_KEY_Insert};
        // Leaves the switch for the return below, which also serves a value outside the three
        // cases.
        case platform::PasteKeys::CtrlV:
            break;
    }
    return {XKB_KEY_Control_L, XKB_KEY_v};
}

// What belongs to one bus connection. The fields of the session are reset together by
// drop_session, while the connection stays open for the next session. Signal handlers get this
// object's address, so it must stay in place while slots exist.
struct RemoteDesktopPortal::State {
    portal::Bus bus;
    std::string session;  // empty while there is none
    std::vector<sd_bus_slot*> session_slots;
    bool clipboard = false;  // the desktop granted the session's clipboard
    bool owner = false;      // the clipboard holds `offered`
    std::string offered;
    std::function<void()> on_fetched;

    // The body of a destructor runs before the members go, so the connection is still there for
    // the Close call and for releasing the slots.
    ~State() { drop_session(true); }

    // `close` is true when the desktop may still hold the session, and false when it closed the
    // session itself or the connection is lost. Calling it again is harmless: an empty session
    // sends no Close. `offered` keeps its text, but with `owner` false it is no longer served.
    void drop_session(bool close) {
        if (close && !session.empty() && bus.bus != nullptr) {
            sd_bus_call_method(bus.bus, portal::DESKTOP, session.c_str(), portal::SESSION, "Close", nullptr, nullptr,
                               "");
        }
        for (sd_bus_slot* slot : session_slots) {
            sd_bus_slot_unref(slot);
        }
        session_slots.clear();
        session.clear();
        clipboard = false;
        owner = false;
    }

    bool watch(const char* path, const char* interface, const char* member, sd_bus_message_handler_t handler) {
        // Asking for the slot ties the subscription to it: the handler stays registered until
        // drop_session releases the slot, so handlers of an old session don't pile up on the
        // shared connection.
        sd_bus_slot* slot = nullptr;
        if (sd_bus_match_signal(bus.bus, &slot, nullptr, path, interface, member, handler, this) < 0) {
            return false;
        }
        session_slots.push_back(slot);
        return true;
    }

    // Handles what the bus holds (a Closed signal, the clipboard's requests) without waiting;
    // false once the connection is lost.
    bool drain() {
        int r = 0;
        // The handlers run inside sd_bus_process, so this needs the object's lock, and the session
        // may be gone when it returns. A positive result means more may be waiting, zero that
        // nothing is left, and a negative one ends the loop as a lost connection.
        while (bus.bus != nullptr && (r = sd_bus_process(bus.bus, nullptr)) > 0) {
        }
        return r >= 0;
    }

    static int on_closed(sd_bus_message*, void* self, sd_bus_error*) {
        auto* s = static_cast<State*>(self);
        log::info("RemoteDesktop portal: the desktop closed the keyboard session");
        // No Close goes back, since the session has already ended. The empty session name makes
        // have_session build a new one at the next use.
        s->drop_session(false);
        return 0;
    }

    // A window pastes: the portal asks for our text through a pipe.
    static int on_transfer(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* s = static_cast<State*>(self);
        const char* session = nullptr;
        const char* mime = nullptr;
        std::uint32_t serial = 0;
        // The signal is matched on the portal's path, not on the session, so the handle is
        // compared here. Once the session is dropped its name is empty and no handle matches.
        if (sd_bus_message_read(m, "osu", &session, &mime, &serial) < 0 || s->session != session) {
            return 0;
        }
        const int fd = call_for_fd(s->bus.bus, "SelectionWrite", session, "u", &serial);
        // If the clipboard was lost in the meantime nothing is written, but the descriptor is
        // still closed below, which gives the reading window its end of file.
        const bool written = fd >= 0 && s->owner && write_all(fd, s->offered);
        if (fd >= 0) {
            ::close(fd);
        }
        // Sent after a failure too, with 0, so the portal learns how the request with this serial
        // ended. A D-Bus boolean is passed as an int in a variadic call.
        sd_bus_call_method(s->bus.bus, portal::DESKTOP, portal::DESKTOP_PATH, CLIPBOARD, "SelectionWriteDone", nullptr,
                           nullptr, "oub", session, serial, written ? 1 : 0);
        // Only a complete transfer counts as fetched; after a failed one wait_until_fetched keeps
        // waiting.
        if (written && s->on_fetched) {
            s->on_fetched();
        }
        return 0;
    }

    static int on_owner_changed(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* s = static_cast<State*>(self);
        const char* session = nullptr;
        if (sd_bus_message_read(m, "o", &session) < 0 || s->session != session) {
            return 0;
        }
        // Starting from false, a signal without session_is_owner counts as losing the clipboard.
        // If the dictionary can't be read, `owner` keeps its value.
        bool ours = false;
        if (portal::read_dict(m, [&ours](const char* key, sd_bus_message* v) {
                return std::strcmp(key, "session_is_owner") == 0 ? read_bool_variant(v, ours)
                                                                 : sd_bus_message_skip(v, "v");
            })) {
            s->owner = ours;
        }
        return 0;
    }
};

RemoteDesktopPortal::RemoteDesktopPortal(std::string token_path, bool with_clipboard, double answer_timeout_s)
    : token_path_(std::move(token_path)), with_clipboard_(with_clipboard), answer_timeout_s_(answer_timeout_s) {
    // Non-blocking, because serve reads it after every wake-up, including those caused by the bus,
    // when the counter is zero and a blocking read would hang.
    kick_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RemoteDesktopPortal::~RemoteDesktopPortal() {
    {
        // The order matters: the flag is set under the lock, then the kick ends a poll that has no
        // timeout, then the join. The lock must be free during the join because serve takes it.
        // State and the eventfd go last, since the thread uses both.
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    kick();
    if (server_.joinable()) {
        server_.join();
    }
    state_.reset();
    if (kick_fd_ >= 0) {
        ::close(kick_fd_);
    }
}

void RemoteDesktopPortal::kick() {
    if (kick_fd_ >= 0) {
        // An eventfd adds up what is written, so several kicks before the server reads them become
        // one wake-up, which is enough because drain empties the whole queue.
        const std::uint64_t one = 1;
        (void)!::write(kick_fd_, &one, sizeof one);
    }
}

// Serves the clipboard: what other threads' calls left queued on the bus is handled once they
// kick, and what arrives, as it arrives.
void RemoteDesktopPortal::serve() {
    for (;;) {
        // poll ignores an entry whose descriptor is -1, so without a bus connection the thread
        // waits for a kick alone.
        pollfd fds[2] = {{-1, 0, 0}, {kick_fd_, POLLIN, 0}};
        {
            std::lock_guard guard(mutex_);
            if (stopping_) {
                return;
            }
            if (state_ && state_->bus.bus != nullptr) {
                // Draining comes before the poll because messages that sd-bus has already read
                // into its own queue no longer make the socket readable; poll would sleep on them.
                if (!state_->drain()) {
                    log::warning("RemoteDesktop portal: the session bus connection ended");
                    state_->drop_session(false);
                    return;
                }
                fds[0] = {sd_bus_get_fd(state_->bus.bus), static_cast<short>(sd_bus_get_events(state_->bus.bus)), 0};
            }
        }
        // Waits without the lock, so other threads can use the session in the meantime.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        // Resets the counter to zero; otherwise the eventfd would stay readable and the loop would
        // spin. A kick that lands just before this read isn't lost, as the next round drains
        // anyway.
        std::uint64_t count = 0;
        (void)!::read(kick_fd_, &count, sizeof count);
    }
}

bool RemoteDesktopPortal::offered() {
    std::lock_guard guard(mutex_);
    if (!state_) {
        // Stored in state_ only once the connection is open, so after a failure the next call
        // tries to connect again.
        auto state = std::make_unique<State>();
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
    // The property is a bit mask: 3 & 1 is 1, so a keyboard is among the devices, while 2 & 1 is
    // 0.
    return r >= 0 && (types & DEVICE_KEYBOARD) != 0;
}

// Needs mutex_ held. A remembered refusal is tested first, so no further request reaches the user.
// May block up to the answer timeout when a session has to be made.
bool RemoteDesktopPortal::have_session() {
    if (refused_) {
        return false;
    }
    if (state_) {
        state_->drain();  // a Closed signal may be waiting
        if (!state_->session.empty()) {
            return true;
        }
    }
    return start_session();
}

bool RemoteDesktopPortal::ready() {
    // Declared before the guard so that it is destroyed after it: the kick goes out when the lock
    // is already free, and the woken thread can take it at once.
    Kick kick(*this);
    std::lock_guard guard(mutex_);
    return have_session();
}

bool RemoteDesktopPortal::start_session() {
    if (!state_) {
        auto state = std::make_unique<State>();
        if (!state->bus.open("RemoteDesktop")) {
            return false;
        }
        state_ = std::move(state);
    }
    portal::Bus& b = state_->bus;
    portal::register_host_app(b);
    // One deadline for all three portal requests together: with 60 s, a CreateSession that takes 5
    // s leaves 55 s for the rest.
    const std::uint64_t deadline = portal::monotonic_usec() + static_cast<std::uint64_t>(answer_timeout_s_ * 1e6);
    std::string failure;
    // `failure` is captured by reference, so a text that a later request puts there is seen. It
    // takes precedence over the response code.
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
    // `code` is optional, and an empty one also differs from 0, so a request without an answer
    // ends here too.
    if (code != 0u ||
        !portal::read_dict(created.message,
                           [&session](const char* key, sd_bus_message* v) {
                               return std::strcmp(key, "session_handle") == 0 ? portal::read_string_variant(v, session)
                                                                              : sd_bus_message_skip(v, "v");
                           }) ||
        session.empty()) {
        return fail("CreateSession", code);
    }
    // Stored before anything else can fail, because drop_session closes the session by this name.
    state_->session = session;
    if (!state_->watch(session.c_str(), portal::SESSION, "Closed", &State::on_closed)) {
        state_->drop_session(true);
        return fail("watching the session", std::nullopt);
    }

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
            // Without a stored token the entry is left out altogether.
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
    // The clipboard is asked for between the devices and the start.
    bool clipboard_requested = false;
    if (with_clipboard_) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        clipboard_requested =
            sd_bus_call_method(b.bus, portal::DESKTOP, portal::DESKTOP_PATH, CLIPBOARD, "RequestClipboard", &error,
                               nullptr, "oa{sv}", session.c_str(), 0) >= 0;
        // Losing the clipboard isn't fatal: the session goes on with the keyboard alone, and
        // clipboard_usable reports false.
        if (!clipboard_requested) {
            log::warning("RemoteDesktop portal: no clipboard ({})", error.name != nullptr ? error.name : "no answer");
        }
        sd_bus_error_free(&error);
    }

    portal::Response started;
    code = b.request(
        REMOTE_DESKTOP, "Start",
        [&session](sd_bus_message* m) { return sd_bus_message_append(m, "os", session.c_str(), ""); }, nullptr,
        deadline, started, failure);
    std::uint32_t devices = 0;
    std::string new_token;
    bool clipboard_enabled = false;
    const bool read = code == 0u && portal::read_dict(started.message, [&](const char* key, sd_bus_message* v) {
                          if (std::strcmp(key, "clipboard_enabled") == 0) {
                              return read_bool_variant(v, clipboard_enabled);
                          }
                          if (std::strcmp(key, "devices") == 0) {
                              return portal::read_uint_variant(v, devices);
                          }
                          if (std::strcmp(key, "restore_token") == 0) {
                              return portal::read_string_variant(v, new_token);
                          }
                          return sd_bus_message_skip(v, "v");
                      });
    // Tested before the general failure below, because only this branch sets refused_ and so stops
    // later attempts.
    if (code == REFUSED) {
        refused_ = true;
        state_->drop_session(true);
        log::warning("RemoteDesktop portal: the keyboard was refused; pastes are left on the clipboard until restart");
        return false;
    }
    if (!read || (devices & DEVICE_KEYBOARD) == 0) {
        state_->drop_session(true);
        // When the answer was readable but granted no keyboard, the code was 0; 2 is reported
        // instead so the log doesn't show a success.
        return fail("Start", read ? std::optional<std::uint32_t>(2) : code);
    }
    // Each token is good for one restore: the portal hands out the next one with every start.
    if (!new_token.empty() && new_token != token) {
        save_token(token_path_, new_token);
    }
    // The conditions run in order, so signals are watched only when the clipboard was both
    // requested and granted. Both watches are needed: one serves the text, the other notices that
    // another program took the clipboard.
    state_->clipboard =
        clipboard_requested && clipboard_enabled &&
        state_->watch(portal::DESKTOP_PATH, CLIPBOARD, "SelectionTransfer", &State::on_transfer) &&
        state_->watch(portal::DESKTOP_PATH, CLIPBOARD, "SelectionOwnerChanged", &State::on_owner_changed);
    // Runs inside on_transfer with mutex_ already held, so the lock order is mutex_ and then
    // fetched_mutex_, as in set_clipboard_text. Taking them the other way round could deadlock.
    state_->on_fetched = [this] {
        std::lock_guard guard(fetched_mutex_);
        fetched_ = true;
        fetched_cv_.notify_all();
    };
    // A session made again finds the thread already started and shares it.
    if (state_->clipboard && !server_.joinable() && kick_fd_ >= 0) {
        server_ = std::thread([this] { serve(); });
    }
    log::info("RemoteDesktop portal: keyboard{} granted{}", state_->clipboard ? " and clipboard" : "",
              token.empty() ? "" : " (permission restored)");
    return true;
}

bool RemoteDesktopPortal::press(platform::PasteKeys keys) {
    Kick kick(*this);
    std::lock_guard guard(mutex_);
    if (!have_session()) {
        return false;
    }
    const std::vector<std::uint32_t> syms = chord_keysyms(keys);
    auto send = [this](std::uint32_t sym, std::uint32_t state) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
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
    // `pressed` also counts a key that failed. If Shift fails in Ctrl+Shift+V it ends at 2, and
    // the release loop starts from 2 - 1 = 1, so only Ctrl is released. With no failure it is 3
    // and the keys come up as V, Shift, Ctrl.
    for (; ok && pressed < syms.size(); ++pressed) {
        ok = send(syms[pressed], KEY_PRESSED);
    }
    // Whatever went down comes up again, even after a failure.
    for (std::size_t i = ok ? pressed : pressed - 1; i-- > 0;) {
        // send stands before `&& ok` so that the release goes out even when an earlier key has
        // failed.
        ok = send(syms[i], KEY_RELEASED) && ok;
    }
    if (!ok) {
        state_->drop_session(true);  // made afresh at the next chord
    }
    return ok;
}

bool RemoteDesktopPortal::clipboard_usable() {
    // with_clipboard_ comes first, so an object made without the clipboard doesn't open a session
    // just to answer no. Needs mutex_ held.
    return with_clipboard_ && have_session() && state_->clipboard;
}

bool RemoteDesktopPortal::clipboard_ready() {
    Kick kick(*this);
    std::lock_guard guard(mutex_);
    return clipboard_usable();
}

std::optional<std::string> RemoteDesktopPortal::clipboard_text() {
    Kick kick(*this);
    std::lock_guard guard(mutex_);
    if (!clipboard_usable()) {
        return std::nullopt;
    }
    if (state_->owner) {
        return state_->offered;  // asking the portal would ask us, on this very thread
    }
    const int fd = call_for_fd(state_->bus.bus, "SelectionRead", state_->session.c_str(), "s", TEXT_MIME);
    if (fd < 0) {
        return std::nullopt;
    }
    auto text = read_all(fd);
    ::close(fd);
    return text;
}

bool RemoteDesktopPortal::set_clipboard_text(const std::string& text) {
    Kick kick(*this);
    std::lock_guard guard(mutex_);
    if (!clipboard_usable()) {
        return false;
    }
    {
        std::lock_guard fetched(fetched_mutex_);
        // Cleared before the new offer is made, so a fetch of the previous text can't satisfy the
        // next wait and a fetch of the new one isn't wiped out.
        fetched_ = false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(state_->bus.bus, portal::DESKTOP, portal::DESKTOP_PATH, CLIPBOARD, "SetSelection",
                                     &error, nullptr, "oa{sv}", state_->session.c_str(), 1, "mime_types", "as", 2,
                                     TEXT_MIME, "text/plain");
    if (r < 0) {
        log::warning("RemoteDesktop portal: the clipboard was not taken ({})",
                     error.name != nullptr ? error.name : std::strerror(-r));
    }
    sd_bus_error_free(&error);
    // Set under the same lock as the call, so the server can't handle a paste request before the
    // new text is in place. If the call failed, `owner` becomes false and neither text is served.
    state_->offered = text;
    state_->owner = r >= 0;
    return r >= 0;
}

bool RemoteDesktopPortal::wait_until_fetched(double timeout_s) {
    std::unique_lock lock(fetched_mutex_);
    // The predicate covers a fetch that came before the wait as well as spurious wake-ups. mutex_
    // isn't taken here, because the server needs it to hand out the text.
    return fetched_cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] { return fetched_; });
}

bool RemoteDesktopPortal::holds_placed_text() {
    Kick kick(*this);
    std::lock_guard guard(mutex_);
    if (state_) {
        // Another program's takeover may still be queued as a signal; without this, `owner` could
        // be out of date. No session is made just to answer.
        state_->drain();
    }
    return state_ && state_->owner;
}

}  // namespace ombrel::wayland_platform
