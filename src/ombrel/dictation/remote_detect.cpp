/*
 * Decides whether a window belongs to a remote-desktop client by looking its names up in fixed
 * tables. is_remote_desktop_focused fetches the foreground window and passes its process name,
 * title and application id to is_remote_desktop, which does the matching. The tables are built at
 * first use and not changed afterwards, and their entries must be lower case because the values
 * looked up are lowered first.
 */
#include "ombrel/dictation/remote_detect.h"

#include "ombrel/base/text.h"

namespace ombrel::remote_detect {

// Lookups compare the whole name, so a new entry needs its exact base name, with ".exe" for a
// Windows client.
const std::set<std::string>& REMOTE_DESKTOP_EXECUTABLES() {
    static const std::set<std::string> names = {
        // Windows clients
        "msrdc.exe", "mstsc.exe", "anydesk.exe", "parsecd.exe", "royalts.exe", "wfica32.exe", "cdviewer.exe",
        "nxclient.exe", "nxplayer.exe", "rustdesk.exe", "strwinclt.exe", "teamviewer.exe", "workspaces.exe",
        "jumpdesktop.exe", "vmware-view.exe", "screenconnect.windowsclient.exe",
        // Linux clients
        "remmina", "xfreerdp", "xfreerdp3", "wlfreerdp", "wlfreerdp3", "sdl-freerdp", "sdl-freerdp3", "sdl2-freerdp",
        "sdl3-freerdp", "rdesktop", "vncviewer", "xtigervncviewer", "xtightvncviewer", "krdc", "vinagre",
        "gnome-connections", "remote-viewer", "anydesk", "rustdesk", "teamviewer", "nxplayer.bin", "vmware-view",
        "wfica", "x2goclient", "parsecd"};
    return names;
}

const std::set<std::string>& REMOTE_DESKTOP_APP_IDS() {
    static const std::set<std::string> ids = {
        "org.remmina.remmina", "org.gnome.connections",        "org.kde.krdc",
        "com.freerdp.freerdp", "com.parsecgaming.parsec",      "com.rustdesk.rustdesk",
        "com.anydesk.anydesk", "org.virt_manager.virt-viewer", "org.x2go.x2goclient"};
    return ids;
}

// Holds application ids next to executable names, because the name looked up here may be either.
const std::set<std::string>& BROWSER_EXECUTABLES() {
    static const std::set<std::string> names = {"chrome.exe",
                                                "chrome",
                                                "chromium",
                                                "google-chrome",
                                                "google-chrome-stable",
                                                "chromium-browser",
                                                "org.chromium.chromium",
                                                "com.google.chrome"};
    return names;
}

const std::vector<std::string>& BROWSER_REMOTE_KEYWORDS() {
    static const std::vector<std::string> keywords = {"chrome remote desktop"};
    return keywords;
}

bool is_remote_desktop(const std::string& process_name, const std::string& title, const std::string& app_id) {
    // Where the desktop names no process (Wayland), the application id stands for it: many
    // clients use their executable's name as their id.
    const std::string name = text::lower_ascii(process_name.empty() ? app_id : process_name);
    // The application id is checked in its own table even when a process name is given, so either
    // one is enough.
    if (REMOTE_DESKTOP_EXECUTABLES().count(name) != 0 ||
        REMOTE_DESKTOP_APP_IDS().count(text::lower_ascii(app_id)) != 0) {
        return true;
    }
    // A browser counts only if its title holds a keyword: "chrome" titled "Chrome Remote Desktop"
    // gives true, and the same browser on another page gives false.
    if (BROWSER_EXECUTABLES().count(name) != 0) {
        const std::string lower = text::lower_ascii(title);
        for (const auto& keyword : BROWSER_REMOTE_KEYWORDS()) {
            if (lower.find(keyword) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

bool is_remote_desktop_focused(platform::ForegroundQuery* query) {
    try {
        if (!query) {
            return false;
        }
        auto window = query->foreground();
        // The window is tested before its fields are read, so no foreground window gives false.
        return window && is_remote_desktop(window->process_name, window->title, window->app_id);
    } catch (...) {
        // Whatever the query throws counts as no remote desktop, so a failed lookup cannot stop
        // the dictation.
        return false;
    }
}

}  // namespace ombrel::remote_detect
