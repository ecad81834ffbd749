#pragma once
// The services of one program run, in one value: the composition root (src/main.cpp) builds it
// from `core_services(platform)` and adds the user interface; each test builds its own and replaces
// the members it watches. No module keeps a process-wide copy: start-up, the dispatcher and the
// pipeline get theirs from here, the platform services included.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ombrel/app/tray_state.h"
#include "ombrel/capture/recorder.h"
#include "ombrel/dictation/pipeline.h"
#include "ombrel/dictation/redact.h"
#include "ombrel/dictation/stt_groq.h"
#include "ombrel/platform/platform.h"
#include "ombrel/settings/config.h"
#include "ombrel/settings/stores.h"

namespace ombrel::app {

using KeyCodes = std::set<std::uint32_t>;

// The three callbacks of the dispatcher (`_make_dispatch`) plus its two lock-state readers.
struct Dispatch {
    std::function<void(std::uint32_t vk)> on_press;
    std::function<void(std::uint32_t vk)> on_release;
    std::function<bool()> break_lock;           // true when lock mode was on
    std::function<bool()> is_recording_locked;  // the lock flag, for the watchdog
    std::function<void()> reset_lock_state;     // clears the lock flag
    // Replaces the dispatcher's hotkeys and lock-capable hotkeys; may be null.
    std::function<void(std::set<std::uint32_t> hotkey_codes, std::set<std::uint32_t> lock_codes)> set_codes;
};

// What `start_watchdog` receives: every value start-up hands to the watchdog.
struct WatchdogWiring {
    std::function<void(const std::string& sound, bool sound_on)> play_sound;  // may be null
    bool sound_on = true;                                                     // read once, at start-up
    std::function<void()> on_lock_reset;                                      // reset_lock_state
    std::function<bool()> is_locked;                                          // is_recording_locked
    std::function<void(bool is_locked)> on_timeout;                           // _on_timeout_win
    KeyCodes hotkey_codes;
};

// Each member is optional: a null member means that piece is not part of this build, and
// start-up carries on without it as documented on the member.
struct Services {
    // The desktop's services (keyboard, paster, message boxes ...), shared with every member
    // below that was built from them. Empty until `start_ui` fills it; never null.
    std::shared_ptr<platform::Platform> platform = std::make_shared<platform::Platform>();
    // The tray's state of this run, shared by the pipeline, start-up and the UI. Never null in
    // the values `core_services` builds.
    std::shared_ptr<TrayState> tray_state;
    // The run's stores, shared by the pipeline and the tray; every member set by `core_services`.
    Stores stores;

    // Called once the single-instance lock is held, before the configuration is loaded: the
    // composition root creates the UI toolkit's application object and fills in the platform
    // services (most need it) here, so that a second instance never touches the display.
    // Null: nothing to start.
    std::function<void(platform::Platform& platform)> start_ui;

    // First-launch wizard. `show_onboarding` blocks until the wizard closes; it saves the
    // user's choices to config.json, which start-up then loads again.
    // Null: no wizard in this build (never shown).
    std::function<bool(const Json& config)> should_show_onboarding;
    std::function<void(Config& config)> show_onboarding;

    // Local mode at start-up: the model presence checks and the download are the pipeline's
    // members. Each warm-up returns at once and loads on a background thread of its own.
    // Null: local mode is not built in; in local mode start-up logs a warning and goes on.
    std::function<void(Config& config)> warm_up_stt;                    // stt_local::warm_up
    std::function<void(const std::string& models_dir)> warm_up_redact;  // Redactor::warm_up

    // The default input device's description (the recorder's query); nothing when there is
    // none. Null: no microphone in this build.
    std::function<std::optional<std::string>()> describe_default_input_device;

    // The dispatcher: `_make_dispatch(config, hotkey_codes, lock_codes)`, running `dictate` for
    // each dictation. Null: no hotkeys in this build; start-up logs a warning and goes on.
    std::function<Dispatch(Config& config, const KeyCodes& hotkey_codes, const KeyCodes& lock_codes,
                           std::function<void(Config& config)> dictate)>
        make_dispatch;
    // Installs the global keyboard listener; returns its unhook function (never called).
    // Null: as for make_dispatch.
    std::function<std::function<void()>(const KeyCodes& hotkey_codes, const Dispatch& dispatch)> start_hotkey_listener;
    // Starts the watchdog thread. Null: no watchdog.
    std::function<void(const WatchdogWiring& wiring)> start_watchdog;
    // The tone player `play(name, sound_on)`. Null: silence.
    std::function<void(const std::string& sound, bool sound_on)> play_sound;

    // The device identifier of this run, which the pipeline's uploads send; the composition
    // root hands it to the tray's replays too. Never null in `core_services()`.
    std::shared_ptr<stt_groq::DeviceId> device_id;
    // What one dictation calls (`_stop_and_transcribe(config, pipeline)`).
    PipelineServices pipeline;
    // Replaces the whole dictation run (a test's or a probe's). Null: the pipeline above.
    std::function<void(Config& config)> stop_and_transcribe;

    // Creates the tray with the shared configuration (`OmbrelTray(config)`), registered on
    // `tray_state` where the pipeline finds it, and blocks in its `run()` until Quit or Restart.
    // Null: `run_event_loop` instead.
    std::function<void(Config& config)> run_tray;
    // Checks the cloud proxy once start-up is done, on a thread of its own: when proxy_url is a
    // loopback address that nothing answers, the local proxy is started. Null: not checked.
    std::function<void(const std::string& proxy_url)> check_local_proxy;
    // The plain event loop used while no tray is built in; returns when the program should
    // end. Null: the main thread waits until the process is ended by a signal.
    std::function<void()> run_event_loop;
};

// Every core member filled from the core's own modules: the dispatcher, the hotkey listener,
// the watchdog, the tones, the microphone query, the local-mode warm-ups and the whole
// pipeline with the model store and its one background download of the local models, a tray
// state of their own (the result's `tray_state`, built on `platform`) and a new device
// identifier. The UI members stay null. The members use
// `platform` (kept as the result's `platform`) as it is when they run, so it may be filled in
// later. The dispatcher, the watchdog, the microphone query and the pipeline share `recorder`,
// the one recorder of the run (required). The redaction warm-up and the local pipeline share
// `redactor`, the one recogniser of the run. The pipeline keeps its history, audit, templates and
// notice state in `stores` (each member required), kept as the result's `stores`.
Services core_services(std::shared_ptr<platform::Platform> platform, std::shared_ptr<recorder::Recorder> recorder,
                       const Stores& stores, const redact::Redactor& redactor = redact::Redactor());

// One dictation with `services`: their `stop_and_transcribe` when set, else the pipeline.
void run_dictation(const Services& services, Config& config);

}  // namespace ombrel::app
