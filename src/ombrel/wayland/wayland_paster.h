#pragma once
// The Wayland paste services: the clipboard through data control (else through the desktop's
// RemoteDesktop portal, as on GNOME), the paste chord through a
// virtual keyboard (else the desktop's RemoteDesktop portal, else /dev/uinput where it is
// writable), and the focused window's application id from the toplevel list, all on one
// connection of their own. The chord follows the focused window's application id (terminals
// get theirs); where the compositor lists no toplevels, Ctrl+V.
#include <memory>

#include "ombrel/platform/foreground.h"
#include "ombrel/platform/paster.h"

namespace ombrel::wayland_platform {

struct WaylandPasteServices {
    std::shared_ptr<platform::Paster> paster;
    std::shared_ptr<platform::ForegroundQuery> foreground;  // null without a toplevel list
};

// Connects to $WAYLAND_DISPLAY; empty when no compositor answers. Logs which routes the
// compositor offers.
WaylandPasteServices make_wayland_paste_services();

}  // namespace ombrel::wayland_platform
