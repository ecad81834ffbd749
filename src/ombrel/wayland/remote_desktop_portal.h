#pragma once
// The desktop's RemoteDesktop portal (GNOME, KDE Plasma), for compositors without the Wayland
// protocols: the paste chord through its keyboard and, where the compositor has no data control
// (GNOME), the clipboard through the same session (org.freedesktop.portal.Clipboard).
//
// The session asks for the keyboard only and with persist_mode 2, so the desktop asks the user
// once: the restore token it gives back is kept in `token_path` (mode 0600) and offered at every
// later start, and replaced whenever the portal returns a new one. The session is made at the
// first use, so the question comes when the user first dictates; a refusal is remembered until
// the program restarts, and a session the desktop closes is made again at the next use. Keys go
// as keysyms, which the desktop maps through the user's own layout.
//
// Thread-safety: every call takes the object's lock. With the clipboard, a thread of its own
// serves the text to the windows that paste it.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/platform/paster.h"

namespace ombrel::wayland_platform {

class RemoteDesktopPortal {
  public:
    // `with_clipboard` asks for the clipboard too. `answer_timeout_s` bounds the wait for the
    // desktop's answers, the user's first grant included.
    RemoteDesktopPortal(std::string token_path, bool with_clipboard, double answer_timeout_s = 60.0);
    ~RemoteDesktopPortal();
    RemoteDesktopPortal(const RemoteDesktopPortal&) = delete;
    RemoteDesktopPortal& operator=(const RemoteDesktopPortal&) = delete;

    // True when the session bus has a portal that offers a keyboard (asks nobody).
    bool offered();
    // Makes the session when there is none yet; false when the portal is missing, fails,
    // refused (now or earlier in this run), or gave no keyboard.
    bool ready();
    // Presses the chord through the session (made first when needed).
    bool press(platform::PasteKeys keys);

    // ---- the clipboard (with_clipboard only) ----
    // The session is up and the desktop granted its clipboard.
    bool clipboard_ready();
    // The clipboard's text; nothing when it holds none or cannot be read.
    std::optional<std::string> clipboard_text();
    // Offers `text` as the clipboard until another program takes it.
    bool set_clipboard_text(const std::string& text);
    // Waits until a window fetched the text offered last; false at the time-out.
    bool wait_until_fetched(double timeout_s);
    // Nobody has taken the clipboard since our text was offered.
    bool holds_placed_text();

  private:
    struct State;
    // Wakes the clipboard's server once the lock is given up: a call under it may have left
    // messages queued on the bus.
    struct Kick {
        RemoteDesktopPortal& portal;
        explicit Kick(RemoteDesktopPortal& p) : portal(p) {}
        ~Kick() { portal.kick(); }
    };
    // With the lock held: the session, made when there is none; start_session makes it.
    bool have_session();
    bool start_session();
    bool clipboard_usable();
    void serve();
    void kick();

    std::mutex mutex_;
    std::string token_path_;
    bool with_clipboard_;
    double answer_timeout_s_;
    std::unique_ptr<State> state_;
    bool refused_ = false;
    std::thread server_;
    int kick_fd_ = -1;  // an eventfd that wakes the server: more to process, or stop
    bool stopping_ = false;

    std::mutex fetched_mutex_;
    std::condition_variable fetched_cv_;
    bool fetched_ = false;
};

// The keysyms of a chord, in the order they are pressed.
std::vector<std::uint32_t> chord_keysyms(platform::PasteKeys keys);

}  // namespace ombrel::wayland_platform
