#pragma once
// X protocol errors on our own connections (a window that vanished between two requests, a
// property that is not there) must not end the process, which is what Xlib's default handler
// does. The handler installed here records errors of the connections registered with it and
// passes every other connection's errors to the handler that was installed before.
#include <X11/Xlib.h>

namespace ombrel::linux_platform {

// Registers `display` so that its errors are recorded, not fatal. Thread-safe.
void trap_errors_of(Display* display);
void untrap_errors_of(Display* display);

// The number of errors recorded on `display` so far (call XSync first to flush requests).
unsigned long error_count(Display* display);

}  // namespace ombrel::linux_platform
