#pragma once
#include <memory>

#include "ombrel/platform/paster.h"

namespace ombrel::linux_platform {

// The CLIPBOARD selection owned by a connection and an invisible window of our own, served by a
// thread of its own (so the text stays available while the UI thread is busy, and we learn when
// the target fetched it), plus the paste chord through XTest on that connection. The chord
// follows the WM_CLASS of the focused window; for xterm-like terminals, whose Shift+Insert
// pastes PRIMARY, the text is offered as PRIMARY too. A saved clipboard (every format its owner
// listed in TARGETS, INCR transfers included) is served again as it was. The connection opens at
// the first use. Thread-safe: every X call runs on the serving thread.
class X11Paster : public platform::Paster {
  public:
    X11Paster();
    ~X11Paster() override;

    std::optional<std::string> get_clipboard_text() override;
    platform::ClipboardSnapshot save_clipboard(bool with_primary) override;
    bool restore_clipboard(const platform::ClipboardSnapshot& saved) override;
    bool set_clipboard_text(const std::string& text) override;
    bool send_paste_keystroke(platform::PasteKeys keys) override;
    bool wait_until_fetched(double timeout_s) override;
    bool holds_placed_text() override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::linux_platform
