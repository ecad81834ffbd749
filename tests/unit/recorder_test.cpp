/*
 * Checks the recording path from the sample arithmetic up to the threaded recorder. The first
 * tests feed WAV encoding, resampling and 16-bit conversion with computed signals and compare
 * levels, lengths and exact values. The recorder tests run against a fake microphone and a
 * hand-moved clock: start_recording opens a stream, the test pushes blocks into it with deliver,
 * advances the clock, and stop_recording returns a duration and, where there is something to keep,
 * a WAV. Blocks therefore have to be delivered between start and stop, and durations come from
 * clock.advance rather than from the number of samples.
 */
#include "ombrel/capture/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "ombrel/base/wav.h"
#include "ombrel/fake/audio.h"
#include "ombrel/fake/clock.h"
#include "testing/log_capture.h"
#include "testing/recorder_fixture.h"

namespace ombrel {
namespace {

using fake::FakeAudio;
using fake::FakeClock;
using testing::LogCapture;

// Little-endian read; the caller must make sure that at + 3 is inside the buffer. The top byte is
// widened to unsigned before the shift because a byte of 0x80 or more, promoted to int, would be
// shifted into the sign bit.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Expects at least a full header, since the unsigned subtraction would wrap on a shorter buffer.
// The bytes are copied as they lie, so the values match the file's little-endian samples on a
// little-endian host.
std::vector<std::int16_t> pcm_of(const std::vector<std::uint8_t>& w) {
    std::vector<std::int16_t> s((w.size() - wav::HEADER_BYTES) / 2);
    std::memcpy(s.data(), w.data() + wav::HEADER_BYTES, s.size() * 2);
    return s;
}

TEST(Wav, HeaderIsTheCanonical44BytesOfMono16BitPcm) {
    auto w = wav::encode_pcm16_mono({1, -2, 32767}, 16000);
    ASSERT_EQ(w.size(), 44u + 6u);
    EXPECT_EQ(std::string(w.begin(), w.begin() + 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes, the tag and the size field itself: 50 - 8 = 42.
    EXPECT_EQ(u32_at(w, 4), 36u + 6u);
    EXPECT_EQ(std::string(w.begin() + 8, w.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(w, 16), 16u);
    EXPECT_EQ(u16_at(w, 20), 1);  // PCM
    EXPECT_EQ(u16_at(w, 22), 1);  // mono
    EXPECT_EQ(u32_at(w, 24), 16000u);
    // Bytes per second: 16000 frames of one channel at 2 bytes each. The next field, 2, is the
    // size of one such frame.
    EXPECT_EQ(u32_at(w, 28), 32000u);
    EXPECT_EQ(u16_at(w, 32), 2);
    EXPECT_EQ(u16_at(w, 34), 16);
    EXPECT_EQ(std::string(w.begin() + 36, w.begin() + 40), "data");
    EXPECT_EQ(u32_at(w, 40), 6u);
    EXPECT_EQ(pcm_of(w), (std::vector<std::int16_t>{1, -2, 32767}));
}

constexpr double PI = 3.14159265358979323846;

// The phase is computed from the index and starts at zero, so tones made at two rates describe the
// same wave at the same instants and can be compared sample by sample. A fractional length is cut
// off.
std::vector<float> tone(double hz, int rate, double seconds, double amplitude) {
    std::vector<float> x(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * PI * hz * static_cast<double>(i) / rate));
    }
    return x;
}

// Linear fades over `frames` at both ends: an abrupt start or end is a click whose wide band is
// meant to pass the filter, and it would hide what aliasing measures.
std::vector<float> faded(std::vector<float> x, std::size_t frames) {
    // The two ends are scaled in one pass, and the outermost sample on each side gets weight 0. In
    // a signal shorter than twice `frames` the fades overlap and multiply.
    for (std::size_t i = 0; i < frames && i < x.size(); ++i) {
        const auto w = static_cast<float>(i) / static_cast<float>(frames);
        x[i] *= w;
        x[x.size() - 1 - i] *= w;
    }
    return x;
}

// Root mean square of x[from, size - from): the filter's start and end transients left out.
double rms_inside(const std::vector<float>& x, std::size_t from) {
    double sum = 0.0;
    // Adding `from` on the left avoids an unsigned subtraction that would wrap for short input.
    // The divisor below still needs x.size() > 2 * from; one second at 16 kHz with from = 800
    // leaves 14400 samples.
    for (std::size_t i = from; i + from < x.size(); ++i) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    return std::sqrt(sum / static_cast<double>(x.size() - 2 * from));
}

// For amplitude ratios, hence the factor 20: -60 dB is a residue of 1/1000. A ratio of 0 gives
// minus infinity, which passes an upper limit.
double db(double ratio) {
    return 20.0 * std::log10(ratio);
}

// Tones at the usual device rates: what lies above 8 kHz must vanish (a 12 kHz tone would fold to
// 4 kHz), what lies in the speech band must come through at its level and on time.
TEST(Resample, RemovesWhatWouldFoldAndKeepsTheSpeechBandInPlace) {
    for (int from : {44100, 48000}) {
        SCOPED_TRACE(from);
        const auto high = recorder::resample(faded(tone(12000.0, from, 1.0, 0.5), from / 4), from, 16000);
        // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, so at most about
        // 0.00035 may remain. Skipping 800 output samples drops 50 ms at each end.
        EXPECT_LE(db(rms_inside(high, 800) / (0.5 / std::sqrt(2.0))), -60.0);

        const auto out = recorder::resample(tone(1000.0, from, 1.0, 0.5), from, 16000);
        const auto ideal = tone(1000.0, 16000, 1.0, 0.5);
        ASSERT_EQ(out.size(), ideal.size());
        std::vector<float> error(out.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Subtracting the waves catches more than comparing their levels would: a delay of a
            // single output sample turns a 1 kHz tone by 22.5 degrees and leaves a residue near -8
            // dB, far above the limit.
            error[i] = out[i] - ideal[i];
        }
        EXPECT_LE(db(rms_inside(error, 800) / rms_inside(ideal, 800)), -60.0) << "level, phase or delay changed";
    }
}

// A voice-like signal (a gliding pitch with falling harmonics up to 7 kHz, in syllable-long bursts)
// taken up to the device rate and back down comes back with no more than a -50 dB residue.
TEST(Resample, SpeechRoundTripsUnchanged) {
    const int rate = 16000;
    std::vector<float> voice(static_cast<std::size_t>(rate * 1.5));
    double phase = 0.0;
    for (std::size_t i = 0; i < voice.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f0 = 120.0 + 60.0 * std::sin(2.0 * PI * 1.3 * t);
        // The pitch glides between 60 and 180 Hz, so the phase is summed step by step; multiplying
        // the current f0 by t would give a different instantaneous frequency.
        phase += 2.0 * PI * f0 / rate;
        // Four bursts a second, each rising from and returning to zero. The 1.5 s signal holds six
        // whole bursts, so it starts and ends silent, without clicks.
        const double envelope = 0.5 - 0.5 * std::cos(2.0 * PI * 4.0 * t);
        double v = 0.0;
        // The limit uses the highest pitch, 180 Hz: the last harmonic is 38, at most 6840 Hz,
        // which stays below the 8 kHz that a 16 kHz signal can hold.
        for (int h = 1; h * 180.0 < 7000.0; ++h) {
            v += std::sin(h * phase) / h;
        }
        voice[i] = static_cast<float>(0.2 * envelope * v);
    }
    for (int device : {44100, 48000}) {
        SCOPED_TRACE(device);
        const auto back = recorder::resample(recorder::resample(voice, rate, device), device, rate);
        ASSERT_EQ(back.size(), voice.size());
        std::vector<float> error(voice.size());
        for (std::size_t i = 0; i < voice.size(); ++i) {
            error[i] = back[i] - voice[i];
        }
        EXPECT_LE(db(rms_inside(error, 800) / rms_inside(voice, 800)), -50.0);
    }
}

// One length check: n samples at rate `from` must become `expected` samples at rate `to`, which is
// n * to / from rounded to the nearest integer, ties going to the even one.
struct LengthCase {
    std::size_t n;
    int from;
    int to;
    std::size_t expected;
};

TEST(Resample, OutputLengthRoundsHalvesToEven) {
    // The ties tell the rounding modes apart: rounding halves up would turn 2.5 into 3, and
    // cutting off would turn 1.5 into 1. The 1024-sample block comes to 371.52 and so gives 372.
    const LengthCase cases[] = {
        {3, 2, 1, 2},          // 1.5 -> 2
        {5, 2, 1, 2},          // 2.5 -> 2
        {7, 2, 1, 4},          // 3.5 -> 4
        {1, 44100, 16000, 0},  // 0.36 -> 0
        {2, 44100, 16000, 1},  // 0.73 -> 1
        {1024, 44100, 16000, 372},
        {44100, 44100, 16000, 16000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recorder::resample(std::vector<float>(c.n, 0.1f), c.from, c.to).size(), c.expected)
            << c.n << " samples " << c.from << " -> " << c.to;
    }
}

TEST(Resample, NothingInNothingOut) {
    EXPECT_TRUE(recorder::resample({}, 48000, 16000).empty());
    // A source rate of zero has no meaningful length ratio and must yield an empty result.
    EXPECT_TRUE(recorder::resample({0.5f}, 0, 16000).empty());
}

TEST(ToPcm16, CutsTowardZeroAndLimitsInsteadOfWrapping) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The scale is 32767 on both sides, so -1.0 becomes -32767 and -32768 is not produced even by
    // -2.0 or -inf. Truncation shows in 0.5, which is 16383.5 and becomes 16383, and in 0.99999,
    // which is 32766.67 and becomes 32766. NaN has no order to clamp by and must come out as
    // silence.
    auto out = recorder::to_pcm16({1.0f, -1.0f, 0.5f, -0.5f, 0.99999f, 1.5f, -2.0f, 40.0f, nan, inf, -inf, 0.0f});
    EXPECT_EQ(out, (std::vector<std::int16_t>{32767, -32767, 16383, -16383, 32766, 32767, -32767, 32767, 0, 32767,
                                              -32767, 0}));
}

TEST(StatusFlags, NamesEveryFlagThatIsSet) {
    EXPECT_EQ(recorder::describe_status_flags(0x2), "input overflow");
    // Names are joined in ascending bit order, which log messages built from this text depend on.
    EXPECT_EQ(recorder::describe_status_flags(0x1 | 0x2 | 0x10), "input underflow, input overflow, priming output");
}

TEST(RecorderWithoutInput, ABuildWithoutAMicrophoneRecordsNothing) {
    recorder::Recorder none(nullptr);
    EXPECT_FALSE(none.default_input_device().has_value());
    EXPECT_FALSE(none.start_recording(16000));
    EXPECT_FALSE(none.is_recording());
    // With a minimum length of 0.0 the missing WAV cannot be put down to a recording that was too
    // short.
    EXPECT_FALSE(none.stop_recording(16000, 0.0).wav.has_value());
}

// Each recorder keeps its own recording: one running on one microphone is invisible to another.
TEST(Recorders, TwoRecordersShareNoState) {
    auto first_mic = std::make_shared<FakeAudio>();
    auto second_mic = std::make_shared<FakeAudio>();
    FakeClock clock;
    recorder::Recorder first(first_mic, clock);
    recorder::Recorder second(second_mic, clock);
    ASSERT_TRUE(first.start_recording(16000));
    EXPECT_FALSE(second.is_recording());
    EXPECT_FALSE(second.force_reset());
    first_mic->last_stream().deliver(std::vector<float>(1024, 0.0f), 0x2);
    EXPECT_TRUE(first.has_stream_error());
    EXPECT_FALSE(second.has_stream_error());
    ASSERT_TRUE(second.start_recording(16000));
    EXPECT_EQ(first_mic->streams.size(), 1u);
    EXPECT_EQ(second_mic->streams.size(), 1u);
    // Both recorders read this one clock, so each has run for 1 s and passes the 0.4 s minimum.
    // What separates the results below is which of them received a block.
    clock.advance(1.0);
    EXPECT_FALSE(second.stop_recording(16000, 0.4).wav.has_value()) << "the first microphone's block is not its own";
    EXPECT_TRUE(first.is_recording());
    // A block of zeros flagged with an overflow still gives a WAV: neither silence nor a stream
    // error discards a recording.
    EXPECT_TRUE(first.stop_recording(16000, 0.4).wav.has_value());
}

TEST(Recorders, ARecorderDestroyedWhileRecordingClosesItsStream) {
    auto mic = std::make_shared<FakeAudio>();
    FakeClock clock;
    auto rec = std::make_unique<recorder::Recorder>(mic, clock);
    ASSERT_TRUE(rec->start_recording(16000));
    ASSERT_TRUE(mic->last_stream().is_open());
    rec.reset();
    // The test's own pointer keeps the fake microphone and its stream alive after the recorder is
    // gone, so the state can still be read.
    EXPECT_FALSE(mic->last_stream().is_open());
}

// Supplies `rec`, `audio` and `clock` to the TEST_F cases. GoogleTest refuses TEST and TEST_F
// under one suite name, so cases that build their own recorder belong in another suite.
class Recorder : public testing::RecorderFixture {};

TEST_F(Recorder, RecordsAtTheDeviceRateAndStopsWithA16kHzWav) {
    LogCapture logs;
    ASSERT_TRUE(rec->start_recording(16000));
    EXPECT_TRUE(rec->is_recording());
    EXPECT_EQ(audio->opened_rates, std::vector<int>{48000});
    EXPECT_EQ(audio->last_channels, 1);
    EXPECT_EQ(audio->last_frames, 1024);
    EXPECT_TRUE(logs.has(log::Level::Info, "Mic native rate 48000Hz — will resample to 16000Hz"));
    auto& stream = audio->last_stream();
    EXPECT_TRUE(stream.is_open());
    std::vector<float> block(1024);
    for (int b = 0; b < 47; ++b) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            // One ramp from 0 to just below 1 runs across all 47 blocks (47 * 1024 = 48128), so a
            // lost, repeated or swapped block would shift the values checked later.
            block[i] = static_cast<float>(b * 1024 + i) / 48128.0f;
        }
        stream.deliver(block);
    }
    // An empty block must be accepted and add no samples.
    stream.deliver(std::vector<float>(0));
    clock.advance(1.25);
    auto result = rec->stop_recording(16000, 0.4);
    EXPECT_FALSE(rec->is_recording());
    EXPECT_FALSE(stream.is_open());
    // The samples last about 1.003 s at 48 kHz, so 1.25 can only have come from the clock.
    EXPECT_DOUBLE_EQ(result.duration, 1.25);
    ASSERT_TRUE(result.wav.has_value());
    EXPECT_EQ(u32_at(*result.wav, 24), 16000u);
    auto pcm = pcm_of(*result.wav);
    ASSERT_EQ(pcm.size(), 16043u);  // 48128 * 16000 / 48000 = 16042.67
    // The ramp, a slow signal, comes through the filter in time: sample i is input sample 3 i.
    for (std::size_t i : {2000u, 8000u, 14000u}) {
        // For i = 2000 the input index is 6000 and the expected value about 4085. Neighbouring
        // output samples differ by about 2, so the tolerance of 40 allows a shift of just under 20
        // samples.
        EXPECT_NEAR(pcm[i], 3.0 * static_cast<double>(i) / 48128.0 * 32767.0, 40.0) << i;
    }
    EXPECT_TRUE(logs.has(log::Level::Info, "Resampling 48128 samples from 48000Hz to 16000Hz"));
    // Blocks that arrive after the stop belong to no recording.
    stream.deliver(block);
    EXPECT_FALSE(rec->stop_recording(16000, 0.4).wav.has_value());
}

