#pragma once
// A connection of our own to the Wayland compositor ($WAYLAND_DISPLAY), served by a thread of
// its own: every request and every event handler runs on that thread, so the objects built on
// it (clipboard, virtual keyboard, toplevel list) need no locks of their own. Callers hand work
// to that thread with `run`, which waits for its result.
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_interface;

namespace ombrel::wayland_platform {

class WlConnection {
  public:
    // Connects and lists the compositor's globals; nothing when no compositor answers.
    static std::shared_ptr<WlConnection> connect();
    ~WlConnection();
    WlConnection(const WlConnection&) = delete;
    WlConnection& operator=(const WlConnection&) = delete;

    // Runs `fn` on the serving thread and returns its result; `fallback` once the connection
    // is lost.
    template <typename T>
    T run(std::function<T()> fn, T fallback) {
        auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
        std::future<T> result = task->get_future();
        if (!post([task] { (*task)(); })) {
            return fallback;
        }
        return result.get();
    }

    // ---- serving thread only ----
    wl_display* display() const { return display_; }
    // The first seat, bound at connection; null when the compositor has none.
    wl_seat* seat() const { return seat_; }
    // Binds the global that implements `interface` at the highest version both sides know (at
    // most `max_version`); null when the compositor does not offer it.
    void* bind(const wl_interface* interface, std::uint32_t max_version);
    bool offers(const char* interface_name) const { return globals_.count(interface_name) != 0; }
    // One round trip: every event the compositor sent before it has been handled. False when
    // the connection is lost.
    bool roundtrip();
    // Handles the events that have arrived, waiting at most `timeout_ms` for the first.
    void dispatch_for(int timeout_ms);
    // Waits up to `timeout_ms` for `fd` to become ready for `events` while handling the
    // compositor's events; true when it became ready.
    bool wait_fd(int fd, short events, int timeout_ms);

  private:
    struct Global {
        std::uint32_t name = 0;
        std::uint32_t version = 0;
    };

    WlConnection() = default;
    bool post(std::function<void()> task);
    void loop();
    static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                          std::uint32_t version);
    static void on_global_remove(void* data, wl_registry* registry, std::uint32_t name);

    struct Shared;
    std::unique_ptr<Shared> shared_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    std::map<std::string, Global> globals_;
};

}  // namespace ombrel::wayland_platform
