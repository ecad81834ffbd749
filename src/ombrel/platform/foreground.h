#pragma once
// The focused top-level window: its process image name (or application id) and title; and the
// application class of the window that has the keyboard focus.
#include <optional>
#include <string>

namespace ombrel::platform {

struct ForegroundWindow {
    std::string process_name;  // base name of the process image, e.g. "remmina"
    std::string title;         // UTF-8 window title
    std::string app_id;        // the window's application id where the desktop gives one (Wayland)
};

// The application a window belongs to: on X11 the instance and class of WM_CLASS, on Wayland
// the application id as the instance; either may be empty.
struct WindowClass {
    std::string instance;
    std::string class_name;
};

class ForegroundQuery {
  public:
    virtual ~ForegroundQuery() = default;
    // Nothing when there is no focused window or it cannot be asked.
    virtual std::optional<ForegroundWindow> foreground() = 0;
    // The class of the window with the keyboard focus; nothing when unknown.
    virtual std::optional<WindowClass> focused_class() { return std::nullopt; }
};

}  // namespace ombrel::platform