TEST_F(Recorder, AMicrophoneAlreadyAtTheTargetRateIsNotResampled) {
    audio->native_rate = 16000;
    LogCapture logs;
    ASSERT_TRUE(rec->start_recording(16000));
    audio->last_stream().deliver({0.25f, -0.25f, 1.0f});
    // Three samples last a fraction of a millisecond; the 0.4 s minimum is measured against the
    // clock, which is why this recording is kept.
    clock.advance(0.5);
    auto result = rec->stop_recording(16000, 0.4);
    ASSERT_TRUE(result.wav.has_value());
    EXPECT_EQ(pcm_of(*result.wav), (std::vector<std::int16_t>{8191, -8191, 32767}));
    EXPECT_FALSE(logs.has("Resampling"));
    EXPECT_FALSE(logs.has("Mic native rate"));
}

TEST_F(Recorder, ShortOrEmptyRecordingsGiveNoWavButTheirDuration) {
    ASSERT_TRUE(rec->start_recording(16000));
    audio->last_stream().deliver(std::vector<float>(1024, 0.1f));
    clock.advance(0.3);
    auto short_one = rec->stop_recording(16000, 0.4);
    EXPECT_FALSE(short_one.wav.has_value());
    EXPECT_NEAR(short_one.duration, 0.3, 1e-9);

    ASSERT_TRUE(rec->start_recording(16000));
    // Long enough this time, but no block arrived, so the second reason for a missing WAV is
    // tested apart from the first.
    clock.advance(2.0);
    auto silent_device = rec->stop_recording(16000, 0.4);
    EXPECT_FALSE(silent_device.wav.has_value());
    EXPECT_DOUBLE_EQ(silent_device.duration, 2.0);
}

