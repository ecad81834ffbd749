#include "ombrel/capture/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "ombrel/fake/clock.h"
#include "testing/log_capture.h"

namespace ombrel {
namespace {

using fake::FakeClock;
using testing::LogCapture;

constexpr std::uint32_t RALT = 0xA5;
constexpr std::uint32_t RCTRL = 0xA3;

// A recorder, a tone player and a thread starter that only record what they were asked. Tasks
// handed to `spawn` wait in a queue until the test runs them, so the moment a dictation thread
// stops the recorder is the test's choice.
struct Rig {
    Rig(std::set<std::uint32_t> hotkeys, std::set<std::uint32_t> locks) {
        app::reset_lock_state();
        app::DispatchHooks hooks;
        hooks.stop_and_transcribe = [this](Config&) {
            std::lock_guard lock(mutex);
            ++dictations;
            recording = false;  // the pipeline's stop
        };
        hooks.alert_no_mic = [this] {
            std::lock_guard lock(mutex);
            ++alerts;
        };
        hooks.start_recording = [this](int rate) {
            std::lock_guard lock(mutex);
            rates.push_back(rate);
            if (recording || !mic_works) {
                return false;
            }
            recording = true;
            return true;
        };
        hooks.is_recording = [this] {
            std::lock_guard lock(mutex);
            return recording;
        };
        hooks.play = [this](const std::string& name, bool on) {
            std::lock_guard lock(mutex);
            sounds.push_back(on ? name : name + "(muted)");
        };
        hooks.spawn = [this](std::function<void()> task) {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        };
        hooks.clock = &clock;
        d = app::_make_dispatch(config, std::move(hotkeys), std::move(locks), hooks);
    }
    ~Rig() { app::reset_lock_state(); }

    // Runs every queued thread task (dictations, alerts) to its end.
    void run_threads() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex);
                if (tasks.empty()) {
                    return;
                }
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }
    int dictation_count() {
        run_threads();
        std::lock_guard lock(mutex);
        return dictations;
    }
    bool is_recording() {
        std::lock_guard lock(mutex);
        return recording;
    }
    void set_recording(bool on) {
        std::lock_guard lock(mutex);
        recording = on;
    }
    std::vector<std::string> sound_list() {
        std::lock_guard lock(mutex);
        return sounds;
    }

    Config config{config::DEFAULTS()};
    FakeClock clock;
    app::DispatchCallbacks d;
    std::mutex mutex;
    bool recording = false;
    bool mic_works = true;
    int dictations = 0;
    int alerts = 0;
    std::vector<int> rates;
    std::vector<std::string> sounds;
    std::deque<std::function<void()>> tasks;
};

struct DefaultRig : Rig {
    DefaultRig() : Rig({RALT, RCTRL}, {RALT, RCTRL}) {}
};

