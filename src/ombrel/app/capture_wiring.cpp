/*
 * Fills the function members of a Components object with lambdas that forward to the capture
 * modules. Start-up can then build a dispatcher, hand its callbacks to the hotkey listener and
 * start the watchdog through those members alone. The dispatcher's lambdas keep a reference to the
 * object, while the others capture nothing.
 */
#include "ombrel/app/capture_wiring.h"

#include "ombrel/base/log.h"
#include "ombrel/capture/audio_feedback.h"
#include "ombrel/capture/dispatch.h"
#include "ombrel/capture/hotkey.h"
#include "ombrel/capture/recorder.h"
#include "ombrel/capture/watchdog.h"

namespace ombrel::app {

void wire_capture(Components& components) {
    if (!components.stop_and_transcribe) {
        components.stop_and_transcribe = [](Config& config) {
            auto result = recorder::stop_recording(static_cast<int>(config.get_int("sample_rate", 16000)),
                                                   config.get_number("min_duration", 0.4));
            log::warning("No dictation pipeline in this build — {:.1f}s of audio discarded", result.duration);
        };
    }
    components.make_dispatch = [&components](Config& config, const KeyCodes& hotkey_codes, const KeyCodes& lock_codes) {
        DispatchHooks hooks;
        // Looks the member up at each call; copying the function here would tie the dispatcher to
        // the pipeline set at that moment.
        hooks.stop_and_transcribe = [&components](Config& c) { components.stop_and_transcribe(c); };
        hooks.alert_no_mic = _alert_no_mic;
        DispatchCallbacks cb = _make_dispatch(config, hotkey_codes, lock_codes, std::move(hooks));
        return Dispatch{cb.on_press, cb.on_release, cb.break_lock, is_recording_locked, reset_lock_state};
    };
    components.start_hotkey_listener = [](const KeyCodes& hotkey_codes, const Dispatch& dispatch) {
        return hotkey::start_hotkey_listener(hotkey_codes, dispatch.on_press, dispatch.on_release, dispatch.break_lock);
    };
    components.start_watchdog = [](const WatchdogWiring& w) {
        watchdog::start_watchdog(w.play_sound, w.sound_on, w.on_lock_reset, w.is_locked, w.on_timeout, w.hotkey_codes);
    };
    components.play_sound = [](const std::string& name, bool sound_on) { audio_feedback::play(name, sound_on); };
    components.describe_default_input_device = []() -> std::optional<std::string> {
        auto device = recorder::default_input_device();
        if (!device) {
            return std::nullopt;
        }
        // The cast drops any fraction of the rate, so 44100.0 reads as "44100 Hz".
        return fmt::format("{} ({} Hz)", device->name, static_cast<long>(device->default_sample_rate));
    };
}

}  // namespace ombrel::app
