/*
 * Runs one Wayland connection on a thread of its own. connect() collects the compositor's globals
 * and binds the seat on the caller's thread, and only then starts loop(). From there, post()
 * queues tasks and wakes the loop through a pipe, and the loop runs them in order between waits
 * for Wayland events. Once it ends, by stop or by a connection error, it marks the connection
 * lost, so later posts are refused.
 */
#include "ombrel/wayland/wl_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

namespace ombrel::wayland_platform {

struct WlConnection::Shared {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    bool lost = false;
    int wake[2] = {-1, -1};
    std::thread thread;
};

std::shared_ptr<WlConnection> WlConnection::connect() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        return nullptr;
    }
    std::shared_ptr<WlConnection> c(new WlConnection());
    c->display_ = display;
    c->shared_ = std::make_unique<Shared>();
    c->registry_ = wl_display_get_registry(display);
    static const wl_registry_listener listener = {&WlConnection::on_global, &WlConnection::on_global_remove};
    wl_registry_add_listener(c->registry_, &listener, c.get());
    // The roundtrip delivers the globals that bind() looks up. On a failure here or below the
    // destructor cleans up, which is why it tests each member and whether the thread was started.
    if (wl_display_roundtrip(display) < 0 || pipe2(c->shared_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return nullptr;
    }
    c->seat_ = static_cast<wl_seat*>(c->bind(&wl_seat_interface, 1));
    if (wl_display_roundtrip(display) < 0) {
        return nullptr;
    }
    // The thread gets a raw pointer: a shared one would keep the connection alive for as long as
    // the loop runs, and the destructor that stops the loop would never start.
    c->shared_->thread = std::thread([raw = c.get()] {
        ::pthread_setname_np(::pthread_self(), "wayland");
        // A clipboard reader that closes its pipe early must not end the process.
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
        raw->loop();
    });
    return c;
}

WlConnection::~WlConnection() {
    // The thread must be gone before the proxies and the display it uses are freed; the byte in
    // the pipe spares it the rest of its wait.
    if (shared_ && shared_->thread.joinable()) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->stopping = true;
        }
        char c = 1;
        (void)!write(shared_->wake[1], &c, 1);
        shared_->thread.join();
    }
    if (seat_ != nullptr) {
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat_));
    }
    if (registry_ != nullptr) {
        wl_registry_destroy(registry_);
    }
    if (display_ != nullptr) {
        wl_display_disconnect(display_);
    }
    if (shared_) {
        for (int fd : shared_->wake) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
}

namespace {

// OMBREL_WAYLAND_IGNORE, a comma-separated list of global interfaces to act as if the compositor
// did not offer (diagnostics, tests of the fallbacks).
bool ignored(const char* interface) {
    const char* list = std::getenv("OMBREL_WAYLAND_IGNORE");
    if (list == nullptr) {
        return false;
    }
    const std::string_view names(list);
    const std::string_view name(interface);
    // For the list a,b the passes test 0 to 1, then 2 to 3, and start 4 ends the loop. Names must
    // match exactly, spaces included.
    for (std::size_t start = 0; start <= names.size();) {
        const std::size_t end = std::min(names.find(',', start), names.size());
        if (names.substr(start, end - start) == name) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

void WlConnection::on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                             std::uint32_t version) {
    auto* self = static_cast<WlConnection*>(data);
    if (ignored(interface)) {
        return;
    }
    // The first global of a kind wins (the first seat is the default seat).
    self->globals_.emplace(interface, Global{name, version});
}

void WlConnection::on_global_remove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<WlConnection*>(data);
    for (auto it = self->globals_.begin(); it != self->globals_.end(); ++it) {
        if (it->second.name == name) {
            self->globals_.erase(it);
            return;
        }
    }
}

void* WlConnection::bind(const wl_interface* interface, std::uint32_t max_version) {
    auto it = globals_.find(interface->name);
    if (it == globals_.end()) {
        return nullptr;
    }
    // The lowest of three limits: offered 4, wanted 2 and known to the library 3 gives 2. Asking
    // for more than is offered is a protocol error that ends the connection.
    const std::uint32_t version =
        std::min({it->second.version, max_version, static_cast<std::uint32_t>(interface->version)});
    return wl_registry_bind(registry_, it->second.name, interface, version);
}

bool WlConnection::post(std::function<void()> task) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->lost || shared_->stopping) {
            return false;
        }
        shared_->tasks.push_back(std::move(task));
    }
    // The pipe does not block; if it is full, the bytes in it wake the loop anyway, so the result
    // can be dropped.
    char c = 1;
    (void)!write(shared_->wake[1], &c, 1);
    return true;
}

bool WlConnection::roundtrip() {
    return wl_display_roundtrip(display_) >= 0;
}

// Gives true only when fd is ready; Wayland events are dispatched on the way and do not end the
// wait. A negative fd just dispatches until the time is up.
bool WlConnection::wait_fd(int fd, short events, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // prepare_read refuses while events are queued, so these are dispatched first; afterwards
        // the read must be either done or cancelled, as the two branches below do.
        while (wl_display_prepare_read(display_) != 0) {
            wl_display_dispatch_pending(display_);
        }
        wl_display_flush(display_);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {fd, events, 0}};
        const int n = fd >= 0 ? 2 : 1;
        const int ready = left > 0 ? ::poll(fds, n, static_cast<int>(left)) : 0;
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            if (wl_display_read_events(display_) < 0) {
                return false;
            }
        } else {
            wl_display_cancel_read(display_);
        }
        if (wl_display_dispatch_pending(display_) < 0) {
            return false;
        }
        // A hangup counts as ready, so that a reader of a pipe gets to see its end.
        if (n == 2 && (fds[1].revents & (events | POLLHUP | POLLERR)) != 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready == 0 && left <= 0) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

void WlConnection::dispatch_for(int timeout_ms) {
    (void)wait_fd(-1, 0, timeout_ms);
}

void WlConnection::loop() {
    for (;;) {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->stopping) {
                break;
            }
            batch.swap(shared_->tasks);
        }
        for (auto& task : batch) {
            task();
        }
        if (wl_display_get_error(display_) != 0) {
            break;
        }
        (void)wait_fd(shared_->wake[0], POLLIN, 1000);
        // Emptied before the queue is looked at again: a task posted after this leaves a new byte,
        // so none is slept through.
        char buf[64];
        while (read(shared_->wake[0], buf, sizeof buf) > 0) {
        }
    }
    std::deque<std::function<void()>> rest;
    {
        std::lock_guard lock(shared_->mutex);
        // Set under the same lock as the swap: a task is either in rest and runs, or post has
        // refused it.
        shared_->lost = true;
        rest.swap(shared_->tasks);
    }
    // Tasks that were posted before the loss still run (their calls fail), so no caller waits forever.
    for (auto& task : rest) {
        task();
    }
}

}  // namespace ombrel::wayland_platform
