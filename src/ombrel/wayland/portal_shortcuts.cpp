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

namespace ombrel::wayland_platform {

namespace {

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* REGISTRY = "org.freedesktop.host.portal.Registry";
constexpr const char* APP_ID = "ombrel";
constexpr std::uint64_t CALL_TIMEOUT_USEC = 5'000'000;

std::uint64_t monotonic_usec() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// One Request's Response: the code (0 granted, 1 cancelled by the user, 2 other) and the
// message, positioned at its results dictionary.
struct Response {
    bool done = false;
    std::uint32_t code = 2;
    sd_bus_message* message = nullptr;
    ~Response() { sd_bus_message_unref(message); }
};

int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* r = static_cast<Response*>(userdata);
    if (r->done) {
        return 0;
    }
    std::uint32_t code = 2;
    if (sd_bus_message_read(m, "u", &code) < 0) {
        code = 2;
    }
    r->code = code;
    r->message = sd_bus_message_ref(m);
    r->done = true;
    return 0;
}

// The bound shortcuts of a results dictionary: id -> trigger description.
struct Results {
    std::string session_handle;
    std::vector<std::pair<std::string, std::string>> shortcuts;
};

int read_string_variant(sd_bus_message* m, std::string& out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0 || contents == nullptr || (contents[0] != 's' && contents[0] != 'o') || contents[1] != '\0') {
        return sd_bus_message_skip(m, "v");
    }
    const char* value = nullptr;
    if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0 ||
        (r = sd_bus_message_read_basic(m, contents[0], &value)) < 0) {
        return r;
    }
    out = value != nullptr ? value : "";
    return sd_bus_message_exit_container(m);
}

int read_shortcuts(sd_bus_message* m, std::vector<std::pair<std::string, std::string>>& out) {
    int r;
    if ((r = sd_bus_message_enter_container(m, 'v', "a(sa{sv})")) < 0 ||
        (r = sd_bus_message_enter_container(m, 'a', "(sa{sv})")) < 0) {
        return r;
    }
    while ((r = sd_bus_message_enter_container(m, 'r', "sa{sv}")) > 0) {
        const char* id = nullptr;
        if ((r = sd_bus_message_read(m, "s", &id)) < 0 || (r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) {
            return r;
        }
        std::string trigger;
        while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char* key = nullptr;
            if ((r = sd_bus_message_read(m, "s", &key)) < 0) {
                return r;
            }
            r = std::strcmp(key, "trigger_description") == 0 ? read_string_variant(m, trigger)
                                                             : sd_bus_message_skip(m, "v");
            if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
                return r;
            }
        }
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
        out.emplace_back(id, trigger);
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
        return r;
    }
    return sd_bus_message_exit_container(m);
}