TEST_F(Recorder, IdleStopAndResetChangeNothing) {
    auto r = rec->stop_recording(16000, 0.4);
    EXPECT_FALSE(r.wav.has_value());
    // A stop that finds no recording reports exactly 0; the race test at the end relies on this to
    // tell who ended the recording.
    EXPECT_EQ(r.duration, 0.0);
    EXPECT_FALSE(rec->force_reset());
    EXPECT_FALSE(rec->is_recording());
    EXPECT_TRUE(audio->opened_rates.empty());
}

TEST_F(Recorder, WaitingForARecordingBlocksUntilOneStarts) {
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        rec->wait_until_recording();
        returned = true;
    });
    // Gives the waiter time to return wrongly. A slow thread that has not yet reached the wait
    // also leaves the flag false, so scheduling delays do not fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned);  // idle: still waiting
    ASSERT_TRUE(rec->start_recording(16000));
    waiter.join();
    EXPECT_TRUE(returned);
    rec->wait_until_recording();  // one is running: returns at once
    rec->stop_recording(16000, 0.4);
}

TEST_F(Recorder, ASecondStartLeavesTheRunningRecordingAlone) {
    ASSERT_TRUE(rec->start_recording(16000));
    const double started = rec->get_record_start();
    audio->last_stream().deliver(std::vector<float>(2048, 0.5f));
    clock.advance(1.0);
    EXPECT_FALSE(rec->start_recording(16000));
    EXPECT_EQ(audio->streams.size(), 1u);
    EXPECT_EQ(rec->get_record_start(), started);
    // The rate passed to stop decides the output, not the 16000 given at the start. At 48000 it
    // equals the device rate, so the sample count must be exactly what was delivered before the
    // refused start.
    auto r = rec->stop_recording(48000, 0.4);
    ASSERT_TRUE(r.wav.has_value());
    EXPECT_EQ(pcm_of(*r.wav).size(), 2048u);
}

