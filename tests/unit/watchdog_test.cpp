/*
 * Drives single watchdog passes over a real recorder whose audio library and clock are fakes, and
 * checks which callbacks a pass fires and in what order. A test starts a recording, feeds blocks
 * while advancing the clock, sets the held keys or the lock flag, then calls pass(), which runs
 * the watchdog once and hands back the texts its callbacks queued. Recorder and watchdog share one
 * clock, so a five-minute limit is reached without waiting. The dispatcher test swaps in its own
 * lock and timeout callbacks, so that both sides act on one recording.
 */
#include "ombrel/capture/watchdog.h"

#include <gtest/gtest.h>

#include <mutex>

#include "ombrel/capture/dispatch.h"
#include "ombrel/capture/recorder.h"
#include "ombrel/fake/audio.h"
#include "ombrel/fake/clock.h"
#include "ombrel/fake/fake.h"
#include "testing/log_capture.h"

namespace ombrel {
namespace {

using fake::FakeAudio;
using fake::FakeClock;
using testing::LogCapture;

// The real recorder on a scripted audio library, and a watchdog whose callbacks only record.
class Watchdog : public ::testing::Test {
  protected:
    void SetUp() override {
        options.recorder = rec;
        options.play_sound = [this](const std::string& name, bool on) {
            std::lock_guard lock(mutex);
            calls.push_back("sound " + name + (on ? "" : " (muted)"));
        };
        options.sound_on = true;
        options.on_lock_reset = [this] {
            std::lock_guard lock(mutex);
            calls.push_back("lock reset");
        };
        // Reads the flag when called, so a test can change it after SetUp without rebuilding the
        // options.
        options.is_locked_fn = [this] { return locked; };
        options.on_timeout = [this](bool was_locked) {
            std::lock_guard lock(mutex);
            calls.push_back(was_locked ? "timeout locked" : "timeout ptt");
        };
        options.on_lost_recording = [this](const std::string& message) {
            std::lock_guard lock(mutex);
            calls.push_back("lost: " + message);
        };
        // Either code counts as the hotkey being held; a pass sees a missed release only when
        // neither is down.
        options.hotkey_codes = {0xA5, 0xA3};
        options.is_vk_pressed = [this](std::uint32_t vk) { return down.count(vk) != 0; };
        options.forget_released_keys = [this](const std::function<bool(std::uint32_t)>& is_down) {
            std::lock_guard lock(mutex);
            calls.push_back(is_down(0xA5) ? "forget (alt down)" : "forget");
        };
        // Runs the task inline, so its calls are already queued when pass() collects them.
        options.spawn = [](std::function<void()> task) { task(); };
        options.clock = &clock;
    }
    // Ends a recording the test left running before the fixture's members are destroyed.
    void TearDown() override { rec->force_reset(); }
    // Keeps the stream alive (a block now) and moves time on.
    void record_for(double seconds) {
        // Delivers a block before each step of at most one second, so the stream never looks
        // stalled on the way. For 59.5 s that is 60 blocks, the last step being 0.5 s; the block
        // after the loop makes the audio fresh at the moment of the pass.
        for (double t = 0; t < seconds; t += 1.0) {
            audio->last_stream().deliver(std::vector<float>(1024, 0.0f));
            clock.advance(std::min(1.0, seconds - t));
        }
        audio->last_stream().deliver(std::vector<float>(1024, 0.0f));
    }
    // The mutex is taken only after run_pass returns, because the callbacks lock it themselves and
    // it is not recursive. The exchange empties the list, so each pass reports its own calls and
    // not those of an earlier one.
    std::vector<std::string> pass() {
        ::testing::internal::CaptureStdout();
        watchdog::run_pass(options);
        console_out = ::testing::internal::GetCapturedStdout();
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    // The recorder's initializer uses audio and clock, so both have to be declared before it.
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    FakeClock clock;
    std::shared_ptr<recorder::Recorder> rec = std::make_shared<recorder::Recorder>(audio, clock);
    watchdog::Options options;
    std::mutex mutex;
    std::vector<std::string> calls;
    // Starts with the hotkey held, otherwise a recording older than a second would be taken for a
    // missed release.
    std::set<std::uint32_t> down{0xA5};
    bool locked = false;
    std::string console_out;
};

TEST_F(Watchdog, IdleRecorderIsLeftAlone) {
    // No key down must not count as a missed release when nothing is recording.
    down.clear();
    EXPECT_TRUE(pass().empty());
}

TEST_F(Watchdog, AStalledStreamIsResetAndTheDevicesRefreshed) {
    LogCapture logs;
    ASSERT_TRUE(rec->start_recording(16000));
    audio->last_stream().deliver(std::vector<float>(1024, 0.0f));
    // The key is still held and 5.5 s is far below the time limit, so the missing audio alone can
    // cause the reset.
    clock.advance(5.5);
    EXPECT_EQ(pass(),
              (std::vector<std::string>{"lock reset", "sound error", std::string("lost: ") + watchdog::STALLED_TEXT}));
    EXPECT_FALSE(rec->is_recording());
    EXPECT_EQ(audio->refresh_count(), 1);
    EXPECT_TRUE(logs.has(log::Level::Warning, "Recording reset (audio stalled)"));
    EXPECT_NE(console_out.find("\r\x1b[K  (audio stalled, reset)\n"), std::string::npos);
    EXPECT_TRUE(pass().empty()) << "the next pass finds nothing running";
}

TEST_F(Watchdog, AnOverflowResetsTheRecordingEvenWhileAudioArrives) {
    LogCapture logs;
    ASSERT_TRUE(rec->start_recording(16000));
    // Only this first block carries the overflow status. The blocks from record_for are normal, so
    // the pass can react only if the error is remembered.
    audio->last_stream().deliver(std::vector<float>(1024, 0.0f), 0x2);
    record_for(2.0);
    // The sound callback is still called when sounds are off; it receives false and decides
    // itself.
    options.sound_on = false;
    EXPECT_EQ(pass(), (std::vector<std::string>{"lock reset", "sound error (muted)",
                                                std::string("lost: ") + watchdog::STREAM_ERROR_TEXT}));
    EXPECT_TRUE(logs.has(log::Level::Warning, "Recording reset (stream error)"));
    EXPECT_NE(console_out.find("\r\x1b[K  (audio stream error, reset)\n"), std::string::npos);
    EXPECT_EQ(audio->refresh_count(), 1);
}

TEST_F(Watchdog, ALostKeyUpStopsAndTranscribesWithoutASound) {
    LogCapture logs;
    ASSERT_TRUE(rec->start_recording(16000));
    record_for(0.9);
    down.clear();
    EXPECT_TRUE(pass().empty()) << "a recording younger than a second is never a missed release";
    // Brings the recording to 1.1 s with no key down, just past the one-second grace.
    record_for(0.2);
    EXPECT_EQ(pass(), (std::vector<std::string>{"lock reset", "forget", "timeout ptt"}));
    EXPECT_TRUE(
        logs.has(log::Level::Warning,
                 "Recording active but no hotkey physically pressed — missed release, stopping and transcribing"));
}

TEST_F(Watchdog, TimeLimitsDependOnLockMode) {
    struct Case {
        bool locked;
        double seconds;
        std::vector<std::string> expected;
        const char* console;
    };
    // The pairs bracket the limits: push-to-talk ends between 59.5 and 61 s, a locked recording
    // between 299 and 301 s.
    const Case cases[] = {
        {false, 59.5, {}, ""},
        {false,
         61.0,
         {"lock reset", "sound error", "timeout ptt"},
         "\r\x1b[K  (recording timed out [PTT] — transcribing)\n"},
        {true, 299.0, {}, ""},
        {true,
         301.0,
         {"lock reset", "sound error", "timeout locked"},
         "\r\x1b[K  (recording timed out [locked] — transcribing)\n"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        locked = c.locked;
        // A locked recording runs with no key held, while push-to-talk needs one down here, or the
        // pass would report a missed release before the time limit.
        down = c.locked ? std::set<std::uint32_t>{} : std::set<std::uint32_t>{0xA5};
        ASSERT_TRUE(rec->start_recording(16000));
        record_for(c.seconds);
        EXPECT_EQ(pass(), c.expected) << c.seconds << " s";
        if (*c.console != '\0') {
            EXPECT_NE(console_out.find(c.console), std::string::npos);
        } else {
            EXPECT_EQ(console_out.find("\r\x1b[K"), std::string::npos);
        }
        if (!c.expected.empty()) {
            EXPECT_TRUE(logs.has(log::Level::Warning, fmt::format("Recording timeout after {:.0f}s ({}) — transcribing",
                                                                  c.seconds, c.locked ? "locked" : "PTT")));
        }
        // Cases below the limit leave the recording running, so it is dropped to let the next one
        // start from zero.
        rec->force_reset();
    }
}

// The dispatcher and the watchdog on the same recorder and clock: a pass that lands in the gap after
// a release sees no key down, which is what the gap is. It must leave the recording alone so that a
// second press still locks it and, without one, the delayed release ends it once, on time.
TEST_F(Watchdog, APassInsideTheDoubleTapGapLeavesTheRecordingToTheRelease) {
    Config config;
    int dictations = 0;
    app::DispatchHooks hooks;
    hooks.stop_and_transcribe = [&](Config&) {
        ++dictations;
        rec->stop_recording(16000, 0.0);
    };
    hooks.start_recording = [this](int rate) { return rec->start_recording(rate); };
    hooks.is_recording = [this] { return rec->is_recording(); };
    hooks.play = [](const std::string&, bool) {};
    hooks.spawn = [](std::function<void()> task) { task(); };
    hooks.clock = &clock;
    // The lock state lives outside the fixture, so it is cleared here and again at the end to keep
    // it from leaking between tests.
    app::reset_lock_state();
    app::DispatchCallbacks d = app::_make_dispatch(config, {0xA5}, {0xA5}, hooks);
    options.is_locked_fn = app::is_recording_locked;
    // Both ways of ending a recording raise the same counter, so a recording ended by dispatcher
    // and watchdog alike would show as 2.
    options.on_timeout = [&](bool) {
        ++dictations;
        rec->stop_recording(16000, 0.0);
    };
    for (bool second_press : {true, false}) {
        SCOPED_TRACE(second_press ? "double-tap" : "single press");
        LogCapture logs;
        down = {0xA5};
        d.on_press(0xA5);
        ASSERT_TRUE(rec->is_recording());
        // Takes the recording past the one-second grace, so that only the gap can keep the pass
        // from seeing a missed release.
        record_for(1.5);
        down.clear();
        d.on_release(0xA5);
        record_for(0.1);
        EXPECT_TRUE(pass().empty());
        EXPECT_TRUE(rec->is_recording());
        EXPECT_FALSE(logs.has(log::Level::Warning,
                              "Recording active but no hotkey physically pressed — missed release, stopping and "
                              "transcribing"));
        if (second_press) {
            d.on_press(0xA5);
            d.on_release(0xA5);
            EXPECT_TRUE(app::is_recording_locked());
            record_for(2.0);
            EXPECT_TRUE(pass().empty()) << "a locked recording has no key down either";
            EXPECT_EQ(dictations, 0);
            EXPECT_TRUE(d.break_lock());
        } else {
            // With the 0.1 s above, this is 0.35 s after the release and the recording still runs;
            // the next 0.1 s makes 0.45 s, by which time the delayed release has ended it.
            clock.advance(0.25);
            EXPECT_EQ(dictations, 0) << "the gap is kept";
            clock.advance(0.1);
        }
        EXPECT_EQ(dictations, 1);
        EXPECT_FALSE(rec->is_recording());
        EXPECT_TRUE(pass().empty());
        dictations = 0;
    }
    app::reset_lock_state();
}

TEST_F(Watchdog, NeedsTheRecorder) {
    options.recorder = nullptr;
    EXPECT_THROW(watchdog::run_pass(options), std::invalid_argument);
}

TEST_F(Watchdog, KeyStateComesFromThePlatform) {
    EXPECT_FALSE(watchdog::_is_vk_pressed(nullptr, 0xA5)) << "no key-state service";
    auto keys = std::make_shared<fake::FakeKeyState>();
    keys->set_down(0xA3, true);
    // With no callback set, the pass has to ask key_state instead.
    options.is_vk_pressed = nullptr;
    options.key_state = keys;
    ASSERT_TRUE(rec->start_recording(16000));
    record_for(2.0);
    EXPECT_TRUE(pass().empty()) << "Right Ctrl is down";
    keys->set_down(0xA3, false);
    EXPECT_EQ(pass(), (std::vector<std::string>{"lock reset", "forget", "timeout ptt"}));
}

}  // namespace
}  // namespace ombrel
