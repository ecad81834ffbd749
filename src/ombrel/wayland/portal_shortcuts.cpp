/*
 * Turns a desktop-wide shortcut into press and release events for one key code. Starting makes a
 * portal session, looks for the shortcut there or binds it, subscribes to its signals and then
 * hands the connection to a thread that polls it. The signal handlers run on that thread: presses
 * and releases are filtered and passed on, and a lost session is reported once, with a release if
 * the key was held. An emptied session path marks that loss. The key code, held state and trigger
 * text are shared with other threads under the mutex.
 */
#include "ombrel/wayland/portal_shortcuts.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "ombrel/base/log.h"
#include "ombrel/capture/hotkey_routes.h"
#include "ombrel/wayland/portal_bus.h"

namespace ombrel::wayland_platform {

namespace {

using portal::DESKTOP;
using portal::DESKTOP_PATH;
constexpr const char* SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts";

// The bound shortcuts of a results dictionary: id -> trigger description.
struct Results {
    std::string session_handle;
    std::vector<std::pair<std::string, std::string>> shortcuts;
};

// Expects the message at the variant. Variant and array are both entered here, so two exits are
// needed at the end to leave the message where read_dict can close its entry.
int read_shortcuts(sd_bus_message* m, std::vector<std::pair<std::string, std::string>>& out) {
    int r;
    if ((r = sd_bus_message_enter_container(m, 'v', "a(sa{sv})")) < 0 ||
        (r = sd_bus_message_enter_container(m, 'a', "(sa{sv})")) < 0) {
        return r;
    }
    // 0 means the end of the array, a negative value an error; the check after the loop tells them
    // apart.
    while ((r = sd_bus_message_enter_container(m, 'r', "sa{sv}")) > 0) {
        const char* id = nullptr;
        if ((r = sd_bus_message_read(m, "s", &id)) < 0) {
            return r;
        }
        std::string trigger;
        const bool read = portal::read_dict(m, [&trigger](const char* key, sd_bus_message* v) {
            return std::strcmp(key, "trigger_description") == 0 ? portal::read_string_variant(v, trigger)
                                                                : sd_bus_message_skip(v, "v");
        });
        if (!read || (r = sd_bus_message_exit_container(m)) < 0) {
            // read_dict gives only true or false, so a malformed dictionary gets an error number
            // here.
            return read ? r : -EBADMSG;
        }
        out.emplace_back(id, trigger);
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
        return r;
    }
    return sd_bus_message_exit_container(m);
}

// Nothing means a malformed message, while a Results with an empty list means no shortcuts. Fields
// the reply does not hold stay empty, so one reader serves each of the three requests.
std::optional<Results> read_results(sd_bus_message* m) {
    Results out;
    const bool read = portal::read_dict(m, [&out](const char* key, sd_bus_message* v) {
        if (std::strcmp(key, "session_handle") == 0) {
            return portal::read_string_variant(v, out.session_handle);
        }
        if (std::strcmp(key, "shortcuts") == 0) {
            return read_shortcuts(v, out.shortcuts);
        }
        return sd_bus_message_skip(v, "v");
    });
    if (!read) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

// The path is cleared when the session is lost. deliver(), revoke() and stop() each rely on that
// to tell a live session from a dead one.
struct PortalShortcuts::Bus : portal::Bus {
    std::string session;  // the session's object path
};

// The bus's signal handlers, in the signature sd-bus calls.
struct PortalSignals {
    static int activated(sd_bus_message* m, void* self, sd_bus_error*) {
        static_cast<PortalShortcuts*>(self)->deliver(m, true);
        return 0;
    }
    static int deactivated(sd_bus_message* m, void* self, sd_bus_error*) {
        static_cast<PortalShortcuts*>(self)->deliver(m, false);
        return 0;
    }
    static int closed(sd_bus_message*, void* self, sd_bus_error*) {
        static_cast<PortalShortcuts*>(self)->revoke("the desktop closed the shortcut session");
        return 0;
    }
    static int owner_changed(sd_bus_message* m, void* self, sd_bus_error*) {
        const char* name = nullptr;
        const char* old_owner = nullptr;
        const char* new_owner = nullptr;
        // The signal tells of other names too, and of new owners. Only the portal's name with an
        // empty new owner counts: ("org.freedesktop.portal.Desktop", ":1.7", "") revokes, while
        // ":1.9" in the last place does not.
        if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 && std::strcmp(name, DESKTOP) == 0 &&
            (new_owner == nullptr || *new_owner == '\0')) {
            static_cast<PortalShortcuts*>(self)->revoke("the portal left the session bus");
        }
        return 0;
    }
};

PortalShortcuts::PortalShortcuts(std::function<std::uint32_t()> hotkey_vk, std::function<void()> on_revoked,
                                 double answer_timeout_s)
    : hotkey_vk_(std::move(hotkey_vk)), on_revoked_(std::move(on_revoked)), answer_timeout_s_(answer_timeout_s) {}

PortalShortcuts::~PortalShortcuts() {
    stop();
}

// Stops an earlier run first, so it can be called again. The key code is read once here, and a
// changed hotkey takes effect only at the next start.
bool PortalShortcuts::start(std::function<void(const platform::KeyEvent&)> on_event) {
    stop();
    on_event_ = std::move(on_event);
    {
        std::lock_guard guard(mutex_);
        vk_ = hotkey_vk_();
        held_ = false;
    }
    // Set up in a local object, so that a failure closes the connection on return and bus_ stays
    // null.
    auto bus = std::make_unique<Bus>();
    if (!set_up(*bus)) {
        return false;
    }
    if (!wake_.open()) {
        return false;
    }
    // Has to be in place before the thread starts, because run() reads bus_ at once.
    bus_ = std::move(bus);
    thread_ = std::thread([this] { run(); });
    return true;
}

bool PortalShortcuts::set_up(Bus& b) {
    if (!b.open("GlobalShortcuts")) {
        return false;
    }
    portal::register_host_app(b);

    // Shared by all the requests below, so time spent on one is lost to the next.
    const std::uint64_t deadline = portal::monotonic_usec() + static_cast<std::uint64_t>(answer_timeout_s_ * 1e6);
    std::string failure;
    const std::string session_token = b.next_token();
    auto session_option = [&session_token](sd_bus_message* m) {
        return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", session_token.c_str());
    };
    portal::Response created;
    auto code = b.request(SHORTCUTS, "CreateSession", nullptr, session_option, deadline, created, failure);
    // Without a 0 code the message may be null, so it is not read.
    std::optional<Results> results = code == 0u ? read_results(created.message) : std::nullopt;
    if (!results || results->session_handle.empty()) {
        log::warning("GlobalShortcuts portal unavailable: {}",
                     !failure.empty() ? failure : fmt::format("CreateSession answered {}", code.value_or(2)));
        return false;
    }
    b.session = results->session_handle;

    auto with_session = [&b](sd_bus_message* m) { return sd_bus_message_append(m, "o", b.session.c_str()); };
    portal::Response listed;
    // Asks for existing shortcuts first: one that is listed keeps the trigger it has, and
    // BindShortcuts is left out. A failed listing counts as not listed.
    code = b.request(SHORTCUTS, "ListShortcuts", with_session, nullptr, deadline, listed, failure);
    std::optional<Results> bound = code == 0u ? read_results(listed.message) : std::nullopt;
    // Unset means the shortcut is not listed; an empty string means it is listed without a trigger
    // description. Only the first leads to a bind.
    std::optional<std::string> trigger;
    if (bound) {
        for (const auto& [id, description] : bound->shortcuts) {
            if (id == PORTAL_SHORTCUT_ID) {
                trigger = description;
            }
        }
    }
    if (!trigger) {
        const std::string preferred = keysym_name(vk_);
        auto shortcut = [&](sd_bus_message* m) {
            int r = sd_bus_message_append(m, "o", b.session.c_str());
            if (r >= 0) {
                // One shortcut with one or two options. When the key has no name the count is 1,
                // so sd-bus reads only the description and ignores the arguments after it.
                r = sd_bus_message_append(m, "a(sa{sv})", 1, PORTAL_SHORTCUT_ID, preferred.empty() ? 1 : 2,
                                          "description", "s", PORTAL_SHORTCUT_DESCRIPTION, "preferred_trigger", "s",
                                          preferred.c_str());
            }
            if (r >= 0) {
                r = sd_bus_message_append(m, "s", "");  // no parent window
            }
            return r;
        };
        portal::Response bound_now;
        code = b.request(SHORTCUTS, "BindShortcuts", shortcut, nullptr, deadline, bound_now, failure);
        if (code != 0u) {
            log::warning("GlobalShortcuts portal: the shortcut was not bound ({})",
                         !failure.empty() ? failure
                         : code == 1u     ? std::string("refused")
                                          : fmt::format("answer {}", code.value_or(2)));
            return false;
        }
        // The bind has succeeded even if the reply names no trigger, and the code below
        // dereferences `trigger`.
        trigger = std::string();
        if (auto now_bound = read_results(bound_now.message)) {
            for (const auto& [id, description] : now_bound->shortcuts) {
                if (id == PORTAL_SHORTCUT_ID) {
                    trigger = description;
                }
            }
        }
    }
    {
        std::lock_guard guard(mutex_);
        trigger_ = *trigger;
    }
    // Activated and Deactivated come from the portal's common object path, so deliver() has to
    // check the session. The handlers get a raw `this`, so the connection must be gone before this
    // object is. Signals that arrive now wait until run() processes them.
    const bool ok = b.watch(nullptr, DESKTOP_PATH, SHORTCUTS, "Activated", &PortalSignals::activated, this) &&
                    b.watch(nullptr, DESKTOP_PATH, SHORTCUTS, "Deactivated", &PortalSignals::deactivated, this) &&
                    b.watch(nullptr, b.session.c_str(), portal::SESSION, "Closed", &PortalSignals::closed, this) &&
                    b.watch("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                            &PortalSignals::owner_changed, this);
    if (!ok) {
        log::warning("GlobalShortcuts portal: cannot watch the shortcut's signals");
        return false;
    }
    log::info("GlobalShortcuts portal: push-to-talk bound{}", trigger->empty() ? "" : " to " + *trigger);
    return true;
}

void PortalShortcuts::run() {
    sd_bus* bus = bus_->bus;
    for (;;) {
        int r;
        // Emptied before polling: messages sd-bus has already read from the socket would not wake
        // poll().
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
            revoke("the session bus connection ended");
            return;
        }
        std::uint64_t timeout = UINT64_MAX;
        sd_bus_get_timeout(bus, &timeout);
        int wait_ms = -1;
        if (timeout != UINT64_MAX) {
            std::uint64_t now = portal::monotonic_usec();
            // The timeout is a point in time, not a span. With 2,500 µs left the wait is 2 + 1 = 3
            // ms, rounded up so that poll() does not return just before it is due; a time already
            // past gives 0, and the cap is one minute.
            wait_ms = timeout <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((timeout - now) / 1000 + 1, 60000));
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake_.fd(), POLLIN, 0}};
        // An interrupted poll() goes round again; revents still hold the zeros they were set to.
        if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
    }
}