TEST_F(Recorder, StatusFlagsMarkTheStreamAsFailedAndANewStartClearsIt) {
    LogCapture logs;
    ASSERT_TRUE(rec->start_recording(16000));
    audio->last_stream().deliver(std::vector<float>(1024, 0.0f), 0x2);
    EXPECT_TRUE(rec->has_stream_error());
    EXPECT_TRUE(logs.has(log::Level::Warning, "Audio stream error: input overflow"));
    ASSERT_TRUE(rec->force_reset());
    EXPECT_TRUE(rec->has_stream_error());  // the last recording's flag stays readable
    ASSERT_TRUE(rec->start_recording(16000));
    EXPECT_FALSE(rec->has_stream_error());
}

TEST_F(Recorder, AStreamThatStopsDeliveringCountsAsStalledAfterFiveSeconds) {
    ASSERT_TRUE(rec->start_recording(16000));
    audio->last_stream().deliver(std::vector<float>(1024, 0.0f));
    // The limit is exclusive: exactly 5 s without a block is still fine, 5.01 s is not. A new
    // block clears the state at once, and an idle recorder does not count as stalled however long
    // it sits.
    clock.advance(5.0);
    EXPECT_FALSE(rec->is_stalled());
    clock.advance(0.01);
    EXPECT_TRUE(rec->is_stalled());
    audio->last_stream().deliver(std::vector<float>(1024, 0.0f));
    EXPECT_FALSE(rec->is_stalled());
    rec->force_reset();
    clock.advance(10.0);
    EXPECT_FALSE(rec->is_stalled());
}

