#pragma once
// The focused top-level window: its process image name and title.
#include <optional>
#include <string>

namespace ombrel::platform {

struct ForegroundWindow {
    std::string process_name;  // base name of the process image, e.g. "remmina"
    std::string title;         // UTF-8 window title
};

class ForegroundQuery {
  public:
    virtual ~ForegroundQuery() = default;
    // Nothing when there is no focused window or it cannot be asked.
    virtual std::optional<ForegroundWindow> foreground() = 0;
};

}  // namespace ombrel::platform
