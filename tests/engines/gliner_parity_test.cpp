// The GLiNER engine against golden outputs of the reference Python package on a tiny random
// model of the same architecture (tools/reference/make_gliner_fixtures.py), on both back ends.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "ombrel/base/atomic_file.h"
#include "ombrel/engines/gliner/decode.h"
#include "ombrel/engines/gliner/gliner.h"
#include "ombrel/engines/gliner/kernels.h"

namespace {

using namespace ombrel::gliner;
namespace fs = std::filesystem;

// The tiny fixture by default; OMBREL_GLINER_FULL_FIXTURE may name a folder written by
// tools/reference/make_bench_model.py to run the same checks at the real model's size.
fs::path fixtures() {
    // This variable wins over OMBREL_TEST_FIXTURES and its folder is used as it stands, while the
    // other path gets "/gliner" appended.
    if (const char* full = std::getenv("OMBREL_GLINER_FULL_FIXTURE")) {
        return full;
    }
    const char* env = std::getenv("OMBREL_TEST_FIXTURES");
    return fs::path(env != nullptr ? env : OMBREL_SOURCE_DIR "/tests/fixtures") / "gliner";
}

fs::path model_folder() {
    // The tiny fixture keeps its model in a subfolder beside the golden files; a folder without
    // one is taken to hold model and golden files together.
    return fs::is_directory(fixtures() / "tiny") ? fixtures() / "tiny" : fixtures();
}

// What the tests share: the expected words, ids and entities in `json`, the expected layer outputs
// in `tensors`, and the model under test.
struct Golden {
    nlohmann::json json;
    std::shared_ptr<const SafetensorsFile> tensors;
    std::shared_ptr<const Model> model;
};

const Golden& golden() {
    // Loaded once, on the first call, and then shared. That call comes while gtest registers the
    // parameterised tests, since all_cases() reads the case list, so a golden file that cannot be
    // read stops the program before any test runs.
    static const Golden g = [] {
        Golden out;
        out.json = nlohmann::json::parse(ombrel::read_file((fixtures() / "golden.json").string()).value());
        out.tensors = SafetensorsFile::open(fixtures() / "golden.safetensors");
        out.model = Model::load(model_folder(), LoadOptions{2});
        return out;
    }();
    return g;
}

// Copies a golden tensor out. The pointer from f32() carries no length, so the element count is
// the product of the shape: {5, 12, 2} gives 120 floats.
std::vector<float> tensor(const std::string& name, const std::vector<std::int64_t>& shape) {
    const float* p = golden().tensors->f32(name, shape);
    std::size_t n = 1;
    for (auto d : shape) {
        n *= static_cast<std::size_t>(d);
    }
    return {p, p + n};
}

// Largest error relative to the tensor's scale (max |ref|), elementwise.
void expect_close(const std::vector<float>& got, const std::vector<float>& ref, const std::string& what) {
    // An ASSERT here leaves only this helper: the loop below never indexes past `got`, and the
    // calling test goes on to its next tensor.
    ASSERT_EQ(got.size(), ref.size()) << what;
    // The floor keeps the division below defined when the reference is all zeros.
    float scale = 1e-6f;
    for (float r : ref) {
        scale = std::max(scale, std::fabs(r));
    }
    float worst = 0.0f;
    std::size_t at = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        float e = std::fabs(got[i] - ref[i]) / scale;
        if (e > worst) {
            worst = e;
            at = i;
        }
    }
    // With a largest reference value of 50, an error of 0.004 gives 8e-5 and passes, while 0.006
    // gives 1.2e-4 and fails.
    EXPECT_LT(worst, 1e-4f) << what << ": element " << at << " is " << got[at] << ", reference " << ref[at];
}

struct ParityCase {
    bool reference;  // the scalar reference kernels, else the optimised ones
    std::size_t index;
};

class GlinerParity : public ::testing::TestWithParam<ParityCase> {
  protected:
    // The kernel choice is a global switch, so it is set before each test body and put back to the
    // optimised kernels afterwards; otherwise a reference case would decide what later tests run
    // on.
    void SetUp() override { ombrel::engines::set_reference_kernels(GetParam().reference); }
    void TearDown() override { ombrel::engines::set_reference_kernels(false); }
    const nlohmann::json& c() const { return golden().json["cases"][GetParam().index]; }
};