TEST_F(Recorder, AFailedOpenRefreshesTheDevicesAndRetriesOnce) {
    LogCapture logs;
    // The first open fails and the retry after the refresh succeeds.
    audio->open_failures = 1;
    ASSERT_TRUE(rec->start_recording(16000));
    EXPECT_EQ(audio->refresh_count(), 1);
    EXPECT_TRUE(
        logs.has(log::Level::Warning, "Audio device error: Invalid device — refreshing device list and retrying"));
    EXPECT_TRUE(logs.has(log::Level::Info, "Audio device list refreshed"));
    // The recording has to end here, because a start during a running one returns false without
    // opening anything and the double failure below would not be reached.
    EXPECT_TRUE(rec->stop_recording(16000, 0.0).duration >= 0.0);

    audio->open_failures = 2;
    EXPECT_FALSE(rec->start_recording(16000));
    EXPECT_FALSE(rec->is_recording());
    // One more than before: a start that fails twice refreshes once, between its two attempts.
    EXPECT_EQ(audio->refresh_count(), 2);
    EXPECT_TRUE(logs.has(log::Level::Error, "Audio device unavailable after retry: Invalid device"));
}

TEST_F(Recorder, NoInputDeviceFallsBackToTheTargetRateAndFailsToOpen) {
    audio->native_rate = 0;
    // Makes both the first open and the retry fail; each attempt still appears in opened_rates.
    audio->open_failures = 2;
    EXPECT_FALSE(rec->default_input_device().has_value());
    EXPECT_FALSE(rec->start_recording(16000));
    EXPECT_EQ(audio->opened_rates, (std::vector<int>{16000, 16000}));
}

