// Our Whisper engine against what ctranslate2 and faster-whisper computed on the same small
// random models (tests/fixtures/whisper, written by tools/reference/make_whisper_fixtures.py).
#include <gtest/gtest.h>

#include <cstring>

#include "engines/whisper_fixtures.h"
#include "ombrel/engines/common/reference.h"
#include "ombrel/engines/whisper/audio.h"
#include "ombrel/engines/whisper/whisper.h"

namespace ombrel::whisper {
namespace {

using testing::fixture_audio;
using testing::read_f32;
using testing::whisper_fixtures;
using testing::whisper_golden;

// Sets the process-wide kernel choice for one scope and puts the earlier one back, also when an
// ASSERT returns early, so later tests are not affected.
struct KernelMode {
    // saved_ is initialised before the body runs, so it holds the setting from before the change.
    explicit KernelMode(bool reference) : saved_(engines::reference_kernels()) {
        engines::set_reference_kernels(reference);
    }
    ~KernelMode() { engines::set_reference_kernels(saved_); }
    bool saved_;
};

TEST(WhisperFeatures, MatchFasterWhisperForEveryLength) {
    for (const auto& [key, info] : whisper_golden()["features"].items()) {
        SCOPED_TRACE(key);
        // The key carries both numbers: after a three-character prefix, the digits up to the first
        // underscore are the mel count, and those after "_n" the sample count. A tail of 80_n400
        // gives 80 and 400.
        const int n_mels = std::stoi(key.substr(3, key.find('_') - 3));
        const auto n = static_cast<std::size_t>(std::stoul(key.substr(key.find("_n") + 2)));
        const auto expected = read_f32(whisper_fixtures() + "/features_" + key + ".f32");
        int frames = 0;
        const auto got = log_mel_spectrogram(fixture_audio(n, 3), n_mels, &frames);
        ASSERT_EQ(frames, info["frames"].get<int>());
        std::vector<float> compared = got;
        // Some references keep only the first and last 50 frames of each mel row. The same 100
        // values per row are picked here in the same order, so 80 rows compare 8000 values.
        if (info["stored"] == "first50_last50") {
            compared.clear();
            for (int m = 0; m < n_mels; ++m) {
                for (int t = 0; t < 50; ++t) {
                    // Features lie row by row: all frames of mel 0, then all of mel 1.
                    compared.push_back(got[static_cast<std::size_t>(m) * frames + t]);
                }
                for (int t = frames - 50; t < frames; ++t) {
                    compared.push_back(got[static_cast<std::size_t>(m) * frames + t]);
                }
            }
        }
        ASSERT_EQ(compared.size(), expected.size());
        EXPECT_LT(testing::max_abs_error(compared, expected), 2e-5);
    }
}

struct Case {
    std::string model;
    std::string quant;  // the stored model folder
    bool reference;     // force the scalar kernels
};

// GoogleTest allows only letters, digits and underscores in a test name, so hyphens are replaced:
// tiny-multi with int8 becomes tiny_multi_int8_optimised.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string n = info.param.model + "_" + info.param.quant + (info.param.reference ? "_reference" : "_optimised");
    for (char& c : n) {
        if (c == '-') {
            c = '_';
        }
    }
    return n;
}

class WhisperParity : public ::testing::TestWithParam<Case> {
  protected:
    std::string folder() const { return whisper_fixtures() + "/" + GetParam().model + "-" + GetParam().quant; }
    const nlohmann::json& golden() const { return whisper_golden()["models"][GetParam().model][GetParam().quant]; }
    // Only int8 folders compute in int8; float16 ones fall to Float32, which widens their stored
    // weights.
    ComputeType compute() const { return GetParam().quant == "int8" ? ComputeType::Int8 : ComputeType::Float32; }
    bool int8() const { return GetParam().quant == "int8"; }

