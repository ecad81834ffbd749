#include "ombrel/wayland/wayland.h"

#include <wayland-client.h>

#include <string>
#include <vector>

#include "ombrel/app/tray_state.h"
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

platform::Platform make_platform(std::function<std::uint32_t()> hotkey_vk) {
    platform::Platform p;
    // The hotkey: the desktop's global shortcut first, else the keyboard devices. Losing the
    // shortcut while running tells the user what to set up instead.
    auto on_revoked = [hotkey_vk] {
        const std::string advice = hotkey_setup_advice(hotkey_vk());
        tray_state::set_hotkey_advice(advice);
        tray_state::notify(advice, tray_state::HOTKEY_NOT_HEARD_TITLE);
    };
    auto portal = std::make_shared<PortalShortcuts>(hotkey_vk, on_revoked);
    auto evdev = std::make_shared<EvdevKeyboard>();
    auto routes = std::make_shared<HotkeyRoutes>(
        std::vector<HotkeyRoutes::Route>{{"GlobalShortcuts portal", portal, portal}, {"evdev", evdev, evdev}}, nullptr,
        nullptr, nullptr);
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