TEST_F(Recorder, RecordsFromTheChosenDeviceAtItsRateAndFromTheDefaultWhenItIsGone) {
    audio->devices = {{"usb-headset", 44100.0, "USB Headset"}, {"webcam", 32000.0, "Webcam"}};
    LogCapture logs;
    // Starts as true so that the check after the first start proves the flag is written on success
    // too, not just on fallback.
    bool fell_back = true;
    ASSERT_TRUE(rec->start_recording(16000, "webcam", &fell_back));
    EXPECT_FALSE(fell_back);
    rec->force_reset();
    ASSERT_TRUE(rec->start_recording(16000, "unplugged", &fell_back));
    EXPECT_TRUE(fell_back);  // the caller tells the user
    rec->force_reset();
    ASSERT_TRUE(rec->start_recording(16000, "", &fell_back));
    EXPECT_FALSE(fell_back);
    EXPECT_EQ(audio->opened_devices, (std::vector<std::string>{"webcam", "", ""}));
    EXPECT_EQ(audio->opened_rates, (std::vector<int>{32000, 48000, 48000}));
    EXPECT_TRUE(logs.has(log::Level::Info, "Mic native rate 32000Hz — will resample to 16000Hz"));
    EXPECT_TRUE(
        logs.has(log::Level::Warning, "Microphone \"unplugged\" not found — recording from the system default"));
}

