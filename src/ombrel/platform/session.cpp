/*
 * Picks the session kind in two passes over a snapshot of the environment: first the kinds named
 * by preference, then whichever display is set. A display counts as reachable when its variable is
 * not empty; no connection is tried. The choice depends on the snapshot alone.
 */
#include "ombrel/platform/session.h"

#include <cstdlib>

namespace ombrel::platform {

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

bool reachable(const SessionEnv& env, SessionKind kind) {
    return kind == SessionKind::wayland ? !env.wayland_display.empty() : !env.display.empty();
}

std::optional<SessionKind> parse(const std::string& name) {
    if (name == "wayland") {
        return SessionKind::wayland;
    }
    if (name == "x11") {
        return SessionKind::x11;
    }
    return std::nullopt;
}

}  // namespace

SessionEnv session_env(const std::string& forced) {
    return SessionEnv{forced, env_or_empty("XDG_SESSION_TYPE"), env_or_empty("WAYLAND_DISPLAY"),
                      env_or_empty("DISPLAY")};
}

std::optional<SessionKind> choose_session(const SessionEnv& env) {
    for (const std::string* name : {&env.forced, &env.xdg_session_type}) {
        // With forced "wayland", session type "x11" and only DISPLAY set, the first name parses
        // but is not reachable, so the second gives x11.
        if (auto kind = parse(*name); kind && reachable(env, *kind)) {
            return kind;
        }
    }
    for (SessionKind kind : {SessionKind::wayland, SessionKind::x11}) {
        if (reachable(env, kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

const char* session_name(SessionKind kind) {
    return kind == SessionKind::wayland ? "wayland" : "x11";
}

}  // namespace ombrel::platform
