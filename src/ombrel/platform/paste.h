#pragma once
// Clipboard text and the injected paste keystroke.
#include <optional>
#include <string>

namespace ombrel::platform {

class Paster {
  public:
    virtual ~Paster() = default;
    // The clipboard's text (UTF-8); nothing when it holds no text or cannot be read.
    virtual std::optional<std::string> get_clipboard_text() { return std::nullopt; }
    // Places UTF-8 text on the clipboard; false when the clipboard cannot be taken.
    virtual bool set_clipboard_text(const std::string& text) = 0;
    // Sends Ctrl+V to the focused window.
    virtual bool send_paste_keystroke() = 0;
    // Waits until some window has fetched the text placed last (its data, not only the list of
    // its formats), at most `timeout_s` seconds; true when it was fetched. A platform that cannot
    // tell returns false at once.
    virtual bool wait_until_fetched(double timeout_s) {
        (void)timeout_s;
        return false;
    }
    // Whether the clipboard still holds the text placed last (nobody has copied since).
    virtual bool holds_placed_text() { return true; }
};

}  // namespace ombrel::platform
