#pragma once
// Whether the focused window belongs to a remote-desktop client, so that dictated text goes to
// the remote receiver (or is pasted without a clipboard restore, which makes such clients show
// their clipboard picker). Desktop clients are known by their executable's base name; a
// browser-based remote desktop only by the browser window's title. On Wayland, where no
// process is named, by the window's application id.
//
// Asks the foreground query afresh at every call; never fails, logs nothing.
#include <set>
#include <string>
#include <vector>

#include "ombrel/platform/foreground.h"

namespace ombrel::remote_detect {

// Lower-case executable names: the Windows clients (also seen under Wine) and the Linux ones.
const std::set<std::string>& REMOTE_DESKTOP_EXECUTABLES();
// Lower-case application ids (Wayland, Flatpak) of clients whose id is not their executable's name.
const std::set<std::string>& REMOTE_DESKTOP_APP_IDS();
const std::set<std::string>& BROWSER_EXECUTABLES();
// Lower-case title fragments of a browser remote desktop.
const std::vector<std::string>& BROWSER_REMOTE_KEYWORDS();

// The decision for one window (exposed for tests).
// `app_id` is the window's application id where the desktop gives one.
bool is_remote_desktop(const std::string& process_name, const std::string& title, const std::string& app_id = "");

// False when `query` is null or names no window.
bool is_remote_desktop_focused(platform::ForegroundQuery* query);

}  // namespace ombrel::remote_detect
