#include "ombrel/wayland/wayland.h"

#include <wayland-client.h>

#include "ombrel/linux/machine_id.h"
#include "ombrel/linux/portaudio_tones.h"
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

platform::Platform make_platform() {
    platform::Platform p;
    p.machine_id = std::make_shared<linux_platform::LinuxMachineId>();
    p.tones = std::make_shared<linux_platform::PortAudioToneOutput>();
    auto paste = make_wayland_paste_services();
    p.paster = paste.paster;
    p.foreground = paste.foreground;
    return p;
}

}  // namespace ombrel::wayland_platform
