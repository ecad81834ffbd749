#pragma once
// The focused top-level window: its process image name (or application id) and title.
#include <optional>
#include <string>

namespace ombrel::platform {

struct ForegroundWindow {
    std::string process_name;  // base name of the process image, e.g. "remmina"
    std::string title;         // UTF-8 window title
    std::string app_id;        // the window's application id where the desktop gives one (Wayland)
};

class ForegroundQuery {
  public:
    virtual ~ForegroundQuery() = default;
    // Nothing when there is no focused window or it cannot be asked.
    virtual std::optional<ForegroundWindow> foreground() = 0;
};

}  // namespace ombrel::platform
