/*
 * Keeps one process-wide Xlib error handler and a mutex-guarded map of displays with their error
 * counts; being in the map is what makes a display's errors counted instead of passed on.
 */
#include "ombrel/linux/x11_errors.h"

#include <map>
#include <mutex>

namespace ombrel::linux_platform {
namespace {

std::mutex trap_mutex;
std::map<Display*, unsigned long>& trapped() {
    static std::map<Display*, unsigned long> m;
    return m;
}
XErrorHandler previous_handler = nullptr;

int on_error(Display* display, XErrorEvent* event) {
    XErrorHandler chain = nullptr;
    {
        std::lock_guard lock(trap_mutex);
        auto it = trapped().find(display);
        if (it != trapped().end()) {
            ++it->second;
            return 0;
        }
        // Copied out and called after the lock is released, so the other handler may use these
        // functions without a deadlock.
        chain = previous_handler;
    }
    return chain != nullptr ? chain(display, event) : 0;
}

}  // namespace

void trap_errors_of(Display* display) {
    static std::once_flag once;
    std::call_once(once, [] { previous_handler = XSetErrorHandler(on_error); });
    std::lock_guard lock(trap_mutex);
    // Registering a display again restarts its count at 0.
    trapped()[display] = 0;
}

void untrap_errors_of(Display* display) {
    std::lock_guard lock(trap_mutex);
    trapped().erase(display);
}

unsigned long error_count(Display* display) {
    std::lock_guard lock(trap_mutex);
    auto it = trapped().find(display);
    return it == trapped().end() ? 0 : it->second;
}

}  // namespace ombrel::linux_platform
