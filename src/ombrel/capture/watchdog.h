#pragma once
// The watchdog: every 5 seconds of a recording it looks at the recorder and ends what should not
// go on: a dead or failing stream (reset, audio thrown away, device list refreshed), a recording
// with no hotkey physically down while lock mode is off (a lost key-up: stopped and transcribed),
// and a recording over 60 s push-to-talk or 300 s locked (stopped and transcribed). A recording
// whose release is waiting out the double-tap gap is left to that release: it ends it, or a
// second press locks it. While nothing records, its thread sleeps until a recording starts.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "ombrel/base/clock.h"
#include "ombrel/capture/recorder.h"
#include "ombrel/platform/keyboard.h"

namespace ombrel::watchdog {

inline constexpr double RECORDING_TIMEOUT = 60.0;
inline constexpr double LOCKED_RECORDING_TIMEOUT = 300.0;
inline constexpr double POLL_INTERVAL = 5.0;
inline constexpr double MISSED_RELEASE_GRACE = 1.0;

inline constexpr const char* LOST_RECORDING_TITLE = "Ombrel — Recording lost";
inline constexpr const char* STALLED_TEXT =
    "The microphone stopped sending sound, so this recording was dropped. Check the microphone and dictate again.";
inline constexpr const char* STREAM_ERROR_TEXT =
    "The microphone's sound stream failed, so this recording was dropped. Dictate again; if it keeps failing, check "
    "the microphone.";

struct Options {
    // The recorder it watches; required.
    std::shared_ptr<recorder::Recorder> recorder;
    std::function<void(const std::string& name, bool sound_on)> play_sound;
    bool sound_on = true;
    std::function<void()> on_lock_reset;
    std::function<bool()> is_locked_fn;
    // A hotkey release is waiting out its double-tap gap; defaults to app::is_release_pending.
    std::function<bool()> is_release_pending_fn;
    // Clears the lock flag and runs a dictation; called on a fresh thread with the lock state.
    std::function<void(bool is_locked)> on_timeout;
    // A reset threw the recording away; `message` says why, for the user. May be empty.
    std::function<void(const std::string& message)> on_lost_recording;
    std::set<std::uint32_t> hotkey_codes;
    // The desktop's key state; null where the platform cannot tell.
    std::shared_ptr<platform::KeyState> key_state;
    // Whether a key is physically down; defaults to _is_vk_pressed on key_state.
    std::function<bool(std::uint32_t vk)> is_vk_pressed;
    // After a lost key-up: forget the listener's held keys; defaults to hotkey::forget_released_keys.
    std::function<void(const std::function<bool(std::uint32_t)>&)> forget_released_keys;
    // Runs a task on a new detached thread; defaults to std::thread(...).detach().
    std::function<void(std::function<void()>)> spawn;
    Clock* clock = nullptr;
};

// Starts the watchdog thread (never stopped) and logs that it started.
void start_watchdog(std::shared_ptr<recorder::Recorder> recorder, std::shared_ptr<platform::KeyState> key_state,
                    std::function<void(const std::string&, bool)> play_sound, bool sound_on,
                    std::function<void()> on_lock_reset, std::function<bool()> is_locked_fn,
                    std::function<void(bool)> on_timeout, std::set<std::uint32_t> hotkey_codes,
                    std::function<void(const std::string&)> on_lost_recording = {});
void start_watchdog(Options options);

// One pass of the loop, without the sleep (tests drive it directly).
void run_pass(const Options& options);

// The key with this virtual-key code is down now as `key_state` tells it; false where the
// platform cannot tell (`key_state` null).
bool _is_vk_pressed(platform::KeyState* key_state, std::uint32_t vk);

}  // namespace ombrel::watchdog
