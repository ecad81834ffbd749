/*
 * Turns the portal's two-step answer into one blocking call. A request subscribes to the Response
 * signal on a path worked out beforehand, sends the method call, then pumps the connection until
 * the handler has filled the caller's Response or the deadline passes; the dictionary readers then
 * walk the message kept there. The connection has to be opened first, because the sender name
 * derived at that point is part of each request path. Lasting watches collect in a list that is
 * released before the connection.
 */
#include "ombrel/wayland/portal_bus.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

#include "ombrel/base/log.h"

namespace ombrel::wayland_platform::portal {
namespace {

// The first answer wins: the handler may be subscribed on two paths for one Response, and a second
// run would overwrite the message reference without releasing it.
int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* r = static_cast<Response*>(userdata);
    if (r->done) {
        return 0;
    }
    std::uint32_t code = 2;
    // Reading the code also moves the message on to its results dictionary, which is where
    // read_dict expects it.
    if (sd_bus_message_read(m, "u", &code) < 0) {
        code = 2;
    }
    r->code = code;
    // sd-bus drops its own reference after the handler, so this one keeps the message alive until
    // the Response is destroyed.
    r->message = sd_bus_message_ref(m);
    r->done = true;
    return 0;
}

}  // namespace

// Uses the clock in which sd_bus_get_timeout states its deadlines, so the two can be subtracted. 2
// s and 5,000,999 ns give 2,005,000: the rest below a microsecond is cut off.
std::uint64_t monotonic_usec() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

int read_string_variant(sd_bus_message* m, std::string& out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    // The signature must be exactly one character, so "s" and "o" pass while "as" is skipped. A
    // skip counts as success and leaves `out` as it was.
    if (r < 0 || contents == nullptr || (contents[0] != 's' && contents[0] != 'o') || contents[1] != '\0') {
        return sd_bus_message_skip(m, "v");
    }
    const char* value = nullptr;
    if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0 ||
        (r = sd_bus_message_read_basic(m, contents[0], &value)) < 0) {
        return r;
    }
    // The pointer belongs to the message, hence the copy.
    out = value != nullptr ? value : "";
    return sd_bus_message_exit_container(m);
}

int read_uint_variant(sd_bus_message* m, std::uint32_t& out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0 || contents == nullptr || std::strcmp(contents, "u") != 0) {
        return sd_bus_message_skip(m, "v");
    }
    if ((r = sd_bus_message_enter_container(m, 'v', "u")) < 0 || (r = sd_bus_message_read(m, "u", &out)) < 0) {
        return r;
    }
    return sd_bus_message_exit_container(m);
}

bool read_dict(sd_bus_message* m, const std::function<int(const char*, sd_bus_message*)>& field) {
    // Entering an entry gives a positive value, 0 at the end of the array and a negative value on
    // error. The 0 ends the loop normally and the array is then closed; an error from `field`
    // passes by both exits and makes the result false.
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) {
            break;
        }
        r = field(key, m);
        if (r >= 0) {
            r = sd_bus_message_exit_container(m);
        }
    }
    if (r >= 0) {
        r = sd_bus_message_exit_container(m);
    }
    return r >= 0;
}

Bus::~Bus() {
    for (sd_bus_slot* s : slots) {
        sd_bus_slot_unref(s);
    }
    if (bus != nullptr) {
        sd_bus_flush_close_unref(bus);
    }
}

bool Bus::open(const char* route) {
    if (sd_bus_open_user(&bus) < 0) {
        bus = nullptr;
        log::info("{} portal: no session bus", route);
        return false;
    }
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0 || unique == nullptr) {
        return false;
    }
    // The portal builds request paths from the unique name without its colon and with dots
    // replaced, so this has to match it exactly.
    sender = unique + 1;
    for (char& c : sender) {
        c = c == '.' ? '_' : c;
    }
    return true;
}

std::string Bus::next_token() {
    // The counter rises before use, so process 4321 gets "ombrel4321_1", then "ombrel4321_2", and
    // no two requests on a connection share a path.
    return "ombrel" + std::to_string(::getpid()) + "_" + std::to_string(++token);
}

// `done` is a reference because a handler run by sd_bus_process sets it during the loop. Queued
// messages are all handled before the clock is looked at, and that test also keeps `deadline -
// now` from wrapping below zero.
bool Bus::wait_until(const bool& done, std::uint64_t deadline) {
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

std::optional<std::uint32_t> Bus::request(const char* interface, const char* method,
                                          const std::function<int(sd_bus_message*)>& append,
                                          const std::function<int(sd_bus_message*)>& append_options,
                                          std::uint64_t deadline, Response& response, std::string& failure) {
    const std::string handle_token = next_token();
    const std::string path = std::string(DESKTOP_PATH) + "/request/" + sender + "/" + handle_token;
    sd_bus_slot* slot = nullptr;
    // Subscribed before the call goes out, since the Response may come as soon as the portal has
    // the request. Sender "1_42" and token "ombrel4321_2" give a path ending in
    // "/request/1_42/ombrel4321_2".
    if (sd_bus_match_signal(bus, &slot, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                            on_response, &response) < 0) {
        failure = "cannot watch the portal's answer";
        return std::nullopt;
    }
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus, &call, DESKTOP, DESKTOP_PATH, interface, method);
    // From here each step runs only if the ones before it succeeded, so `r` keeps the first error.
    if (r >= 0 && append) {
        r = append(call);
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(call, 'a', "{sv}");
    }
    if (r >= 0) {
        r = sd_bus_message_append(call, "{sv}", "handle_token", "s", handle_token.c_str());
    }
    if (r >= 0 && append_options) {
        r = append_options(call);
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(call);
    }
    if (r >= 0) {
        r = sd_bus_call(bus, call, CALL_TIMEOUT_USEC, &error, &reply);
    }
    sd_bus_slot* other = nullptr;
    const char* handle = nullptr;
    if (r >= 0 && sd_bus_message_read(reply, "o", &handle) >= 0 && handle != nullptr && path != handle) {
        // A portal older than handle tokens answers on a path of its own choosing.
        sd_bus_match_signal(bus, &other, nullptr, handle, "org.freedesktop.portal.Request", "Response", on_response,
                            &response);
    }
    // Must come before the error is freed, as the name lives in it; without a name the negative
    // errno gives the text.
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
    // Both matches point at the caller's Response, so they go before this returns and the Response
    // can die.
    sd_bus_slot_unref(other);
    sd_bus_slot_unref(slot);
    return code;
}

bool Bus::watch(const char* sender_name, const char* path, const char* interface, const char* member,
                sd_bus_message_handler_t handler, void* userdata) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus, &slot, sender_name, path, interface, member, handler, userdata) < 0) {
        return false;
    }
    slots.push_back(slot);
    return true;
}

void register_host_app(Bus& b) {
    sd_bus_error ignored = SD_BUS_ERROR_NULL;
    // The reply is not looked at: a portal without the registry answers with an error, which is
    // freed, and the caller carries on. The final 0 is the entry count of an empty options
    // dictionary.
    sd_bus_call_method(b.bus, DESKTOP, DESKTOP_PATH, "org.freedesktop.host.portal.Registry", "Register", &ignored,
                       nullptr, "sa{sv}", "ombrel", 0);
    sd_bus_error_free(&ignored);
}

}  // namespace ombrel::wayland_platform::portal