// Compares the stages in the order they run, so the first failure points at the stage that went
// wrong: word splitting, token ids, backbone, projection, LSTM, logits, then the decoded entities.
TEST_P(GlinerParity, MatchesReference) {
    const auto& cs = c();
    const std::string name = cs["name"];
    const std::string text = cs["text"];
    const std::vector<std::string> labels_in = cs["labels"];
    std::vector<std::string> labels;  // the reference deduplicates, keeping first occurrences
    for (const auto& l : labels_in) {
        if (std::find(labels.begin(), labels.end(), l) == labels.end()) {
            labels.push_back(l);
        }
    }

    auto words = split_words(text);
    // The golden list may be shorter than the split, so only its own length is compared; this
    // check keeps words[i] in range.
    ASSERT_GE(words.size(), cs["words"].size());
    for (std::size_t i = 0; i < cs["words"].size(); ++i) {
        EXPECT_EQ(words[i].text, cs["words"][i][0].get<std::string>()) << name << " word " << i;
        EXPECT_EQ(words[i].start, cs["words"][i][1].get<std::size_t>()) << name << " word " << i;
        EXPECT_EQ(words[i].end, cs["words"][i][2].get<std::size_t>()) << name << " word " << i;
    }
    const std::size_t max_len = static_cast<std::size_t>(golden().model->info().max_len);
    // forward() is handed the words already cut to the model's limit; the guard matters because
    // resize() would otherwise pad a short text with empty words.
    if (words.size() > max_len) {
        words.resize(max_len);
    }

    Trace tr = golden().model->forward(labels, words);
    EXPECT_EQ(tr.input_ids, cs["input_ids"].get<std::vector<std::int32_t>>()) << name;
    EXPECT_EQ(tr.words_mask, cs["words_mask"].get<std::vector<std::int32_t>>()) << name;
    const auto& info = golden().model->info();
    // The first two tensors have a row for each token (T), the later ones a row for each word (L).
    const auto T = static_cast<std::int64_t>(tr.tokens), L = static_cast<std::int64_t>(tr.words);
    const auto C = static_cast<std::int64_t>(labels.size());
    expect_close(tr.backbone, tensor(name + ".backbone", {T, info.backbone_hidden}), name + " backbone");
    expect_close(tr.projected, tensor(name + ".tokens", {T, info.hidden}), name + " projected");
    expect_close(tr.lstm, tensor(name + ".lstm", {L, info.hidden}), name + " lstm");
    expect_close(tr.logits, tensor(name + ".logits", {L, info.max_width, C}), name + " logits");

    // End to end, with the reference's truncation of long text.
    auto entities =
        golden().model->predict_entities(text, labels_in, cs["threshold"].get<float>(), PredictOptions{false});
    ASSERT_EQ(entities.size(), cs["entities"].size()) << name;
    for (std::size_t i = 0; i < entities.size(); ++i) {
        const auto& ref = cs["entities"][i];
        EXPECT_EQ(entities[i].start, ref["start"].get<std::size_t>()) << name;
        EXPECT_EQ(entities[i].end, ref["end"].get<std::size_t>()) << name;
        EXPECT_EQ(entities[i].text, ref["text"].get<std::string>()) << name;
        EXPECT_EQ(entities[i].label, ref["label"].get<std::string>()) << name;
        EXPECT_NEAR(entities[i].score, ref["score"].get<float>(), 1e-4) << name;
    }
}

// Reference kernels first, then the optimised ones: 3 golden cases give 6 parameters, {true, 0} to
// {false, 2}.
std::vector<ParityCase> all_cases() {
    std::vector<ParityCase> out;
    const std::size_t n = golden().json["cases"].size();
    for (bool b : {true, false}) {
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back({b, i});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Golden, GlinerParity, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<ParityCase>& p) {
                             // gtest wants unique names of letters, digits and underscores: the
                             // prefix separates the two kernel runs, and the golden case names
                             // must keep to those characters.
                             std::string name = golden().json["cases"][p.param.index]["name"];
                             return (p.param.reference ? "reference_" : "blas_") + name;
                         });

// A golden file whose cases find no entity would check the decoding of nothing: every case of
// the full-size model (tools/reference/make_bench_model.py) finds some, and the tiny cases do
// as a whole.
TEST(GlinerGolden, ChecksRealSpans) {
    const bool full = std::getenv("OMBREL_GLINER_FULL_FIXTURE") != nullptr;
    std::size_t total = 0;
    for (const auto& cs : golden().json["cases"]) {
        total += cs["entities"].size();
        if (full) {
            EXPECT_FALSE(cs["entities"].empty()) << cs["name"].get<std::string>();
        }
    }
    EXPECT_GT(total, 0u);
}

// The decoder alone, on the reference's own logits: the entities must match exactly.
TEST(GlinerDecode, ReferenceLogitsGiveReferenceEntities) {
    const std::size_t K = static_cast<std::size_t>(golden().model->info().max_width);
    for (const auto& cs : golden().json["cases"]) {
        const std::string name = cs["name"];
        std::vector<std::string> labels;
        for (const auto& l : cs["labels"]) {
            if (std::find(labels.begin(), labels.end(), l.get<std::string>()) == labels.end()) {
                labels.push_back(l);
            }
        }
        // The word count comes from the stored tensor's shape, so neither the splitter nor the
        // network's forward pass affects this test.
        const auto& info = golden().tensors->tensors().at(name + ".logits");
        const std::size_t L = static_cast<std::size_t>(info.shape[0]);
        auto logits = tensor(name + ".logits", info.shape);
        auto spans = decode_flat(logits, L, K, labels.size(), cs["threshold"].get<float>());
        ASSERT_EQ(spans.size(), cs["entities"].size()) << name;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const auto& ref = cs["entities"][i];
            // Spans count in words and their end is inclusive: for words at 0-4 and 5-10, span 0
            // to 1 takes the start of the first and the end of the second, giving 0 to 10.
            EXPECT_EQ(cs["words"][spans[i].start][1].get<std::size_t>(), ref["start"].get<std::size_t>()) << name;
            EXPECT_EQ(cs["words"][spans[i].end][2].get<std::size_t>(), ref["end"].get<std::size_t>()) << name;
            EXPECT_EQ(labels[spans[i].label], ref["label"].get<std::string>()) << name;
            // Much tighter than the 1e-4 of the end-to-end test, because the decoder starts from
            // identical logits and no network rounding enters.
            EXPECT_FLOAT_EQ(spans[i].score, ref["score"].get<float>()) << name;
        }
    }
}

}  // namespace