    // Builds the encoder's fixed-size input: the features of the golden audio at the start of each
    // mel row, zeros up to CHUNK_FRAMES.
    std::vector<float> window(const Model& model) const {
        int frames = 0;
        const auto audio = fixture_audio(golden()["audio_samples"].get<std::size_t>(), 7);
        const auto feats = log_mel_spectrogram(audio, model.dims().n_mels, &frames);
        const int M = model.dims().n_mels;
        std::vector<float> w(static_cast<std::size_t>(M) * CHUNK_FRAMES, 0.0f);
        for (int m = 0; m < M; ++m) {
            // The last feature frame is left out. The rest must fit in a row, so the audio may
            // give at most CHUNK_FRAMES + 1 frames.
            for (int t = 0; t < frames - 1; ++t) {
                // The two strides differ: source rows are frames long, target rows CHUNK_FRAMES.
                // One shared stride would shear the picture.
                w[static_cast<std::size_t>(m) * CHUNK_FRAMES + t] = feats[static_cast<std::size_t>(m) * frames + t];
            }
        }
        return w;
    }
};

TEST_P(WhisperParity, EncoderGenerationAndTranscription) {
    // Set before loading and kept to the end of the test, so that loading and all computing use
    // the same kernels.
    KernelMode mode(GetParam().reference);
    const auto model = Model::load(folder(), ModelOptions{compute(), 2});
    const auto enc = model->encode(window(*model), CHUNK_FRAMES);
    const auto expected_enc = read_f32(folder() + "/golden_encoder.f32");
    ASSERT_EQ(enc.size(), expected_enc.size());
    // An int8 run rounds its activations, so it is allowed a much wider error than a float run.
    EXPECT_LT(testing::relative_error(enc, expected_enc), int8() ? 2e-2 : 1e-4);

    for (const char* name : {"sot_task", "notimestamps", "history"}) {
        SCOPED_TRACE(name);
        const auto& g = golden()[name];
        GenerateOptions options;
        options.suppress_tokens = g["suppress_tokens"].get<std::vector<int>>();
        // The step-by-step comparison below reads r.logits, which has to be asked for.
        options.keep_logits = true;
        // The encoder halves the time axis, so its output has CHUNK_FRAMES / 2 positions.
        const auto r = generate(*model, enc, CHUNK_FRAMES / 2, g["prompt"].get<std::vector<int>>(), options);
        EXPECT_EQ(r.tokens, g["tokens"].get<std::vector<int>>());
        EXPECT_NEAR(r.score, g["score"].get<double>(), int8() ? 2e-2 : 1e-4);
        EXPECT_NEAR(r.no_speech_prob, g["no_speech_prob"].get<double>(), int8() ? 1e-4 : 1e-6);
        const auto logits = read_f32(folder() + "/golden_logits_" + std::string(name) + ".f32");
        const int vocab = model->dims().vocab;
        // Stops at the shorter of the two, so a generation that ended early is reported by the
        // token check above and not by reading past the end.
        for (int step = 0; step < g["logit_steps"].get<int>() && step < static_cast<int>(r.logits.size()); ++step) {
            std::vector<float> ours;
            std::vector<float> theirs;
            for (int v = 0; v < vocab; ++v) {
                const float t = logits[static_cast<std::size_t>(step) * vocab + v];
                const float o = r.logits[step][v];
                // Disabled entries are the lowest float on both sides.
                if (t < -1e30f || o < -1e30f) {
                    // A token disabled on one side only is a failure. Disabled pairs stay out of
                    // the lists, where their huge values would swamp the largest error.
                    EXPECT_EQ(t < -1e30f, o < -1e30f) << "step " << step << " token " << v;
                    continue;
                }
                ours.push_back(o);
                theirs.push_back(t);
            }
            // int8 is not reproducible bit for bit: one activation rounding the other way moves a
            // logit by ~1/127 of its share, and CTranslate2 itself differs by ~0.5 % between its
            // own back ends (MKL, oneDNN, generic kernels).
            EXPECT_LT(testing::max_abs_error(ours, theirs), int8() ? 0.15 : 2e-4) << "step " << step;
        }
    }

    for (const char* name : {"transcribe", "transcribe_notimestamps"}) {
        SCOPED_TRACE(name);
        const auto& g = golden()[name];
        TranscribeOptions options;
        options.language = "en";
        // Temperature 0 alone means greedy decoding with no fallback to random sampling, so the
        // result can be compared at all.
        options.temperatures = {0.0f};
        options.without_timestamps = std::string(name) == "transcribe_notimestamps";
        const auto audio = fixture_audio(golden()["audio_samples"].get<std::size_t>(), 7);
        const auto t = transcribe(*model, audio, options);
        EXPECT_EQ(t.language, g["language"].get<std::string>());
        // The counts must match before the loop indexes the golden segments by our index.
        ASSERT_EQ(t.segments.size(), g["segments"].size());
        for (std::size_t i = 0; i < t.segments.size(); ++i) {
            const auto& e = g["segments"][i];
            EXPECT_EQ(t.segments[i].tokens, e["tokens"].get<std::vector<int>>()) << i;
            EXPECT_EQ(t.segments[i].text, e["text"].get<std::string>()) << i;
            // Times and compression ratio follow from the chosen tokens and text, so both compute
            // types share one tight tolerance; avg_logprob carries the rounding of the logits and
            // gets a wider one for int8.
            EXPECT_NEAR(t.segments[i].start, e["start"].get<double>(), 1e-6) << i;
            EXPECT_NEAR(t.segments[i].end, e["end"].get<double>(), 1e-6) << i;
            EXPECT_NEAR(t.segments[i].compression_ratio, e["compression_ratio"].get<double>(), 1e-6) << i;
            EXPECT_NEAR(t.segments[i].avg_logprob, e["avg_logprob"].get<double>(), int8() ? 2e-2 : 1e-4) << i;
        }
    }

    EXPECT_EQ(model->tokenizer().non_speech_tokens(), golden()["non_speech_tokens"].get<std::vector<int>>());
    // Checked only for models whose golden data has this entry.
    if (golden().contains("detect_language")) {
        const auto langs = detect_language(*model, enc, CHUNK_FRAMES / 2);
        const auto& expected = golden()["detect_language"];
        // Our list may be longer than the golden one; the leading entries must agree in order.
        ASSERT_GE(langs.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Our codes are bare and the golden ones are token text: "en" is compared as "<|en|>".
            EXPECT_EQ("<|" + langs[i].first + "|>", expected[i][0].get<std::string>());
            EXPECT_NEAR(langs[i].second, expected[i][1].get<double>(), int8() ? 1e-3 : 1e-5);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WhisperParity,
                         // The scalar reference runs end to end on the smaller model only; whisper_kernels_test
                         // compares every optimised kernel with it on odd shapes.
                         ::testing::Values(Case{"tiny-multi", "float32", false}, Case{"tiny-multi", "int8", false},
                                           Case{"tiny-en", "float32", false}, Case{"tiny-en", "float32", true},
                                           // float16 weights computed in float32, as the published models run
                                           Case{"tiny-en", "float16", false}, Case{"tiny-en", "float16", true}),
                         case_name);

}  // namespace
}  // namespace ombrel::whisper
