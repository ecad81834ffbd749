#pragma once
// The set of platform services the core uses. The executable fills it from the Linux layer;
// tests fill it from ombrel/fake. Any member may be null where a build lacks that service.
#include <memory>

#include "ombrel/platform/audio_input.h"
#include "ombrel/platform/desktop.h"
#include "ombrel/platform/foreground.h"
#include "ombrel/platform/keyboard.h"
#include "ombrel/platform/machine_id.h"
#include "ombrel/platform/message_box.h"
#include "ombrel/platform/notifier.h"
#include "ombrel/platform/paster.h"
#include "ombrel/platform/sealer.h"
#include "ombrel/platform/tone_output.h"

namespace ombrel::platform {

struct Platform {
    std::shared_ptr<KeyboardListener> keyboard;
    std::shared_ptr<KeyState> key_state;
    std::shared_ptr<Paster> paster;
    std::shared_ptr<ForegroundQuery> foreground;
    std::shared_ptr<ToneOutput> tones;
    std::shared_ptr<Desktop> desktop;
    std::shared_ptr<MachineId> machine_id;
    std::shared_ptr<MessageBoxes> boxes;
    std::shared_ptr<AudioInput> audio_input;
    // Null: the settings layer seals with its own key file (secrets::sealer).
    std::shared_ptr<Sealer> sealer;
    // Null: the user hears of trouble below the tray only through the log.
    std::shared_ptr<Notifier> notifier;
};

// The process-wide platform; set once at start-up (or by a test) before any use.
Platform& current();
void install(Platform p);

}  // namespace ombrel::platform
