/*
 * Builds the platform's set of services from the X11, PortAudio and machine-id classes. Each call
 * makes new objects, held by shared pointers, so callers that must share a service have to share
 * one Platform rather than call again.
 */
#include "ombrel/linux/linux.h"

#include "ombrel/linux/machine_id.h"
#include "ombrel/linux/portaudio_input.h"
#include "ombrel/linux/portaudio_tones.h"
#include "ombrel/linux/x11_foreground.h"
#include "ombrel/linux/x11_keyboard.h"
#include "ombrel/linux/x11_paster.h"

namespace ombrel::linux_platform {

platform::Platform make_platform() {
    platform::Platform p;
    p.machine_id = std::make_shared<LinuxMachineId>();
    p.keyboard = std::make_shared<X11KeyboardListener>();
    p.key_state = std::make_shared<X11KeyState>();
    p.tones = std::make_shared<PortAudioToneOutput>();
    p.audio_input = std::make_shared<PortAudioInput>();
    p.paster = std::make_shared<X11Paster>();
    p.foreground = std::make_shared<X11ForegroundQuery>();
    return p;
}

}  // namespace ombrel::linux_platform
