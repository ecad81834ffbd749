#pragma once
// Clipboard text and the injected paste keystroke.
#include <string>

namespace ombrel::platform {

class Paster {
  public:
    virtual ~Paster() = default;
    // Places UTF-8 text on the clipboard; false when the clipboard cannot be taken.
    virtual bool set_clipboard_text(const std::string& text) = 0;
    // Sends Ctrl+V to the focused window.
    virtual bool send_paste_keystroke() = 0;
};

}  // namespace ombrel::platform
