/*
 * Ends recordings that would otherwise run on: those whose audio broke off, whose key release was
 * missed, or which passed their time limit. A background thread waits for a recording, sleeps one
 * interval and makes a pass. Broken audio is thrown away by a reset, while the other two cases
 * hand over to on_timeout so that the speech is still used. The checks run in that order, and a
 * pass acts on at most one of them.
 */
#include "ombrel/capture/watchdog.h"

#include <stdexcept>
#include <thread>

#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/log.h"
#include "ombrel/capture/dispatch.h"
#include "ombrel/capture/hotkey.h"

namespace ombrel::watchdog {

namespace {

// Fills only what is empty, so applying it twice, as start_watchdog and then run_pass do, changes
// nothing the second time. on_timeout and on_lost_recording are not filled and are tested before
// use.
Options with_defaults(Options o) {
    if (!o.recorder) {
        throw std::invalid_argument("a watchdog needs the recorder");
    }
    if (!o.is_vk_pressed) {
        // The lambda holds its own shared reference to the key state, so the state lives as long
        // as the function does.
        o.is_vk_pressed = [state = o.key_state](std::uint32_t vk) { return _is_vk_pressed(state.get(), vk); };
    }
    if (!o.forget_released_keys) {
        o.forget_released_keys = hotkey::forget_released_keys;
    }
    if (!o.spawn) {
        o.spawn = [](std::function<void()> task) { start_daemon_thread("watchdog-stop", std::move(task)); };
    }
    if (!o.play_sound) {
        o.play_sound = [](const std::string&, bool) {};
    }
    if (!o.is_release_pending_fn) {
        o.is_release_pending_fn = app::is_release_pending;
    }
    if (!o.on_lock_reset) {
        o.on_lock_reset = [] {};
    }
    if (!o.is_locked_fn) {
        o.is_locked_fn = [] { return false; };
    }
    if (o.clock == nullptr) {
        o.clock = &steady_clock();
    }
    return o;
}

}  // namespace

// Without a key state each key reads as up, so an unlocked recording past the grace period is
// taken for a missed release.
bool _is_vk_pressed(platform::KeyState* key_state, std::uint32_t vk) {
    return key_state != nullptr && key_state->is_down(vk);
}

void run_pass(const Options& options) {
    const Options o = with_defaults(options);
    recorder::Recorder& recorder = *o.recorder;
    if (!recorder.is_recording()) {
        return;
    }
    const bool stalled = recorder.is_stalled();
    const bool failed = recorder.has_stream_error();
    if (stalled || failed) {
        // A stop may have ended the recording since the checks above. The reset then returns
        // false, and no error is shown for audio that the stop already took.
        if (recorder.force_reset()) {
            log::warning("Recording reset ({})", failed ? "stream error" : "audio stalled");
            o.on_lock_reset();
            o.play_sound("error", o.sound_on);
            console::line(failed ? "  (audio stream error, reset)" : "  (audio stalled, reset)");
            recorder._refresh_audio_devices();
            if (o.on_lost_recording) {
                o.on_lost_recording(failed ? STREAM_ERROR_TEXT : STALLED_TEXT);
            }
        }
        return;
    }
    // Tested after the audio checks, so a pending release does not keep a broken recording alive.
    if (o.is_release_pending_fn()) {
        return;  // no key is down by design; the delayed release or a second press decides
    }
    const bool locked = o.is_locked_fn();
    const double elapsed = o.clock->now() - recorder.get_record_start();
    // A locked recording runs with no key held, so the key test would end it wrongly; it is left
    // to the time limit below.
    if (!locked && elapsed > MISSED_RELEASE_GRACE) {
        bool any_down = false;
        for (std::uint32_t vk : o.hotkey_codes) {
            // One key held is enough to keep the recording. With no hotkey codes none counts as
            // down.
            any_down = any_down || o.is_vk_pressed(vk);
        }
        if (!any_down) {
            log::warning(
                "Recording active but no hotkey physically pressed — missed release, stopping and transcribing");
            o.on_lock_reset();
            // The lost key-up left the key in the listener's held set: its next press would be ignored.
            o.forget_released_keys(o.is_vk_pressed);
            if (o.on_timeout) {
                // Run through spawn, by default on a thread of its own, so the stop and
                // transcription do not hold up the watchdog loop.
                o.spawn([fn = o.on_timeout] { fn(false); });
            }
            // Without this return, a recording also past its limit would start on_timeout twice in
            // one pass.
            return;
        }
    }
    const double limit = locked ? LOCKED_RECORDING_TIMEOUT : RECORDING_TIMEOUT;
    if (elapsed > limit) {
        const char* label = locked ? "locked" : "PTT";
        log::warning("Recording timeout after {:.0f}s ({}) — transcribing", elapsed, label);
        o.on_lock_reset();
        o.play_sound("error", o.sound_on);
        console::line(fmt::format("  (recording timed out [{}] — transcribing)", label));
        if (o.on_timeout) {
            o.spawn([fn = o.on_timeout, locked] { fn(locked); });
        }
    }
}

void start_watchdog(Options options) {
    Options o = with_defaults(std::move(options));
    // The thread keeps its own copy of the options, and with it a share in the recorder, for as
    // long as the loop runs.
    start_daemon_thread("watchdog", [o] {
        for (;;) {
            // Every pass but the first of a recording finds nothing to do while none runs: the
            // thread sleeps until one starts rather than waking every few seconds.
            o.recorder->wait_until_recording();
            // Sleeping after the wait also paces the loop during a recording, when the wait
            // returns at once.
            o.clock->sleep_for(POLL_INTERVAL);
            try {
                run_pass(o);
            } catch (const std::exception& e) {
                // A pass that throws is logged and the next one still runs; otherwise one failure
                // would end the supervision.
                log::error("Watchdog pass failed: {}", e.what());
            }
        }
    });
    log::info("Watchdog started (recording timeout + stall detection)");
}

void start_watchdog(std::shared_ptr<recorder::Recorder> recorder, std::shared_ptr<platform::KeyState> key_state,
                    std::function<void(const std::string&, bool)> play_sound, bool sound_on,
                    std::function<void()> on_lock_reset, std::function<bool()> is_locked_fn,
                    std::function<void(bool)> on_timeout, std::set<std::uint32_t> hotkey_codes,
                    std::function<void(const std::string&)> on_lost_recording) {
    // Fields not set here, such as spawn and clock, are completed by with_defaults where they are
    // empty.
    Options o;
    o.recorder = std::move(recorder);
    o.key_state = std::move(key_state);
    o.on_lost_recording = std::move(on_lost_recording);
    o.play_sound = std::move(play_sound);
    o.sound_on = sound_on;
    o.on_lock_reset = std::move(on_lock_reset);
    o.is_locked_fn = std::move(is_locked_fn);
    o.on_timeout = std::move(on_timeout);
    o.hotkey_codes = std::move(hotkey_codes);
    start_watchdog(std::move(o));
}

}  // namespace ombrel::watchdog
