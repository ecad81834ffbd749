// The Silero speech filter against what faster-whisper computes with onnxruntime on recorded
// human speech (tests/fixtures/vad, made by tools/reference/make_vad_fixtures.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engines/whisper_fixtures.h"
#include "ombrel/engines/plugin/engines.h"
#include "ombrel/engines/whisper/audio.h"
#include "ombrel/engines/whisper/silero.h"
#include "ombrel/engines/whisper/vad.h"
#include "ombrel/engines/whisper/whisper.h"

namespace ombrel::whisper {
namespace {

std::string vad_fixtures() {
    return testing::whisper_fixtures() + "/../vad";
}

std::string weights_path() {
    return std::string(OMBREL_SOURCE_DIR) + "/resources/vad/silero_vad_v6.bin";
}

// The JSON is parsed on the first call and then shared by all tests through a const reference. On
// a const object, operator[] with an absent key is undefined rather than an insertion, so each key
// used here must exist in golden.json.
const nlohmann::json& golden() {
    static const nlohmann::json g = nlohmann::json::parse(testing::read_bytes(vad_fixtures() + "/golden.json"));
    return g;
}

std::vector<float> clip(const std::string& name) {
    return decode_audio(testing::read_bytes(vad_fixtures() + "/" + name));
}

// The two recordings of the fixtures: one reading, and two readings 1.5 s of silence apart.
std::vector<float> recording(const std::string& which) {
    // Any name other than "two" gives the first reading alone.
    std::vector<float> audio = clip("librivox_0870.wav");
    if (which == "two") {
        // The gap is appended as zeros, and its length comes from the golden file because every
        // chunk position in the second reading shifts with it.
        audio.resize(audio.size() + golden()["gap_samples"].get<std::size_t>(), 0.0f);
        const auto b = clip("librivox_0880.wav");
        audio.insert(audio.end(), b.begin(), b.end());
    }
    return audio;
}

// Each golden chunk is an array holding start and then end.
std::vector<SpeechChunk> expected_chunks(const std::string& which) {
    std::vector<SpeechChunk> out;
    for (const auto& c : golden()[which]["chunks"]) {
        out.push_back({c[0].get<long long>(), c[1].get<long long>()});
    }
    return out;
}

// Only the minimum silence is set. The other options keep their defaults, so a changed default can
// move the chunks these tests compare.
VadOptions app_options() {
    VadOptions o;
    o.min_silence_duration_ms = 500;
    return o;
}

// Boundaries must be equal exactly and in the same order; there is no tolerance.
bool same_chunks(const std::vector<SpeechChunk>& a, const std::vector<SpeechChunk>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].start != b[i].start || a[i].end != b[i].end) {
            return false;
        }
    }
    return true;
}

// The parameter serves both as the name given to recording() and as the key of the expected values
// in golden().
class SileroOnRecording : public ::testing::TestWithParam<const char*> {};

TEST_P(SileroOnRecording, ProbabilitiesMatchOnnxruntime) {
    const auto vad = SileroVad::load(weights_path());
    const std::string which = GetParam();
    const auto audio = recording(which);
    // A difference in decoding or in the gap stops the test here, before it could show up as wrong
    // probabilities.
    ASSERT_EQ(audio.size(), golden()[which]["samples"].get<std::size_t>());
    const auto probs = vad->speech_probs(audio);
    const auto& want = golden()[which]["probs"];
    // This has to be fatal, because the loop below indexes `want` by the size of `probs`.
    ASSERT_EQ(probs.size(), want.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < probs.size(); ++i) {
        // Keeps the largest single difference, so one bad window fails the test however well the
        // others agree.
        worst = std::max(worst, std::abs(static_cast<double>(probs[i]) - want[i].get<double>()));
    }
    EXPECT_LT(worst, 1e-5) << which;  // measured: 5.4e-7
}

