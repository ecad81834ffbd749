#pragma once
#include <X11/Xlib.h>

#include "ombrel/platform/foreground.h"

namespace ombrel::linux_platform {

// The EWMH active window of `display`'s default screen; None without an EWMH window manager.
Window active_window(Display* display);

// The EWMH active window (_NET_ACTIVE_WINDOW), its process (_NET_WM_PID, else X-Resource) and
// the base name of that process's executable (/proc/PID/exe), and its UTF-8 title
// (_NET_WM_NAME, else WM_NAME). The focused class is the WM_CLASS of the input focus or of its
// nearest ancestor that has one, the EWMH active window's when the focus is the root or nothing.
// A connection of its own per call: nothing is cached.
class X11ForegroundQuery : public platform::ForegroundQuery {
  public:
    std::optional<platform::ForegroundWindow> foreground() override;
    std::optional<platform::WindowClass> focused_class() override;
};

}  // namespace ombrel::linux_platform
