// Real recognition through a real Whisper model (faster-whisper-base, put in place by
// tools/reference/fetch_real_whisper.sh): espeak-ng speech of a known sentence, and recorded
// human speech with the speech filter on, held to faster-whisper's word error on the same clips
// (tests/fixtures/vad/word_error.json, made by tools/reference/vad_word_error.py --record).
// Skips when the model is absent. Labelled slow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engines/whisper_fixtures.h"
#include "ombrel/engines/whisper/audio.h"
#include "ombrel/engines/whisper/silero.h"
#include "ombrel/engines/whisper/whisper.h"

namespace ombrel::whisper {
namespace {

// The scoring script's words(): lower case, "mr." spelt out, hyphens split, only letters and
// apostrophes kept.
std::vector<std::string> words(const std::string& text) {
    std::string s;
    for (char c : text) {
        s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (std::size_t at = s.find("mr."); at != std::string::npos; at = s.find("mr.", at)) {
        s.replace(at, 3, "mister");
    }
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if ((c >= 'a' && c <= 'z') || c == '\'') {
            cur += c;
        } else if (!cur.empty()) {
            out.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) {
        out.push_back(cur);
    }
    return out;
}

std::size_t word_errors(const std::string& reference, const std::string& hypothesis) {
    const auto r = words(reference);
    const auto h = words(hypothesis);
    std::vector<std::vector<std::size_t>> d(r.size() + 1, std::vector<std::size_t>(h.size() + 1));
    for (std::size_t i = 0; i <= r.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= h.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= r.size(); ++i) {
        for (std::size_t j = 1; j <= h.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
        }
    }
    return d[r.size()][h.size()];
}

double word_error_rate(const std::string& reference, const std::string& hypothesis) {
    return static_cast<double>(word_errors(reference, hypothesis)) / static_cast<double>(words(reference).size());
}

std::string real_model_dir() {
    const char* env = std::getenv("OMBREL_WHISPER_REAL_MODEL");
    return env != nullptr ? env : OMBREL_SOURCE_DIR "/tools/reference/models/faster-whisper-base";
}

std::string joined_text(const Transcription& result) {
    std::string text;
    for (const auto& s : result.segments) {
        text += s.text;
    }
    return text;
}

TEST(WhisperReal, RecognisesSpokenEnglish) {
    const std::string dir = real_model_dir();
    if (!std::filesystem::exists(dir + "/model.bin")) {
        GTEST_SKIP() << "no real model in " << dir << " (tools/reference/fetch_real_whisper.sh)";
    }
    const std::string sentence = "My name is John and I live in a small house near the river.";
    char tmpl[] = "/tmp/ombrel-espeak-XXXXXX";
    const std::string tmp = ::mkdtemp(tmpl);
    const std::string wav = tmp + "/speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -w " + wav + " '" + sentence + "'").c_str()), 0);
    const auto audio = decode_audio(testing::read_bytes(wav));
    std::filesystem::remove_all(tmp);
    for (const ComputeType compute : {ComputeType::Int8, ComputeType::Float32}) {
        const auto model = Model::load(dir, ModelOptions{compute, 2});
        TranscribeOptions options;
        options.vad_filter = true;  // as the application runs it; language detected
        options.vad.min_silence_duration_ms = 500;
        options.vad_model = SileroVad::load(OMBREL_SOURCE_DIR "/resources/vad/silero_vad_v6.bin");
        const auto result = transcribe(*model, audio, options);
        const std::string text = joined_text(result);
        EXPECT_EQ(result.language, "en");
        EXPECT_LT(word_error_rate(sentence, text), 0.10) << text;
    }
}

const nlohmann::json& word_error_golden() {
    static const nlohmann::json g =
        nlohmann::json::parse(testing::read_bytes(testing::whisper_fixtures() + "/../vad/word_error.json"));
    return g;
}