TEST_P(SileroOnRecording, SegmentsMatchFasterWhisper) {
    const auto vad = SileroVad::load(weights_path());
    const std::string which = GetParam();
    const auto got = get_speech_timestamps(recording(which), app_options(), vad.get());
    EXPECT_TRUE(same_chunks(got, expected_chunks(which))) << which;
}

INSTANTIATE_TEST_SUITE_P(Clips, SileroOnRecording, ::testing::Values("one", "two"));

// The filter the private-mode engines run is the installed network, and it keeps the speech
// faster-whisper's filter keeps (the energy detector alone cut the second reading short).
TEST(SpeechFilter, AppPathKeepsWhatFasterWhisperKeeps) {
    const auto vad = engines::installed_speech_filter();
    // Fatal, so that a null filter is never passed on to the segmentation below.
    ASSERT_NE(vad, nullptr);
    const auto got = get_speech_timestamps(recording("two"), app_options(), vad.get());
    EXPECT_TRUE(same_chunks(got, expected_chunks("two")));
}

TEST(SpeechFilter, SilenceHasNoSpeech) {
    const auto vad = SileroVad::load(weights_path());
    // The expected count is a whole division plus one, so empty audio still gives one probability
    // and an exact multiple gives one extra. With a window of 512 samples, 511 gives 1, 512 gives
    // 2 and 16000 gives 32.
    for (std::size_t n : {std::size_t{0}, std::size_t{511}, std::size_t{512}, std::size_t{16000}}) {
        const std::vector<float> silence(n, 0.0f);
        const auto probs = vad->speech_probs(silence);
        EXPECT_EQ(probs.size(), n / VAD_WINDOW + 1);
        EXPECT_TRUE(get_speech_timestamps(silence, app_options(), vad.get()).empty()) << n;
    }
}

// Damaged weight files are refused with a message, never read past their end.
TEST(SpeechFilter, RefusesDamagedWeights) {
    const std::string good = testing::read_bytes(weights_path());
    const std::size_t first_name = 8 + 4 + 2;  // magic, count, name length
    // Skips a four-byte name, one more byte and two four-byte fields: 14 + 4 + 1 + 8 = 27. These
    // offsets fit only while the first tensor in the weights file has this layout.
    const std::size_t first_values = first_name + 4 + 1 + 2 * 4;
    struct Case {
        const char* name;
        std::function<std::string(std::string)> damage;
    };
    // Every function takes its string by value, so each case damages a fresh copy of the good
    // bytes. The replacements keep the file length, so a size check alone can't catch them. The
    // last one passes an explicit length because its leading zero bytes would end a C string.
    const std::vector<Case> cases{
        {"empty", [](std::string) { return std::string(); }},
        {"wrong magic", [](std::string s) { return s.replace(0, 1, "X"); }},
        {"truncated", [](std::string s) { return s.substr(0, s.size() - 3); }},
        {"trailing byte", [](std::string s) { return s + '\0'; }},
        {"wrong count", [](std::string s) { return s.replace(8, 1, "\x0f"); }},
        {"renamed tensor", [=](std::string s) { return s.replace(first_name, 1, "x"); }},
        {"wrong shape", [=](std::string s) { return s.replace(first_name + 4 + 1, 1, "\x07"); }},
        {"not finite", [=](std::string s) { return s.replace(first_values, 4, std::string("\x00\x00\xc0\x7f", 4)); }},
    };
    const std::string path = ::testing::TempDir() + "/vad_damaged.bin";
    for (const auto& c : cases) {
        {
            // The inner scope closes the stream, which flushes the bytes before load() reads the
            // same path.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            const std::string bytes = c.damage(good);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        EXPECT_THROW(SileroVad::load(path), ModelError) << c.name;
    }
    // With the file gone, the same path tests that a missing file raises the same error type as a
    // damaged one.
    std::remove(path.c_str());
    EXPECT_THROW(SileroVad::load(path), ModelError) << "missing";
}

}  // namespace
}  // namespace ombrel::whisper
