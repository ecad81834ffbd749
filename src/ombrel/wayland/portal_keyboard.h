#pragma once
// The paste chord through the desktop's RemoteDesktop portal (GNOME, KDE Plasma), for
// compositors without a virtual-keyboard protocol. The session asks for the keyboard only and
// with persist_mode 2, so the desktop asks the user once: the restore token it gives back is
// kept in `token_path` (mode 0600) and offered at every later start, and replaced whenever the
// portal returns a new one. The session is made at the first chord, so the question comes when
// the user first dictates; a refusal is remembered until the program restarts, and a session the
// desktop closes is made again at the next chord. Keys go as keysyms, which the desktop maps
// through the user's own layout. Thread-safety: every call takes the object's lock.
#include <memory>
#include <mutex>
#include <string>

#include "ombrel/platform/paster.h"

namespace ombrel::wayland_platform {

class PortalKeyboard {
  public:
    // `answer_timeout_s` bounds the wait for the desktop's answers, the user's first grant
    // included.
    explicit PortalKeyboard(std::string token_path, double answer_timeout_s = 60.0);
    ~PortalKeyboard();
    PortalKeyboard(const PortalKeyboard&) = delete;
    PortalKeyboard& operator=(const PortalKeyboard&) = delete;

    // True when the session bus has a portal that offers a keyboard (asks nobody).
    bool offered();
    // Makes the session when there is none yet; false when the portal is missing, fails,
    // refused (now or earlier in this run), or gave no keyboard.
    bool ready();
    // Presses the chord through the session (made first when needed).
    bool press(platform::PasteKeys keys);

  private:
    struct State;
    bool start_session();
    std::mutex mutex_;
    std::string token_path_;
    double answer_timeout_s_;
    std::unique_ptr<State> state_;
    bool refused_ = false;
};

// The keysyms of a chord, in the order they are pressed.
std::vector<std::uint32_t> chord_keysyms(platform::PasteKeys keys);

}  // namespace ombrel::wayland_platform