TEST(Dispatch, PushToTalkStartsAtThePressAndTranscribesAfterTheGap) {
    DefaultRig r;
    LogCapture logs;
    ::testing::internal::CaptureStdout();
    r.d.on_press(RALT);
    EXPECT_TRUE(r.is_recording());
    EXPECT_EQ(r.rates, std::vector<int>{16000});
    r.d.on_release(RALT);
    r.clock.advance(0.39);
    EXPECT_EQ(r.dictation_count(), 0);
    EXPECT_TRUE(r.is_recording());
    r.clock.advance(0.02);
    EXPECT_EQ(r.dictation_count(), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\r\x1b[K  Recording..."), std::string::npos);
    EXPECT_EQ(r.sound_list(), std::vector<std::string>{"start"});
    EXPECT_TRUE(logs.has(log::Level::Info, "Delayed release fired — starting transcription"));
    EXPECT_FALSE(app::is_recording_locked());
}

TEST(Dispatch, DoubleTapLocksTheRunningRecordingUntilAnyKey) {
    DefaultRig r;
    LogCapture logs;
    ::testing::internal::CaptureStdout();
    r.d.on_press(RALT);
    r.clock.advance(3.0);  // however long the first press was held
    r.d.on_release(RALT);
    r.clock.advance(0.3);
    r.d.on_press(RALT);
    EXPECT_TRUE(app::is_recording_locked());
    EXPECT_EQ(r.rates.size(), 1u) << "the first recording goes on";
    EXPECT_EQ(r.sound_list(), (std::vector<std::string>{"start", "lock"}));
    EXPECT_TRUE(logs.has(log::Level::Info, "Lock recording STARTED (double-tap)"));
    r.d.on_release(RALT);  // ignored while locked
    r.clock.advance(10.0);
    EXPECT_EQ(r.dictation_count(), 0);
    EXPECT_TRUE(r.is_recording());
    EXPECT_TRUE(r.d.break_lock());
    EXPECT_TRUE(logs.has(log::Level::Info, "Lock recording STOPPED (any-key break)"));
    EXPECT_EQ(r.dictation_count(), 1);
    EXPECT_FALSE(app::is_recording_locked());
    EXPECT_FALSE(r.d.break_lock()) << "a second key-down finds lock mode off";
    EXPECT_EQ(r.dictation_count(), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\r\x1b[K  Recording (locked)..."), std::string::npos);
}

TEST(Dispatch, AHotkeyPressEndsALockedRecording) {
    DefaultRig r;
    LogCapture logs;
    r.d.on_press(RALT);
    r.d.on_release(RALT);
    r.d.on_press(RCTRL);  // either lock-capable hotkey locks
    ASSERT_TRUE(app::is_recording_locked());
    r.d.on_release(RCTRL);
    r.d.on_press(RALT);
    EXPECT_TRUE(logs.has(log::Level::Info, "Lock recording STOPPED (hotkey press)"));
    EXPECT_FALSE(app::is_recording_locked());
    EXPECT_EQ(r.dictation_count(), 1);
    EXPECT_FALSE(r.is_recording());
    // Its release arms the gap; the dictation it starts finds nothing (the pipeline says "too short").
    r.d.on_release(RALT);
    r.clock.advance(0.5);
    EXPECT_EQ(r.dictation_count(), 2);
}

TEST(Dispatch, WithoutLockKeysEveryReleaseTranscribesAtOnce) {
    Rig r({RALT}, {});
    r.d.on_press(RALT);
    r.d.on_release(RALT);
    EXPECT_EQ(r.dictation_count(), 1);
    r.d.on_press(RALT);  // a quick second press is a new recording
    EXPECT_EQ(r.rates.size(), 2u);
    EXPECT_FALSE(app::is_recording_locked());
    EXPECT_EQ(r.clock.timers_started(), 0u);
}

TEST(Dispatch, SwitchedHotkeysTakeOverFromTheNextPress) {
    Rig r({RALT}, {RALT});
    r.d.set_codes({RCTRL}, {});
    r.d.on_press(RALT);
    r.d.on_release(RALT);
    EXPECT_TRUE(r.rates.empty());
    r.d.on_press(RCTRL);
    r.d.on_release(RCTRL);  // no longer lock-capable: transcribes at once
    EXPECT_EQ(r.rates.size(), 1u);
    EXPECT_EQ(r.dictation_count(), 1);
    EXPECT_EQ(r.clock.timers_started(), 0u);
}

TEST(Dispatch, HotkeysSwitchWhileKeysArePressed) {
    // Settings switches on the UI thread while the listener's thread delivers presses.
    Rig r({RALT, RCTRL}, {RALT});
    constexpr int PRESSES = 400;
    std::thread switcher([&] {
        for (int i = 0; i < PRESSES; ++i) {
            r.d.set_codes(i % 2 == 0 ? std::set<std::uint32_t>{RALT, RCTRL} : std::set<std::uint32_t>{RCTRL},
                          i % 2 == 0 ? std::set<std::uint32_t>{RALT} : std::set<std::uint32_t>{});
        }
    });
    for (int i = 0; i < PRESSES; ++i) {
        r.d.on_press(RCTRL);
        r.d.on_release(RCTRL);
        r.run_threads();
    }
    switcher.join();
    // Right Ctrl is a hotkey without a lock in every set: every press dictated at its release.
    EXPECT_EQ(r.rates.size(), std::size_t(PRESSES));
    EXPECT_EQ(r.dictation_count(), PRESSES);
    EXPECT_EQ(r.clock.timers_started(), 0u);
}

TEST(Dispatch, KeysThatAreNotHotkeysAreIgnored) {
    DefaultRig r;
    r.d.on_press(0x41);
    r.d.on_release(0x41);
    EXPECT_TRUE(r.rates.empty());
    EXPECT_EQ(r.clock.timers_started(), 0u);
}

TEST(Dispatch, AnUnavailableMicrophoneIsReportedAtEveryPress) {
    DefaultRig r;
    r.mic_works = false;
    ::testing::internal::CaptureStdout();
    r.d.on_press(RALT);
    r.d.on_release(RALT);
    r.clock.advance(0.5);
    r.d.on_press(RALT);
    const std::string out = ::testing::internal::GetCapturedStdout();
    r.run_threads();
    EXPECT_EQ(r.alerts, 2);
    EXPECT_EQ(r.sound_list(), (std::vector<std::string>{"error", "error"}));
    EXPECT_NE(out.find("\r\x1b[K  (mic unavailable)\n"), std::string::npos);
}

TEST(Dispatch, ASecondHotkeyWhileRecordingDoesNothingAndEachReleaseArmsItsOwnTimer) {
    DefaultRig r;
    r.d.on_press(RALT);
    r.d.on_press(RCTRL);  // the recorder is busy: no sound, no alert
    EXPECT_EQ(r.sound_list(), std::vector<std::string>{"start"});
    r.d.on_release(RALT);
    r.d.on_release(RCTRL);  // replaces the first timer in the slot; the first still fires
    r.clock.advance(0.5);
    EXPECT_EQ(r.dictation_count(), 2);
    EXPECT_EQ(r.alerts, 0);
}

TEST(Dispatch, SoundsFollowTheSoundSetting) {
    DefaultRig r;
    r.config.set("sound_on", false);
    r.config.set("sample_rate", 22050);
    r.d.on_press(RALT);
    EXPECT_EQ(r.sound_list(), std::vector<std::string>{"start(muted)"});
    EXPECT_EQ(r.rates, std::vector<int>{22050});
}

// ---- the second press and the delayed release, in both orders ----

TEST(DispatchRace, APressThatWinsLocksAndTheLateTimerDoesNothing) {
    DefaultRig r;
    r.d.on_press(RALT);
    r.d.on_release(RALT);
    r.clock.advance(0.399);
    r.d.on_press(RALT);
    // The timer's action had already begun when the cancel came: it runs anyway.
    r.clock.run_timer_anyway(0);
    EXPECT_EQ(r.dictation_count(), 0);
    EXPECT_TRUE(app::is_recording_locked());
    EXPECT_TRUE(r.is_recording());
}

TEST(DispatchRace, ATimerThatWinsTranscribesAndTheLatePressNeverLocks) {
    DefaultRig r;
    r.d.on_press(RALT);
    r.d.on_release(RALT);
    r.clock.run_timer_anyway(0);  // fires; its dictation thread has not stopped the recorder yet
    r.d.on_press(RALT);           // within the gap as the user saw it
    EXPECT_FALSE(app::is_recording_locked());
    EXPECT_EQ(r.dictation_count(), 1);
    EXPECT_FALSE(r.is_recording());
    EXPECT_EQ(r.sound_list(), std::vector<std::string>{"start"}) << "no lock sound";
}

TEST(DispatchRace, APressAfterTheRecordingWasStoppedInTheGapStartsANewOne) {
    // The watchdog stopped the recording during the gap (a missed release), or a hotkey press
    // ended a lock just before: a second press must not lock a recording that no longer runs.
    DefaultRig r;
    r.d.on_press(RALT);
    r.d.on_release(RALT);
    r.set_recording(false);
    r.clock.advance(0.2);
    r.d.on_press(RALT);
    EXPECT_FALSE(app::is_recording_locked());
    EXPECT_TRUE(r.is_recording());
    EXPECT_EQ(r.rates.size(), 2u);
    r.clock.advance(1.0);  // the old timer was cancelled: it must not stop the new recording
    EXPECT_EQ(r.dictation_count(), 0);
    EXPECT_TRUE(r.is_recording());
}

// Locks a recording by double-tap, then stops it behind the dispatcher's back.
void lock_then_lose_the_recording(Rig& r) {
    r.d.on_press(RALT);
    r.d.on_release(RALT);
    r.d.on_press(RALT);
    ASSERT_TRUE(app::is_recording_locked());
    r.set_recording(false);
}

TEST(DispatchRace, ALockLeftWithNothingRecordingCountsAsClear) {
    DefaultRig r;
    lock_then_lose_the_recording(r);
    EXPECT_FALSE(r.d.break_lock()) << "nothing to end";
    EXPECT_FALSE(app::is_recording_locked());
    EXPECT_EQ(r.dictation_count(), 0);

    lock_then_lose_the_recording(r);
    r.d.on_press(RALT);  // a fresh press records instead of ending a lock that holds nothing
    EXPECT_TRUE(r.is_recording());
    EXPECT_FALSE(app::is_recording_locked());
    EXPECT_EQ(r.dictation_count(), 0);
}

TEST(DispatchRace, ConcurrentPressAndTimerNeverBothWin) {
    for (int round = 0; round < 300; ++round) {
        DefaultRig r;
        r.d.on_press(RALT);
        r.d.on_release(RALT);
        std::atomic<bool> go{false};
        std::thread timer([&] {
            while (!go) {
            }
            r.clock.run_timer_anyway(0);
        });
        std::thread press([&] {
            while (!go) {
            }
            r.d.on_press(RALT);
        });
        go = true;
        timer.join();
        press.join();
        const bool locked = app::is_recording_locked();
        const int dictations = r.dictation_count();
        ASSERT_NE(locked, dictations == 1) << "round " << round << ": exactly one of lock and dictation";
        ASSERT_LE(dictations, 1);
        if (locked) {
            ASSERT_TRUE(r.is_recording());
        }
    }
}

TEST(Dispatch, WatchdogResetClearsTheLockButLeavesAPendingRelease) {
    DefaultRig r;
    r.d.on_press(RALT);
    r.d.on_release(RALT);
    r.d.on_press(RALT);
    ASSERT_TRUE(app::is_recording_locked());
    app::reset_lock_state();
    EXPECT_FALSE(app::is_recording_locked());
    r.d.on_press(RCTRL);
    r.d.on_release(RCTRL);
    EXPECT_EQ(r.clock.timers_pending(), 1u);
}

TEST(Dispatch, NeedsThePipelineAndTheRecorder) {
    Config config;
    app::DispatchHooks complete;
    complete.stop_and_transcribe = [](Config&) {};
    complete.start_recording = [](int) { return true; };
    complete.is_recording = [] { return false; };
    EXPECT_NO_THROW(app::_make_dispatch(config, {RALT}, {RALT}, complete));
    for (auto drop : {+[](app::DispatchHooks& h) { h.stop_and_transcribe = nullptr; },
                      +[](app::DispatchHooks& h) { h.start_recording = nullptr; },
                      +[](app::DispatchHooks& h) { h.is_recording = nullptr; }}) {
        app::DispatchHooks hooks = complete;
        drop(hooks);
        EXPECT_THROW(app::_make_dispatch(config, {RALT}, {RALT}, hooks), std::invalid_argument);
    }
}

}  // namespace
}  // namespace ombrel
