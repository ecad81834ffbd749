/*
 * Pins the generated feedback tones down to sample counts and peak values, then checks how play
 * hands them to an output. The tone tests unpack the WAV bytes with samples_of and rate_of. The
 * play tests use a fake output and must wait for its calls, because play returns before the output
 * has been used.
 */
#include "ombrel/capture/audio_feedback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "ombrel/base/wav.h"
#include "ombrel/fake/fake.h"

namespace ombrel {
namespace {

std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& w) {
    // Takes what follows the fixed-size header as 16-bit samples. The buffer must be at least
    // HEADER_BYTES long, or the unsigned subtraction wraps.
    std::vector<std::int16_t> s((w.size() - wav::HEADER_BYTES) / 2);
    std::memcpy(s.data(), w.data() + wav::HEADER_BYTES, s.size() * 2);
    return s;
}

std::uint32_t rate_of(const std::vector<std::uint8_t>& w) {
    // The sample rate is stored low byte first at offset 24: 44100 is 68 + 172 * 256. The top byte
    // is widened to unsigned first so that its shift cannot reach the sign bit of an int.
    return w[24] | (w[25] << 8) | (w[26] << 16) | (static_cast<std::uint32_t>(w[27]) << 24);
}

TEST(Tones, StartToneHasTheDocumentedSamples) {
    const auto& start = audio_feedback::tones("start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(rate_of(start[0]), 44100u);
    auto s = samples_of(start[0]);
    // 5292 samples at 44100 Hz last 0.12 s.
    ASSERT_EQ(s.size(), 5292u);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1], 1226);
    EXPECT_EQ(s.back(), -1);
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), 7208);
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), -7208);
}

TEST(Tones, EveryNameHasItsTonesAndLengths) {
    struct Case {
        const char* name;
        std::vector<std::size_t> lengths;
    };
    const Case cases[] = {{"start", {5292}}, {"stop", {7938}}, {"lock", {3969, 3969}}, {"error", {9702}}};
    std::size_t total = 0;
    for (const auto& c : cases) {
        const auto& list = audio_feedback::tones(c.name);
        // Has to be an ASSERT, since the loop below indexes c.lengths by the position in list.
        ASSERT_EQ(list.size(), c.lengths.size()) << c.name;
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto s = samples_of(list[i]);
            EXPECT_EQ(s.size(), c.lengths[i]) << c.name;
            EXPECT_EQ(s.front(), 0) << c.name;
            EXPECT_LE(std::abs(s.back()), 40) << c.name << ": the fade ends just above zero";
            total += s.size();
        }
    }
    EXPECT_EQ(total, 30870u);
    // The second lock tone is higher: more zero crossings in the same length.
    auto crossings = [](const std::vector<std::int16_t>& s) {
        // Counts sign changes between neighbouring samples, with zero taken as positive. Equal
        // lengths make the two counts comparable as pitch.
        int n = 0;
        for (std::size_t i = 1; i < s.size(); ++i) {
            n += (s[i - 1] < 0) != (s[i] < 0) ? 1 : 0;
        }
        return n;
    };
    const auto& lock = audio_feedback::tones("lock");
    EXPECT_GT(crossings(samples_of(lock[1])), crossings(samples_of(lock[0])));
    EXPECT_TRUE(audio_feedback::tones("beep").empty());
}

TEST(Tones, LoudToneIsLimitedNotWrapped) {
    // A peak of 1.5 times full scale is about 49000, which would wrap to about -16000 in 16 bits.
    // Reaching both limits exactly shows that the value is clamped.
    auto s = samples_of(audio_feedback::_make_tone(1000, 10, 1.5));
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), 32767);
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), -32768);
}

TEST(Play, PlaysTheNamedTonesInOrderOnAThreadOfItsOwn) {
    auto out = std::make_shared<fake::FakeToneOutput>();
    EXPECT_TRUE(audio_feedback::play(out, "lock", true));
    ASSERT_TRUE(out->wait_for_calls(1));
    // Both lock tones arrive in a single call, in list order.
    EXPECT_EQ(out->calls()[0], audio_feedback::tones("lock"));
    // Set after the first call has been waited for, so it affects just the second one. play still
    // returns true, because it reports that playing was started, not how it ended.
    out->fail = true;  // a failing output is silence, not an error
    EXPECT_TRUE(audio_feedback::play(out, "error"));
    ASSERT_TRUE(out->wait_for_calls(2));
}

TEST(Play, SoundOffUnknownNamesAndNoOutputPlayNothing) {
    auto out = std::make_shared<fake::FakeToneOutput>();
    EXPECT_FALSE(audio_feedback::play(out, "start", false));
    EXPECT_FALSE(audio_feedback::play(out, "fanfare", true));
    EXPECT_FALSE(audio_feedback::play(nullptr, "start", true));
    EXPECT_TRUE(audio_feedback::play(out, "stop", true));  // the only call that reaches the output
    // The refused calls came first, so a stray one would show up in the count or as the wrong
    // tones.
    ASSERT_TRUE(out->wait_for_calls(1));
    EXPECT_EQ(out->calls().size(), 1u);
    EXPECT_EQ(out->calls()[0], audio_feedback::tones("stop"));
}

}  // namespace
}  // namespace ombrel
