#include "ombrel/wayland/wayland.h"

#include <wayland-client.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ombrel/capture/hotkey_routes.h"
#include "ombrel/linux/machine_id.h"
#include "ombrel/linux/portaudio_input.h"
#include "ombrel/linux/portaudio_tones.h"
#include "ombrel/wayland/evdev_keyboard.h"
#include "ombrel/wayland/portal_shortcuts.h"
#include "ombrel/wayland/wayland_paster.h"

namespace ombrel::wayland_platform {

bool compositor_reachable() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        return false;
    }
    wl_display_disconnect(display);
    return true;
}

namespace {
constexpr const char* PORTAL_ROUTE = "GlobalShortcuts portal";
}  // namespace

platform::Platform make_platform(std::function<std::uint32_t()> hotkey_vk, std::shared_ptr<app::TrayState> tray) {
    platform::Platform p;
    // The hotkey: the desktop's global shortcut first, else the keyboard devices. A shortcut
    // the desktop takes back while running hands over to the keyboard devices where they can be
    // read; the user is told once what happened, and what to set up when nothing hears the key.
    auto routes_ref = std::make_shared<std::weak_ptr<HotkeyRoutes>>();
    auto portal = std::make_shared<PortalShortcuts>(hotkey_vk, [routes_ref] {
        if (auto routes = routes_ref->lock()) {
            routes->route_lost(PORTAL_ROUTE);
        }
    });
    auto evdev = std::make_shared<EvdevKeyboard>();
    auto routes = std::make_shared<HotkeyRoutes>(
        std::vector<HotkeyRoutes::Route>{{PORTAL_ROUTE, portal, portal}, {"evdev", evdev, evdev}}, nullptr, nullptr,
        nullptr);
    *routes_ref = routes;
    auto told = std::make_shared<std::atomic<bool>>(false);
    routes->set_fallback_notice([hotkey_vk, told, tray](const std::string&, const std::string& now) {
        if (told->exchange(true)) {
            return;
        }
        if (!now.empty()) {
            tray->notify(REVOKED_NOW_EVDEV_MESSAGE, REVOKED_TITLE);
            return;
        }
        const std::string advice = hotkey_setup_advice(hotkey_vk());
        tray->set_hotkey_advice(advice);
        tray->notify(advice, tray_state::HOTKEY_NOT_HEARD_TITLE);
    });
    p.keyboard = routes;
    p.key_state = routes;
    p.machine_id = std::make_shared<linux_platform::LinuxMachineId>();
    p.tones = std::make_shared<linux_platform::PortAudioToneOutput>();
    auto paste = make_wayland_paste_services();
    p.paster = paste.paster;
    p.foreground = paste.foreground;
    p.audio_input = std::make_shared<linux_platform::PortAudioInput>();
    return p;
}

}  // namespace ombrel::wayland_platform