std::optional<Results> read_results(sd_bus_message* m) {
    Results out;
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) {
            break;
        }
        if (std::strcmp(key, "session_handle") == 0) {
            r = read_string_variant(m, out.session_handle);
        } else if (std::strcmp(key, "shortcuts") == 0) {
            r = read_shortcuts(m, out.shortcuts);
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        if (r >= 0) {
            r = sd_bus_message_exit_container(m);
        }
    }
    if (r < 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

struct PortalShortcuts::Bus {
    sd_bus* bus = nullptr;
    std::string sender;   // the unique name as a path element: ":1.42" -> "1_42"
    std::string session;  // the session's object path
    std::vector<sd_bus_slot*> slots;
    int token = 0;
    ~Bus() {
        for (sd_bus_slot* s : slots) {
            sd_bus_slot_unref(s);
        }
        if (bus != nullptr) {
            sd_bus_flush_close_unref(bus);
        }
    }

    std::string next_token() { return "ombrel" + std::to_string(::getpid()) + "_" + std::to_string(++token); }

    // Runs the bus until `done` or the deadline (monotonic µs); false on time-out or bus failure.
    bool wait_until(const bool& done, std::uint64_t deadline) {
        while (!done) {
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) {
                return false;
            }
            if (r > 0) {
                continue;
            }
            std::uint64_t now = monotonic_usec();
            if (now >= deadline || sd_bus_wait(bus, deadline - now) < 0) {
                return done;
            }
        }
        return true;
    }

    // Calls a Request-returning method and waits for its Response. `append` adds the arguments
    // before the options; the options carry the handle token plus `extra` string options.
    std::optional<std::uint32_t> request(const char* method, const std::function<int(sd_bus_message*)>& append,
                                         const std::vector<std::pair<const char*, std::string>>& extra,
                                         std::uint64_t deadline, Response& response, std::string& failure) {
        const std::string token = next_token();
        const std::string path = std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
        sd_bus_slot* slot = nullptr;
        if (sd_bus_match_signal(bus, &slot, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                on_response, &response) < 0) {
            failure = "cannot watch the portal's answer";
            return std::nullopt;
        }
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_message_new_method_call(bus, &call, PORTAL, PORTAL_PATH, SHORTCUTS, method);
        if (r >= 0) {
            r = append(call);
        }
        if (r >= 0) {
            r = sd_bus_message_open_container(call, 'a', "{sv}");
        }
        if (r >= 0) {
            r = sd_bus_message_append(call, "{sv}", "handle_token", "s", token.c_str());
        }
        for (const auto& [key, value] : extra) {
            if (r >= 0) {
                r = sd_bus_message_append(call, "{sv}", key, "s", value.c_str());
            }
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(call);
        }
        if (r >= 0) {
            r = sd_bus_call(bus, call, CALL_TIMEOUT_USEC, &error, &reply);
        }
        const char* handle = nullptr;
        if (r >= 0 && sd_bus_message_read(reply, "o", &handle) >= 0 && handle != nullptr && path != handle) {
            // A portal older than handle tokens answers on a path of its own choosing.
            sd_bus_slot* other = nullptr;
            if (sd_bus_match_signal(bus, &other, nullptr, handle, "org.freedesktop.portal.Request", "Response",
                                    on_response, &response) >= 0) {
                slots.push_back(other);
            }
        }
        if (r < 0) {
            failure = error.name != nullptr ? std::string(error.name) : std::string(std::strerror(-r));
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        std::optional<std::uint32_t> code;
        if (r >= 0) {
            if (wait_until(response.done, deadline)) {
                code = response.code;
            } else {
                failure = "no answer from the desktop";
            }
        }
        sd_bus_slot_unref(slot);
        return code;
    }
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
        if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 && std::strcmp(name, PORTAL) == 0 &&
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

bool PortalShortcuts::start(std::function<void(const platform::KeyEvent&)> on_event) {
    stop();
    on_event_ = std::move(on_event);
    {
        std::lock_guard guard(mutex_);
        vk_ = hotkey_vk_();
        held_ = false;
    }
    auto bus = std::make_unique<Bus>();
    if (!set_up(*bus)) {
        return false;
    }
    if (!wake_.open()) {
        return false;
    }
    bus_ = std::move(bus);
    thread_ = std::thread([this] { run(); });
    return true;
}

bool PortalShortcuts::set_up(Bus& b) {
    if (sd_bus_open_user(&b.bus) < 0) {
        log::info("GlobalShortcuts portal: no session bus");
        return false;
    }
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(b.bus, &unique) < 0 || unique == nullptr) {
        return false;
    }
    b.sender = unique + 1;
    for (char& c : b.sender) {
        c = c == '.' ? '_' : c;
    }
    // Host applications name themselves first where the portal asks for it; older portals lack
    // the registry, which is fine.
    sd_bus_error ignored = SD_BUS_ERROR_NULL;
    sd_bus_call_method(b.bus, PORTAL, PORTAL_PATH, REGISTRY, "Register", &ignored, nullptr, "sa{sv}", APP_ID, 0);
    sd_bus_error_free(&ignored);

    const std::uint64_t deadline = monotonic_usec() + static_cast<std::uint64_t>(answer_timeout_s_ * 1e6);
    std::string failure;
    auto no_args = [](sd_bus_message*) { return 0; };

    Response created;
    auto code =
        b.request("CreateSession", no_args, {{"session_handle_token", b.next_token()}}, deadline, created, failure);
    std::optional<Results> results = code == 0u ? read_results(created.message) : std::nullopt;
    if (!results || results->session_handle.empty()) {
        log::warning("GlobalShortcuts portal unavailable: {}",
                     !failure.empty() ? failure : fmt::format("CreateSession answered {}", code.value_or(2)));
        return false;
    }
    b.session = results->session_handle;

    auto with_session = [&b](sd_bus_message* m) { return sd_bus_message_append(m, "o", b.session.c_str()); };
    Response listed;
    code = b.request("ListShortcuts", with_session, {}, deadline, listed, failure);
    std::optional<Results> bound = code == 0u ? read_results(listed.message) : std::nullopt;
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
                r = sd_bus_message_append(m, "a(sa{sv})", 1, PORTAL_SHORTCUT_ID, preferred.empty() ? 1 : 2,
                                          "description", "s", PORTAL_SHORTCUT_DESCRIPTION, "preferred_trigger", "s",
                                          preferred.c_str());
            }
            if (r >= 0) {
                r = sd_bus_message_append(m, "s", "");  // no parent window
            }
            return r;
        };
        Response bound_now;
        code = b.request("BindShortcuts", shortcut, {}, deadline, bound_now, failure);
        if (code != 0u) {
            log::warning("GlobalShortcuts portal: the shortcut was not bound ({})",
                         !failure.empty() ? failure
                         : code == 1u     ? std::string("refused")
                                          : fmt::format("answer {}", code.value_or(2)));
            return false;
        }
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
    auto add = [&b, this](const char* path, const char* interface, const char* member,
                          sd_bus_message_handler_t handler) {
        sd_bus_slot* slot = nullptr;
        int r = sd_bus_match_signal(b.bus, &slot, nullptr, path, interface, member, handler, this);
        if (r >= 0) {
            b.slots.push_back(slot);
        }
        return r >= 0;
    };
    bool ok = add(PORTAL_PATH, SHORTCUTS, "Activated", &PortalSignals::activated) &&
              add(PORTAL_PATH, SHORTCUTS, "Deactivated", &PortalSignals::deactivated) &&
              add(b.session.c_str(), "org.freedesktop.portal.Session", "Closed", &PortalSignals::closed);
    sd_bus_slot* owner = nullptr;
    ok =
        ok && sd_bus_match_signal(b.bus, &owner, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameOwnerChanged", &PortalSignals::owner_changed, this) >= 0;
    if (owner != nullptr) {
        b.slots.push_back(owner);
    }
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
            std::uint64_t now = monotonic_usec();
            wait_ms = timeout <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((timeout - now) / 1000 + 1, 60000));
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake_.fd(), POLLIN, 0}};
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
    if (sd_bus_message_read(m, "os", &session, &id) < 0 || bus_ == nullptr || bus_->session != session ||
        std::strcmp(id, PORTAL_SHORTCUT_ID) != 0) {
        return;
    }
    std::uint32_t vk = 0;
    {
        std::lock_guard guard(mutex_);
        if (held_ == down) {
            return;
        }
        held_ = down;
        vk = vk_;
    }
    if (on_event_) {
        on_event_(platform::KeyEvent{down, vk, 0});
    }
}

void PortalShortcuts::revoke(const char* why) {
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
    if (was_held && on_event_) {
        on_event_(platform::KeyEvent{false, vk, 0});
    }
    if (on_revoked_) {
        on_revoked_();
    }
}

void PortalShortcuts::stop() {
    wake_.stop(thread_);
    if (bus_ && !bus_->session.empty()) {
        sd_bus_call_method(bus_->bus, PORTAL, bus_->session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                           nullptr, "");
    }
    bus_.reset();
    std::lock_guard guard(mutex_);
    held_ = false;
}

bool PortalShortcuts::is_down(std::uint32_t vk) {
    std::lock_guard guard(mutex_);
    return held_ && vk == vk_;
}

std::string PortalShortcuts::trigger_description() const {
    std::lock_guard guard(mutex_);
    return trigger_;
}

}  // namespace ombrel::wayland_platform