TEST_F(Recorder, AStopWhileTheDeviceOpensClosesTheNewStream) {
    // The hook runs inside the open, on the thread that is still in start_recording. A
    // non-recursive lock held across the open and also needed by stop_recording would deadlock
    // here.
    audio->on_open = [this] { rec->stop_recording(16000, 0.4); };
    // The start still reports success, since the device did open; callers cannot take true to mean
    // that a recording is still running. The stream must be closed by then, or the microphone
    // would stay open with no recording to end it.
    EXPECT_TRUE(rec->start_recording(16000));
    EXPECT_FALSE(rec->is_recording());
    EXPECT_FALSE(audio->last_stream().is_open());
}

TEST_F(Recorder, LateBlocksOfAnEarlierStreamNeverReachTheNextRecording) {
    ASSERT_TRUE(rec->start_recording(48000));
    auto old_stream = audio->streams.back();
    rec->force_reset();
    ASSERT_TRUE(rec->start_recording(48000));
    // Carries both loud samples and an error flag, so a leak of either shows: the flag in
    // has_stream_error, the samples as a length of 2048 or a first value near 29490 instead of
    // 3276.
    old_stream->deliver(std::vector<float>(1024, 0.9f), 0x2);
    audio->last_stream().deliver(std::vector<float>(1024, 0.1f));
    EXPECT_FALSE(rec->has_stream_error());
    clock.advance(1.0);
    auto r = rec->stop_recording(48000, 0.4);
    ASSERT_TRUE(r.wav.has_value());
    auto pcm = pcm_of(*r.wav);
    ASSERT_EQ(pcm.size(), 1024u);
    EXPECT_EQ(pcm.front(), static_cast<std::int16_t>(0.1f * 32767.0));
}

TEST_F(Recorder, StopAndResetRacingEachOtherFindTheRecordingExactlyOnce) {
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(rec->start_recording(48000));
        auto stream = audio->streams.back();
        clock.advance(1.0);  // a stop that finds the recording reports a duration of 1 s
        std::atomic<bool> go{false};
        std::atomic<int> winners{0};
        std::thread feeder([&] {
            // All three threads spin until `go` is set, so that their calls overlap instead of
            // following the order of creation.
            while (!go) {
            }
            for (int i = 0; i < 5; ++i) {
                // Blocks keep arriving while the stream is being torn down. How many are kept is
                // left open; the point is that delivery may overlap both ways of ending a
                // recording.
                stream->deliver(std::vector<float>(64, 0.2f));
            }
        });
        std::thread stopper([&] {
            while (!go) {
            }
            winners += rec->stop_recording(48000, 0.0).duration > 0.0 ? 1 : 0;
        });
        std::thread resetter([&] {
            while (!go) {
            }
            winners += rec->force_reset() ? 1 : 0;
        });
        go = true;
        feeder.join();
        stopper.join();
        resetter.join();
        EXPECT_FALSE(rec->is_recording());
        EXPECT_FALSE(stream->is_open());
        // Zero would mean that the recording vanished unreported, two that both callers claimed
        // it. The recorder must also be idle again, or the next round's start would be refused.
        EXPECT_EQ(winners.load(), 1);
    }
}

}  // namespace
}  // namespace ombrel