void PortalShortcuts::deliver(void* message, bool down) {
    auto* m = static_cast<sd_bus_message*>(message);
    const char* session = nullptr;
    const char* id = nullptr;
    // Reads only the first two arguments and ignores the rest. After a revocation the stored path
    // is empty, so a late signal matches nothing.
    if (sd_bus_message_read(m, "os", &session, &id) < 0 || bus_ == nullptr || bus_->session != session ||
        std::strcmp(id, PORTAL_SHORTCUT_ID) != 0) {
        return;
    }
    std::uint32_t vk = 0;
    {
        std::lock_guard guard(mutex_);
        // Drops repeats: two Activated signals in a row give one press, and a Deactivated without
        // a press gives nothing.
        if (held_ == down) {
            return;
        }
        held_ = down;
        vk = vk_;
    }
    if (on_event_) {
        // Called after the lock is released, so the callback can ask is_down() without blocking on
        // its own thread.
        on_event_(platform::KeyEvent{down, vk, 0});
    }
}

// Runs on the bus thread, and so do both callbacks it makes.
void PortalShortcuts::revoke(const char* why) {
    if (bus_->session.empty()) {
        return;  // told already: the portal leaving the bus often follows a closed session
    }
    bool was_held = false;
    std::uint32_t vk = 0;
    {
        std::lock_guard guard(mutex_);
        was_held = held_;
        held_ = false;
        vk = vk_;
    }
    bus_->session.clear();  // gone: nothing to close, no more events
    log::warning("GlobalShortcuts portal: {} — the hotkey is no longer heard", why);
    // Without this release a listener would take the key as held for good, since no Deactivated
    // can follow.
    if (was_held && on_event_) {
        on_event_(platform::KeyEvent{false, vk, 0});
    }
    if (on_revoked_) {
        on_revoked_();
    }
}

// Also fine when nothing was started, as bus_ is then null. The thread is dealt with first because
// it uses the same connection; Close comes before the reset because it needs that connection, and
// is left out for a session already lost. A key held at this moment is cleared without a release
// event.
void PortalShortcuts::stop() {
    wake_.stop(thread_);
    if (bus_ && !bus_->session.empty()) {
        sd_bus_call_method(bus_->bus, DESKTOP, bus_->session.c_str(), portal::SESSION, "Close", nullptr, nullptr, "");
    }
    bus_.reset();
    std::lock_guard guard(mutex_);
    held_ = false;
}

// Knows only the bound key: for another code the answer is false, whatever the keyboard's real
// state.
bool PortalShortcuts::is_down(std::uint32_t vk) {
    std::lock_guard guard(mutex_);
    return held_ && vk == vk_;
}

// Empty when the portal gave no description. stop() does not clear it, so the last known trigger
// remains readable afterwards.
std::string PortalShortcuts::trigger_description() const {
    std::lock_guard guard(mutex_);
    return trigger_;
}

}  // namespace ombrel::wayland_platform
