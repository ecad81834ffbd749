#pragma once
// Clipboard text and the injected paste keystroke.
#include <optional>
#include <string>
#include <vector>

namespace ombrel::platform {

// The key chord that pastes in the focused window: Ctrl+V almost everywhere, Ctrl+Shift+V in
// most terminals (where Ctrl+V is a control character), Shift+Insert in xterm-like terminals,
// which paste the PRIMARY selection.
enum class PasteKeys { CtrlV, CtrlShiftV, ShiftInsert };

// Key presses in a chord (each pressed and released once).
constexpr int paste_key_count(PasteKeys keys) {
    return keys == PasteKeys::CtrlShiftV ? 3 : 2;
}

// One format of a selection's content as its owner gave it: the format's name ("image/png",
// "UTF8_STRING"), the name of the data's type, its unit in bits (8, 16 or 32) and the data.
struct SelectionFormat {
    std::string target;
    std::string type;
    int unit_bits = 8;
    std::string data;
};

// What the clipboard, and PRIMARY when asked for, offered before a paste: every format, to be
// given back after it. An empty list is a selection that nobody owned.
struct ClipboardSnapshot {
    std::vector<SelectionFormat> clipboard;
    bool with_primary = false;
    std::vector<SelectionFormat> primary;
};

class Paster {
  public:
    virtual ~Paster() = default;
    // The clipboard's text (UTF-8); nothing when it holds no text or cannot be read.
    virtual std::optional<std::string> get_clipboard_text() { return std::nullopt; }
    // Every format the clipboard (and PRIMARY, with `with_primary`) offers now. A platform that
    // only knows text saves the clipboard's text.
    virtual ClipboardSnapshot save_clipboard(bool with_primary) {
        ClipboardSnapshot saved;
        saved.clipboard.push_back({"UTF8_STRING", "UTF8_STRING", 8, get_clipboard_text().value_or("")});
        saved.with_primary = with_primary;
        return saved;
    }
    // Offers a saved snapshot again, every format as it was; PRIMARY only while it still holds
    // the text placed last. False when the clipboard cannot be taken. A platform that only knows
    // text places the first format's data as text.
    virtual bool restore_clipboard(const ClipboardSnapshot& saved) {
        return set_clipboard_text(saved.clipboard.empty() ? std::string() : saved.clipboard.front().data);
    }
    // Places UTF-8 text on the clipboard; false when the clipboard cannot be taken.
    virtual bool set_clipboard_text(const std::string& text) = 0;
    // False when this desktop offers no way to send the chord at all: the text is then left on
    // the clipboard for the user to paste.
    virtual bool can_send_paste_keystroke() { return true; }
    // Sends the chord to the focused window; with Shift+Insert the text placed last is also
    // offered as the PRIMARY selection, which is what that chord pastes.
    virtual bool send_paste_keystroke(PasteKeys keys) = 0;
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
