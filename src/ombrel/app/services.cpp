/*
 * Binds the platform services, the recorder, the stores and the tray state into the callables that
 * one program run works with. `core_services` makes the tray state and the device identifier, then
 * passes both to `pipeline_services`, which extends what `dictation_services` returns. The lambdas
 * hold shared pointers, so what they use lives as long as a copy of the result does. They look up
 * platform members when called, not when built, because the platform may be filled in later.
 * `run_dictation` then chooses between a replacement run and the pipeline.
 */
#include "ombrel/app/services.h"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "ombrel/app/local_models.h"
#include "ombrel/app/model_downloader.h"
#include "ombrel/app/startup.h"
#include "ombrel/app/tray_state.h"
#include "ombrel/capture/audio_feedback.h"
#include "ombrel/capture/dispatch.h"
#include "ombrel/capture/hotkey.h"
#include "ombrel/capture/recorder.h"
#include "ombrel/capture/watchdog.h"
#include "ombrel/dictation/paste.h"
#include "ombrel/dictation/redact.h"
#include "ombrel/dictation/stt_local.h"

namespace ombrel::app {

namespace {

PipelineServices pipeline_services(const std::shared_ptr<platform::Platform>& platform,
                                   std::shared_ptr<recorder::Recorder> recorder, const std::shared_ptr<TrayState>& tray,
                                   const redact::Redactor& redactor, std::shared_ptr<stt_groq::DeviceId> device,
                                   const Stores& stores) {
    // The recorder and the device identifier are moved away here, so neither parameter may be used
    // further down.
    PipelineServices p = dictation_services(platform, std::move(recorder), redactor, std::move(device), stores);
    // Captures the platform and not its `boxes`, which may still be null at this point. The alert
    // gets a thread of its own, so the caller goes on at once.
    p.alert_no_api_key = [platform] { start_alert_no_api_key(platform->boxes); };
    p.is_whisper_present = [](const std::string& dir, const std::string& size) {
        return model_downloader::is_whisper_present(dir, size);
    };
    p.is_gliner_present = [](const std::string& dir) { return model_downloader::is_gliner_present(dir); };
    // The run's one background download, shared by start-up and every dictation.
    auto local_models = std::make_shared<LocalModelsDownload>(tray);
    // Copies of the pipeline services copy this shared pointer too, so they all reach the same
    // download object.
    p.kickoff_local_models_download = [local_models](const std::string& dir, const std::string& size) {
        local_models->_kickoff_local_models_download(dir, size);
    };
    p.mark_transcribing = [tray](bool on) { tray->set_transcribing(on); };
    p.mark_failed = [tray] { tray->mark_failed(); };
    p.notify = [tray](const std::string& message, const std::string& title) {
        // Without a registered tray icon the message is dropped.
        if (auto icon = tray->get_tray_icon()) {
            icon->notify(message, title);
        }
    };
    p.paste = [platform, tray](const std::string& text, bool restore) {
        if (paste::paste(*platform, text, restore) == paste::Delivery::LeftOnClipboard) {
            tray->notify(paste::LEFT_ON_CLIPBOARD_MESSAGE, paste::LEFT_ON_CLIPBOARD_TITLE);
        }
    };
    p.request_menu_refresh = [tray] { tray->request_menu_refresh(); };
    p.notify_rate_limited = [tray] { tray->notify_rate_limited(); };
    p.notify_save_failed = [tray](const std::string& what) { tray->notify_save_failed(what); };
    p.set_banner = [tray](const Json& banner) { tray->set_banner(banner); };
    return p;
}

}  // namespace

Services core_services(std::shared_ptr<platform::Platform> platform, std::shared_ptr<recorder::Recorder> recorder,
                       const Stores& stores, const redact::Redactor& redactor) {
    // Checked early because the lambdas below use the recorder without a null check; a null one
    // would otherwise surface only at the first key press.
    if (!recorder) {
        throw std::invalid_argument("the services need the recorder");
    }
    Services s;
    s.platform = platform;
    auto tray = std::make_shared<TrayState>(platform);
    s.tray_state = tray;
    s.stores = stores;
    s.warm_up_stt = [](Config& config) { stt_local::warm_up(config); };
    // Captured by value: the parameter may refer to the default argument's temporary, which is
    // gone once the caller's statement ends.
    s.warm_up_redact = [redactor](const std::string& dir) { redactor.warm_up(dir); };
    // `start_recording` below keeps `config` by reference, so the caller's Config must outlive the
    // dispatcher.
    s.make_dispatch = [platform, recorder, tray](Config& config, const KeyCodes& hotkey_codes,
                                                 const KeyCodes& lock_codes, std::function<void(Config&)> dictate) {
        DispatchHooks hooks;
        hooks.stop_and_transcribe = std::move(dictate);
        hooks.alert_no_mic = [platform, tray] {
            tray->mark_failed();
            _alert_no_mic(platform->boxes.get());
        };
        hooks.play = [platform](const std::string& name, bool sound_on) {
            audio_feedback::play(platform->tones, name, sound_on);
        };
        hooks.start_recording = [&config, recorder, tray](int rate) {
            // Read at every press, so a microphone chosen in Settings is used from the next dictation.
            const std::string device = config.get_string("input_device", "");
            bool fell_back = false;
            // A fallback is reported apart from the result: the notice tells the user about the
            // device, while `started` alone tells the dispatcher whether recording began.
            const bool started = recorder->start_recording(rate, device, &fell_back);
            if (fell_back) {
                tray->notify("The microphone \"" + device +
                                 "\" is not connected: recording from the system default. Choose another "
                                 "in Settings… in the tray menu.",
                             "Microphone");
            }
            tray->state_changed();  // the tray icon shows the recording
            return started;
        };
        hooks.is_recording = [recorder] { return recorder->is_recording(); };
        DispatchCallbacks cb = _make_dispatch(config, hotkey_codes, lock_codes, std::move(hooks));
        // Filled by position, so the order must match the fields of `Dispatch`. Swapping
        // `on_press` and `on_release` would still compile, as their types are the same.
        return Dispatch{cb.on_press, cb.on_release, cb.break_lock, is_recording_locked, reset_lock_state, cb.set_codes};
    };
    // Reads `platform->keyboard` at the call, so it has to run after the platform is filled in.
    s.start_hotkey_listener = [platform](const KeyCodes& hotkey_codes, const Dispatch& dispatch) {
        return hotkey::start_hotkey_listener(platform->keyboard, hotkey_codes, dispatch.on_press, dispatch.on_release,
                                             dispatch.break_lock);
    };
    s.start_watchdog = [platform, recorder, tray](const WatchdogWiring& w) {
        watchdog::start_watchdog(recorder, platform->key_state, w.play_sound, w.sound_on, w.on_lock_reset, w.is_locked,
                                 w.on_timeout, w.hotkey_codes, [tray](const std::string& message) {
                                     tray->mark_failed();
                                     tray->notify(message, watchdog::LOST_RECORDING_TITLE);
                                 });
    };
    s.play_sound = [platform](const std::string& name, bool sound_on) {
        audio_feedback::play(platform->tones, name, sound_on);
    };
    s.describe_default_input_device = [recorder]() -> std::optional<std::string> {
        auto device = recorder->default_input_device();
        if (!device) {
            return std::nullopt;
        }
        // The cast drops any fraction: a rate of 44100.0 is shown as "44100 Hz".
        return fmt::format("{} ({} Hz)", device->name, static_cast<long>(device->default_sample_rate));
    };
    // Has to come before the next line, which would otherwise hand the pipeline a null identifier.
    s.device_id = std::make_shared<stt_groq::DeviceId>(platform);
    s.pipeline = pipeline_services(platform, recorder, tray, redactor, s.device_id, stores);
    return s;
}

// Both the dispatcher's dictations and the watchdog's time-out come through here, so a replacement
// run covers both.
void run_dictation(const Services& services, Config& config) {
    if (services.stop_and_transcribe) {
        services.stop_and_transcribe(config);
    } else {
        _stop_and_transcribe(config, services.pipeline);
    }
}

}  // namespace ombrel::app
