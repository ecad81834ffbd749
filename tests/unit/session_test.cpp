/*
 * Checks which display session is chosen from a forced value, the session type and the two display
 * variables. A table of environments goes through choose_session one by one, and a failure prints
 * the row's description.
 */
#include "ombrel/platform/session.h"

#include <gtest/gtest.h>

namespace {

using ombrel::platform::choose_session;
using ombrel::platform::SessionEnv;
using ombrel::platform::SessionKind;

struct Case {
    const char* what;
    // The rows give, in order, the forced value, the session type, WAYLAND_DISPLAY and DISPLAY.
    SessionEnv env;
    std::optional<SessionKind> expected;
};

TEST(SessionTest, ChoosesTheSessionWhoseDisplayIsSet) {
    const std::optional<SessionKind> none;
    // A forced kind comes first, then the session type, but either counts only if its own display
    // is set. With x11 forced, wayland-0 set and DISPLAY empty, the answer is wayland.
    const Case cases[] = {
        {"only WAYLAND_DISPLAY, no session type", {"auto", "", "wayland-0", ""}, SessionKind::wayland},
        {"only DISPLAY", {"auto", "", "", ":0"}, SessionKind::x11},
        {"nothing at all", {"auto", "", "", ""}, none},
        {"Wayland session with XWayland", {"auto", "wayland", "wayland-0", ":0"}, SessionKind::wayland},
        {"X11 session type wins over a stray WAYLAND_DISPLAY", {"", "x11", "wayland-0", ":0"}, SessionKind::x11},
        {"session type names a display that is not set", {"auto", "x11", "wayland-1", ""}, SessionKind::wayland},
        {"tty session over ssh -X", {"auto", "tty", "", "localhost:10.0"}, SessionKind::x11},
        {"forced x11 runs on XWayland", {"x11", "wayland", "wayland-0", ":0"}, SessionKind::x11},
        {"forced wayland in an X11 session", {"wayland", "x11", "wayland-0", ":0"}, SessionKind::wayland},
        {"forced kind without its display", {"x11", "wayland", "wayland-0", ""}, SessionKind::wayland},
        {"unknown forced value is auto", {"mir", "wayland", "wayland-0", ":0"}, SessionKind::wayland},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_session(c.env), c.expected) << c.what;
    }
}

}  // namespace
