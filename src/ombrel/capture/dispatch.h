#pragma once
// Push-to-talk dispatch and lock mode: turns hotkey presses and releases into recordings and
// dictations. A press starts the recorder; the release of a lock-capable hotkey waits
// DOUBLE_TAP_GAP seconds, during which a second press locks the recording on; otherwise the
// dictation starts. A locked recording ends on the next key-down of any kind.
//
// Lock order: the lock-state lock before a dispatcher's timer lock, never the other way round;
// neither is held while a dictation runs. A second press and the delayed release never both win:
// whichever takes the lock-state lock first decides, so a lock is never set for a recording that a
// dictation is already stopping, and a lock flag left over with nothing recording counts as clear.
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "ombrel/base/clock.h"
#include "ombrel/settings/config.h"

namespace ombrel::app {

// The wait after the release of a lock-capable hotkey, in seconds. Fixed: no setting changes it.
inline constexpr double DOUBLE_TAP_GAP = 0.4;

// What a dispatcher calls. `stop_and_transcribe` and the two recorder members are required; the
// others default to silence, a detached thread per task and the steady clock.
struct DispatchHooks {
    // One dictation run (the pipeline's _stop_and_transcribe); always called on a fresh thread.
    std::function<void(Config&)> stop_and_transcribe;
    // The no-microphone message box; called on a fresh thread. May be empty.
    std::function<void()> alert_no_mic;
    // The run's recorder (Recorder::start_recording and is_recording).
    std::function<bool(int sample_rate)> start_recording;
    std::function<bool()> is_recording;
    // The tone player; empty: silence.
    std::function<void(const std::string& name, bool sound_on)> play;
    // Runs a task on a new detached thread.
    std::function<void(std::function<void()>)> spawn;
    Clock* clock = nullptr;
};

struct DispatchCallbacks {
    // Called by the listener, one event at a time, with the virtual-key code of a hotkey.
    std::function<void(std::uint32_t keycode)> on_press;
    std::function<void(std::uint32_t keycode)> on_release;
    // Ends lock mode and starts a dictation; true if lock mode was on. For every other key-down.
    std::function<bool()> break_lock;
    // Replaces the hotkeys and the lock-capable hotkeys (a recording already running goes on).
    std::function<void(std::set<std::uint32_t> hotkey_codes, std::set<std::uint32_t> lock_codes)> set_codes;
};

// `config` is the shared map and must outlive the callbacks; sample_rate and sound_on are read
// afresh at every event.
DispatchCallbacks _make_dispatch(Config& config, std::set<std::uint32_t> hotkey_codes,
                                 std::set<std::uint32_t> lock_codes, DispatchHooks hooks);

// The lock flag (process-wide), read under its lock. The watchdog asks it.
bool is_recording_locked();
// A hotkey was released and its double-tap gap is still running: the recording is waiting for a
// second press or the delayed release, so no key being down is expected then.
bool is_release_pending();
// Clears the lock flag; a pending delayed release is left alone.
void reset_lock_state();

}  // namespace ombrel::app
