#pragma once
// What every xdg-desktop-portal route shares: a session-bus connection of its own and the
// Request/Response exchange by which the portal answers (a method returns a request path, and
// the answer arrives later as that request's Response signal).
#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::wayland_platform::portal {

inline constexpr const char* DESKTOP = "org.freedesktop.portal.Desktop";
inline constexpr const char* DESKTOP_PATH = "/org/freedesktop/portal/desktop";
inline constexpr const char* SESSION = "org.freedesktop.portal.Session";
inline constexpr std::uint64_t CALL_TIMEOUT_USEC = 5'000'000;

std::uint64_t monotonic_usec();

// One Request's Response: the code (0 granted, 1 cancelled by the user, 2 other) and the
// message, positioned at its results dictionary.
struct Response {
    bool done = false;
    std::uint32_t code = 2;
    sd_bus_message* message = nullptr;
    Response() = default;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    ~Response() { sd_bus_message_unref(message); }
};

// Reads a variant holding a string or object path into `out`; skips a variant of another type.
int read_string_variant(sd_bus_message* m, std::string& out);
// Reads a variant holding a uint32 into `out`; skips a variant of another type.
int read_uint_variant(sd_bus_message* m, std::uint32_t& out);
// Walks an a{sv} dictionary: `field` gets each key with the message at its variant, and must
// read or skip that variant. False when the dictionary is malformed.
bool read_dict(sd_bus_message* m, const std::function<int(const char* key, sd_bus_message* m)>& field);

struct Bus {
    sd_bus* bus = nullptr;
    std::string sender;  // the unique name as a path element: ":1.42" -> "1_42"
    std::vector<sd_bus_slot*> slots;
    int token = 0;

    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    ~Bus();

    // Connects to the session bus; false (with a log line naming `route`) when there is none.
    bool open(const char* route);
    std::string next_token();
    // Runs the bus until `done` or the deadline (monotonic µs); false on time-out or bus failure.
    bool wait_until(const bool& done, std::uint64_t deadline);
    // Calls a Request-returning method of `interface` and waits for its Response. `append` adds
    // the arguments before the options; the options carry the handle token, then what
    // `append_options` adds (dictionary entries, "{sv}"). Gives the response code, or nothing
    // with `failure` set when the call failed or no answer came in time.
    std::optional<std::uint32_t> request(const char* interface, const char* method,
                                         const std::function<int(sd_bus_message*)>& append,
                                         const std::function<int(sd_bus_message*)>& append_options,
                                         std::uint64_t deadline, Response& response, std::string& failure);
    // Watches a signal for as long as the bus lives.
    bool watch(const char* sender_name, const char* path, const char* interface, const char* member,
               sd_bus_message_handler_t handler, void* userdata);
};

// Names this program to the portal where it asks host (unsandboxed) applications to, so that
// the desktop keeps its grants under our application id; older portals lack the registry.
void register_host_app(Bus& bus);

}  // namespace ombrel::wayland_platform::portal
