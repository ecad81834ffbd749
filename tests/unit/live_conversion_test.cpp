// The recorder's conversion while it records: the WAV and the Ogg/Opus file of a stop are the
// audio the whole-recording conversion gives, and no conversion thread outlives its recording.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ombrel/base/sndfile_memory.h"
#include "ombrel/base/wav.h"
#include "ombrel/capture/live_conversion.h"
#include "ombrel/capture/recorder.h"
#include "ombrel/dictation/audio_compression.h"
#include "ombrel/fake/audio.h"
#include "ombrel/fake/clock.h"
#include "testing/recorder_fixture.h"

namespace ombrel {
namespace {

constexpr double PI = 3.14159265358979323846;

// A voice-like signal at `rate`: a gliding pitch with falling harmonics and syllable bursts,
// over a little noise, so that the filter and the codec have real work.
std::vector<float> voice(int rate, std::size_t frames) {
    std::vector<float> x(frames);
    double phase = 0.0;
    unsigned seed = 7;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        phase += 2.0 * PI * (140.0 + 50.0 * std::sin(2.0 * PI * 1.1 * t)) / rate;
        double v = 0.0;
        for (int h = 1; h * 190.0 < 0.45 * rate; ++h) {
            v += std::sin(h * phase) / h;
        }
        seed = seed * 1103515245u + 12345u;
        const double noise = (static_cast<double>((seed >> 16) % 2001) - 1000.0) / 1000.0;
        x[i] = static_cast<float>(0.25 * (0.5 - 0.5 * std::cos(2.0 * PI * 3.0 * t)) * v + 0.01 * noise);
    }
    return x;
}

std::vector<std::int16_t> pcm_of(const std::vector<std::uint8_t>& w) {
    std::vector<std::int16_t> s((w.size() - wav::HEADER_BYTES) / 2);
    std::memcpy(s.data(), w.data() + wav::HEADER_BYTES, s.size() * 2);
    return s;
}

// What a decoder makes of an Ogg/Opus file.
std::vector<float> decode(const std::string& ogg) {
    sndfile_memory::MemoryFile file(ogg);
    SF_INFO info{};
    auto reader = file.open(SFM_READ, &info);
    EXPECT_TRUE(reader) << sf_strerror(nullptr);
    if (!reader) {
        return {};
    }
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 16000);
    std::vector<float> out(static_cast<std::size_t>(info.frames));
    out.resize(static_cast<std::size_t>(sf_readf_float(reader.get(), out.data(), info.frames)));
    return out;
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// A joined thread may still be listed for a moment while the kernel reaps it.
bool thread_count_returns_to(std::size_t expected) {
    for (int i = 0; i < 200; ++i) {
        if (thread_count() == expected) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return thread_count() == expected;
}

// The count once threads that earlier tests joined are gone from the list: the same for 50 ms.
std::size_t settled_thread_count() {
    std::size_t n = thread_count();
    for (int stable = 0, i = 0; stable < 10 && i < 400; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::size_t now = thread_count();
        stable = now == n ? stable + 1 : 0;
        n = now;
    }
    return n;
}

class LiveConversionTest : public testing::RecorderFixture {
  protected:
    // Delivers x in the device's 1024-frame blocks, the last one short.
    void deliver(const std::vector<float>& x) {
        auto& stream = audio->last_stream();
        for (std::size_t at = 0; at < x.size(); at += recorder::FRAMES_PER_BLOCK) {
            const auto end = std::min(x.size(), at + recorder::FRAMES_PER_BLOCK);
            stream.deliver(std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(at),
                                              x.begin() + static_cast<std::ptrdiff_t>(end)));
        }
    }
};

TEST_F(LiveConversionTest, AStopGivesTheAudioOfTheWholeRecordingConvertedAtOnce) {
    for (int native : {48000, 44100, 32000, 16000}) {
        SCOPED_TRACE(native);
        audio->native_rate = native;
        const auto captured = voice(native, static_cast<std::size_t>(native) * 2 + 333);
        ASSERT_TRUE(rec->start_recording(16000));
        deliver(captured);
        clock.advance(2.5);
        auto result = rec->stop_recording(16000, 0.4);
        ASSERT_TRUE(result.wav.has_value());

        const auto pcm = pcm_of(*result.wav);
        EXPECT_EQ(pcm, recorder::to_pcm16(recorder::resample(captured, native, 16000)));

        ASSERT_TRUE(result.ogg_opus.has_value());
        const auto live = decode(*result.ogg_opus);
        const auto whole =
            decode(audio_compression::wav_bytes_to_ogg_opus(std::string(result.wav->begin(), result.wav->end())));
        EXPECT_EQ(live.size(), pcm.size());
        EXPECT_TRUE(live == whole) << "the file made while recording decodes to other samples";
    }
}

// The stop's rate decides: a recording started for another rate is converted at the stop instead.
TEST_F(LiveConversionTest, AStopAtAnotherRateConvertsTheBlocksThemselves) {
    audio->native_rate = 48000;
    const auto captured = voice(48000, 48000);
    ASSERT_TRUE(rec->start_recording(16000));
    deliver(captured);
    clock.advance(1.0);
    auto result = rec->stop_recording(24000, 0.4);
    ASSERT_TRUE(result.wav.has_value());
    EXPECT_EQ(pcm_of(*result.wav), recorder::to_pcm16(recorder::resample(captured, 48000, 24000)));
    EXPECT_FALSE(result.ogg_opus.has_value());
}

TEST_F(LiveConversionTest, NoConversionThreadOutlivesItsRecording) {
    struct Ending {
        const char* name;
        std::size_t blocks;
        double seconds;
        bool (*end)(recorder::Recorder&);
    };
    const Ending endings[] = {
        {"a tap shorter than min_duration", 3, 0.1,
         [](recorder::Recorder& r) { return !r.stop_recording(16000, 0.4).wav; }},
        {"a device that delivered nothing", 0, 1.0,
         [](recorder::Recorder& r) { return !r.stop_recording(16000, 0.4).wav; }},
        {"a reset", 20, 1.0, [](recorder::Recorder& r) { return r.force_reset(); }},
        {"a normal stop", 40, 1.0,
         [](recorder::Recorder& r) { return r.stop_recording(16000, 0.4).ogg_opus.has_value(); }},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.name);
        const std::size_t before = settled_thread_count();
        ASSERT_TRUE(rec->start_recording(16000));
        EXPECT_EQ(thread_count(), before + 1);
        deliver(voice(48000, e.blocks * recorder::FRAMES_PER_BLOCK));
        clock.advance(e.seconds);
        EXPECT_TRUE(e.end(*rec));
        EXPECT_TRUE(thread_count_returns_to(before)) << thread_count() << " threads, " << before << " before";
    }

    const std::size_t before = settled_thread_count();
    audio->open_failures = 2;
    EXPECT_FALSE(rec->start_recording(16000));
    EXPECT_TRUE(thread_count_returns_to(before)) << "a microphone that cannot be opened";
}

// Fed directly, the conversion keeps up with blocks that come faster than it converts them.
TEST(LiveConversion, BlocksQueuedFasterThanConvertedAreAllConverted) {
    const auto captured = voice(44100, 44100 * 3);
    recorder::LiveConversion live(44100, 16000);
    for (std::size_t at = 0; at < captured.size(); at += 512) {
        live.push(captured.data() + at, std::min<std::size_t>(512, captured.size() - at));
    }
    auto result = live.finish();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->pcm, recorder::to_pcm16(recorder::resample(captured, 44100, 16000)));
    EXPECT_FALSE(live.finish().has_value()) << "a second finish has nothing to give";
}

}  // namespace
}  // namespace ombrel
