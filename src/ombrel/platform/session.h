#pragma once
// Which desktop session the program runs in: X11 or Wayland, chosen once at start-up from the
// session's environment, or forced by the `session_type` configuration key.
#include <optional>
#include <string>

namespace ombrel::platform {

enum class SessionKind { x11, wayland };

struct SessionEnv {
    std::string forced;            // `session_type`: "auto" (or empty), "x11" or "wayland"
    std::string xdg_session_type;  // XDG_SESSION_TYPE
    std::string wayland_display;   // WAYLAND_DISPLAY
    std::string display;           // DISPLAY
};

// The process's own environment, with `forced` as given.
SessionEnv session_env(const std::string& forced);

// The session to run in; nothing when no display can be reached. A forced kind is used only
// when its display is set (a forced "x11" in a Wayland session runs on XWayland); otherwise,
// and for "auto" or an unknown value, XDG_SESSION_TYPE decides when its display is set, then
// WAYLAND_DISPLAY, then DISPLAY.
std::optional<SessionKind> choose_session(const SessionEnv& env);

const char* session_name(SessionKind kind);

}  // namespace ombrel::platform