std::vector<std::int16_t> read_pcm(const std::string& name) {
    const auto audio = decode_audio(testing::read_bytes(testing::whisper_fixtures() + "/../vad/" + name + ".wav"));
    std::vector<std::int16_t> pcm(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) {
        pcm[i] = static_cast<std::int16_t>(std::lround(audio[i] * 32768.0f));
    }
    return pcm;
}

// The scoring script's clips, sample for sample: readings joined by silence, and the soft
// version at -20 dB over a uniform hiss from its 32-bit generator, rounded half to even.
std::vector<std::int16_t> clip_pcm(const nlohmann::json& clip) {
    const auto& g = word_error_golden();
    std::vector<std::int16_t> pcm;
    for (const auto& part : clip["parts"]) {
        if (!pcm.empty()) {
            pcm.resize(pcm.size() + g["gap_samples"].get<std::size_t>(), 0);
        }
        const auto reading = read_pcm(part.get<std::string>());
        pcm.insert(pcm.end(), reading.begin(), reading.end());
    }
    if (clip["soft"].get<bool>()) {
        std::uint32_t x = g["hiss_seed"].get<std::uint32_t>();
        for (auto& v : pcm) {
            x = 1664525u * x + 1013904223u;
            const auto hiss = static_cast<int>((x >> 16) % 209) - 104;
            const double soft = std::nearbyint(static_cast<double>(v) * 0.1 + hiss);
            v = static_cast<std::int16_t>(std::clamp(soft, -32768.0, 32767.0));
        }
    }
    return pcm;
}

std::int64_t checksum(const std::vector<std::int16_t>& pcm) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        sum += static_cast<std::int64_t>(pcm[i]) * static_cast<std::int64_t>(i % 251 + 1);
    }
    return sum;
}

// With the speech filter on as the application runs it, recognition of recorded speech makes
// no more word errors than faster-whisper with its Silero filter: over all clips, and on each
// clip at most one more (a single word may fall either way near a cut).
TEST(WhisperReal, RecordedSpeechNoWorseThanFasterWhisper) {
    const std::string dir = real_model_dir();
    if (!std::filesystem::exists(dir + "/model.bin")) {
        GTEST_SKIP() << "no real model in " << dir << " (tools/reference/fetch_real_whisper.sh)";
    }
    ASSERT_GE(word_error_golden()["clips"].size(), 13u);
    const auto vad = SileroVad::load(OMBREL_SOURCE_DIR "/resources/vad/silero_vad_v6.bin");
    for (const auto& [compute, name] :
         {std::pair{ComputeType::Int8, "int8"}, std::pair{ComputeType::Float32, "float32"}}) {
        const auto model = Model::load(dir, ModelOptions{compute, 2});
        std::size_t ours_total = 0;
        std::size_t theirs_total = 0;
        for (const auto& clip : word_error_golden()["clips"]) {
            const auto pcm = clip_pcm(clip);
            ASSERT_EQ(pcm.size(), clip["samples"].get<std::size_t>()) << clip["name"];
            ASSERT_EQ(checksum(pcm), clip["checksum"].get<std::int64_t>()) << clip["name"];
            std::vector<float> audio(pcm.size());
            for (std::size_t i = 0; i < pcm.size(); ++i) {
                audio[i] = static_cast<float>(pcm[i]) / 32768.0f;
            }
            TranscribeOptions options;
            options.language = "en";
            options.vad_filter = true;
            options.vad.min_silence_duration_ms = 500;
            options.vad_model = vad;
            const std::string text = joined_text(transcribe(*model, audio, options));
            const std::size_t ours = word_errors(clip["text"].get<std::string>(), text);
            const auto theirs = clip["faster_whisper"][name]["errors"].get<std::size_t>();
            EXPECT_LE(ours, theirs + 1) << name << " " << clip["name"] << ": " << text;
            ours_total += ours;
            theirs_total += theirs;
        }
        EXPECT_LE(ours_total, theirs_total) << name;
    }
}

}  // namespace
}  // namespace ombrel::whisper
