// The GLiNER engine's own behaviour: word splitting, decoding rules, model validation, long-text
// chunking, labels, concurrent use, and the recogniser that redaction loads.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include <cstdio>
#include <thread>

#include "ombrel/base/atomic_file.h"
#include "ombrel/base/text.h"
#include "ombrel/dictation/redact.h"
#include "ombrel/engines/gliner/decode.h"
#include "ombrel/engines/gliner/gliner.h"
#include "ombrel/engines/gliner/tokenizer.h"
#include "ombrel/engines/gliner/torch_checkpoint.h"
#include "testing/temp_home.h"

namespace {

using namespace ombrel::gliner;
namespace fs = std::filesystem;
using nlohmann::json;

// OMBREL_TEST_FIXTURES, when set, replaces the fixtures folder of the source tree. Other tests
// walk up from this path: its parent holds the checkpoint files such as views.bin, and the folder
// above that holds hostile/.
fs::path tiny() {
    const char* env = std::getenv("OMBREL_TEST_FIXTURES");
    return fs::path(env != nullptr ? env : OMBREL_SOURCE_DIR "/tests/fixtures") / "gliner" / "tiny";
}

// The tiny model is loaded on the first call and shared by the tests of this process that need a
// reference result. The static holds it until the program ends, so the returned reference stays
// valid, and the language makes the first initialisation happen once even if several threads
// arrive together.
const Model& model() {
    static const auto m = Model::load(tiny());
    return *m;
}

// ---- Word splitter --------------------------------------------------------------------------

struct SplitCase {
    std::string text;
    std::vector<std::string> words;
};

// A hyphen stays inside a word only when word characters stand on both sides. So "well-known" is
// one word, while "a--b" gives four pieces and "x-" gives two. An underscore counts as a word
// character, and a mark that fits no word becomes a piece of its own.
TEST(GlinerWords, SplitsLikeThePythonRegex) {
    const std::vector<SplitCase> cases = {
        {"", {}},
        {"  \t\n ", {}},
        {"Hello, world!", {"Hello", ",", "world", "!"}},
        {"+1-206-555-0199.", {"+", "1-206-555-0199", "."}},
        {"a--b", {"a", "-", "-", "b"}},
        {"well-known snake_case -x x- _y", {"well-known", "snake_case", "-", "x", "x", "-", "_y"}},
        {"cafe\xcc\x81", {"cafe", "\xcc\x81"}},  // combining acute is not \w
        {"\xe6\x9d\xb1\xe4\xba\xac\xe9\x83\xbd\xe3\x81\xae",
         {"\xe6\x9d\xb1\xe4\xba\xac\xe9\x83\xbd\xe3\x81\xae"}},  // CJK run
        {"x\xc2\xa0y\xe3\x80\x80z", {"x", "y", "z"}},            // NBSP and U+3000 are spaces
        {"a\xe2\x80\x8b"
         "b",
         {"a", "\xe2\x80\x8b", "b"}},                                                  // U+200B is neither
        {"\xc2\xbd \xe2\x85\xa0 \xd9\xa3", {"\xc2\xbd", "\xe2\x85\xa0", "\xd9\xa3"}},  // numerics are \w
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& w : split_words(c.text)) {
            got.push_back(w.text);
        }
        EXPECT_EQ(got, c.words) << c.text;
    }
    // Offsets count code points, not bytes.
    auto words = split_words("\xc3\xa9t\xc3\xa9 \xf0\x9f\x91\x8d ok");
    // The text has 8 code points but 13 bytes, so the two ways of counting differ from the first
    // word on: its end is 3 in code points and 5 in bytes, and "ok" starts at 6 rather than 11.
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].start, 0u);
    EXPECT_EQ(words[0].end, 3u);
    EXPECT_EQ(words[1].start, 4u);
    EXPECT_EQ(words[2].start, 6u);
    EXPECT_EQ(words[2].end, 8u);
}

// ---- Decoding ------------------------------------------------------------------------------

TEST(GlinerDecode, GreedyOverlapAndTieRules) {
    // Higher score first; overlap rejected; adjacent spans kept; output by start.
    auto kept = greedy_flat({{0, 1, 0, 0.6f}, {1, 2, 0, 0.9f}, {3, 3, 0, 0.7f}, {2, 4, 1, 0.8f}});
    // Each candidate is start, end, label, score. (1, 2) at 0.9 is taken first; (2, 4) at 0.8
    // shares word 2 and (0, 1) shares word 1, so both go. (3, 3) at 0.7 stays although it lies
    // inside (2, 4), because a rejected span blocks nothing.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].start, 1u);
    EXPECT_EQ(kept[1].start, 3u);
    // Equal scores: the earlier candidate wins (stable sort).
    kept = greedy_flat({{0, 2, 1, 0.75f}, {1, 3, 0, 0.75f}});
    // Both spans cover words 1 and 2 with the same 0.75, so input order decides. The first one
    // carries label 1, which shows that the lower label number does not win a tie.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].label, 1u);
    // Same span, two labels: only the better label survives.
    kept = greedy_flat({{2, 2, 0, 0.6f}, {2, 2, 1, 0.7f}});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].label, 1u);
    // Touching ends overlap (ends are inclusive).
    kept = greedy_flat({{0, 2, 0, 0.9f}, {2, 3, 0, 0.8f}, {3, 3, 0, 0.7f}});
    // (2, 3) loses word 2 to the first span, and being rejected it leaves word 3 free for the
    // weaker (3, 3).
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].start, 3u);
}

TEST(GlinerDecode, ThresholdIsStrictAndSpansStayInsideTheText) {
    // L is the number of words, K the number of span widths and C the number of labels. The logit
    // for a span sits at (start * K + width - 1) * C + label, so with K = 2 the second slot of
    // each word is the two-word span.
    const std::size_t L = 3, K = 2, C = 1;
    // The sigmoid of -10 is about 0.00005, far below the threshold, so only the slots set below
    // can produce a span.
    std::vector<float> logits(L * K * C, -10.0f);
    logits[(0 * K + 0) * C] = 0.0f;   // probability exactly 0.5: not above the threshold
    // The sigmoid of 2 is about 0.88, which makes this the one span that is both above 0.5 and
    // inside the text.
    logits[(1 * K + 0) * C] = 2.0f;   // word 1
    // Its probability is almost 1, so nothing but the check on the span's end can keep it out.
    logits[(2 * K + 1) * C] = 10.0f;  // span (2, 3) runs past the last word: never a candidate
    auto spans = decode_flat(logits, L, K, C, 0.5f);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].start, 1u);
    EXPECT_EQ(spans[0].end, 1u);
}

// ---- Model validation ----------------------------------------------------------------------

std::string read_bytes(const fs::path& p) {
    return ombrel::read_file(p.string()).value();
}

void write_bytes(const fs::path& p, const std::string& data) {
    // Truncating matters because the damage cases overwrite an existing copy, and binary mode
    // keeps the bytes as given. The stream closes on return, so the file is complete before a
    // reader opens it.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// The tiny model's weight file split into its header and its data section.
std::pair<json, std::string> weights_parts() {
    // A safetensors file is an 8-byte little-endian header length, the JSON header, then the data.
    // The offsets in the header count from the start of the data section, so a test can change the
    // header's size without having to correct them.
    std::string bytes = read_bytes(tiny() / "model.safetensors");
    std::uint64_t n = 0;
    // Going from the highest byte down rebuilds the little-endian number: bytes 02 01 followed by
    // six zeros give 0x0102, that is 258.
    for (int i = 7; i >= 0; --i) {
        n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    }
    return {json::parse(bytes.substr(8, n)), bytes.substr(8 + n)};
}

// The inverse of weights_parts. The length is taken from the header as dumped here, so an edit
// that makes the header longer or shorter still gives a file whose framing is right, and the
// loader gets as far as the fault the test put in.
std::string weights_file(const json& header, const std::string& data) {
    std::string h = header.dump();
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>((h.size() >> (8 * i)) & 0xFF);
    }
    return out + h + data;
}

const std::string EMB = "token_rep_layer.bert_layer.model.embeddings.word_embeddings.weight";
const std::string QW = "token_rep_layer.bert_layer.model.encoder.layer.0.attention.self.query_proj.weight";
const std::string LN = "token_rep_layer.bert_layer.model.embeddings.LayerNorm.weight";

// One way to spoil a model folder. The damage function receives a private copy of the tiny model
// and may change, add or remove any file in it.
struct BadModel {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string message;  // a part of the error's text
};

// Starts from the undamaged fixture, not from the weights already in dir, so a second call on the
// same folder would discard the first edit. The callback gets its own copies of the header and
// data and may change both.
void edit_weights(const fs::path& dir, const std::function<void(json&, std::string&)>& edit) {
    auto [header, data] = weights_parts();
    edit(header, data);
    write_bytes(dir / "model.safetensors", weights_file(header, data));
}

// Unlike edit_weights, this reads the file it is about to replace, so successive edits to one file
// add up.
void edit_json(const fs::path& file, const std::function<void(json&)>& edit) {
    json j = json::parse(read_bytes(file));
    edit(j);
    write_bytes(file, j.dump());
}

// Each case spoils one thing and names a piece of the message it must cause. Matching the text
// matters: with ModelError alone, a case could pass because some other check refused the folder
// first.
TEST(GlinerLoad, RejectsEveryMalformedModel) {
    const std::vector<BadModel> cases = {
        {"short file", [](const fs::path& d) { write_bytes(d / "model.safetensors", "abc"); }, "too short"},
        {"header past the end",
         [](const fs::path& d) {
             // The explicit length of 10 is needed because the literal contains NUL bytes, at
             // which a plain conversion to std::string would stop.
             write_bytes(d / "model.safetensors", std::string("\xff\xff\x00\x00\x00\x00\x00\x00{}", 10));
         },
         "does not fit"},
        {"header not JSON",
         [](const fs::path& d) { write_bytes(d / "model.safetensors", std::string("\x04\0\0\0\0\0\0\0{{{{", 12)); },
         "not valid JSON"},
        {"header not an object",
         [](const fs::path& d) { write_bytes(d / "model.safetensors", std::string("\x02\0\0\0\0\0\0\0[]", 10)); },
         "not a JSON object"},
        {"entry without offsets",
         [](const fs::path& d) { edit_weights(d, [](json& h, std::string&) { h[LN].erase("data_offsets"); }); },
         "needs dtype, shape and data_offsets"},
        {"unknown dtype",
         [](const fs::path& d) { edit_weights(d, [](json& h, std::string&) { h[LN]["dtype"] = "F12"; }); },
         "unknown dtype F12"},
        {"offsets past the data",
         [](const fs::path& d) {
             // The range starts exactly where the data ends and is 128 bytes long. The header
             // itself stays readable, so it is the bounds check on the entry that has to refuse
             // it.
             edit_weights(d, [](json& h, std::string& data) {
                 h[LN]["data_offsets"] = {data.size(), data.size() + 128};
             });
         },
         "outside the data section"},
        {"offsets disagree with the shape",
         [](const fs::path& d) { edit_weights(d, [](json& h, std::string&) { h[LN]["shape"] = {31}; }); }, "needs 124"},
        {"overflowing shape",
         [](const fs::path& d) {
             // The product of the two dimensions is 2^124, which wraps to 0 in 64-bit arithmetic.
             // An unchecked multiplication would therefore see an empty tensor instead of an
             // impossible one.
             edit_weights(d, [](json& h, std::string&) { h[LN]["shape"] = {1ull << 62, 1ull << 62}; });
         },
         "overflows"},
        {"overlapping tensors",
         [](const fs::path& d) {
             // Two names now point to the same bytes. Each range lies inside the data section, so
             // only a comparison between entries can find the clash.
             edit_weights(d, [](json& h, std::string&) {
                 auto other = "token_rep_layer.bert_layer.model.embeddings.LayerNorm.bias";
                 h[other]["data_offsets"] = h[LN]["data_offsets"];
             });
         },
         "overlap"},
        {"missing tensor",
         [](const fs::path& d) {
             // The entry is kept under another name, so its bytes are still described by the
             // header and the one thing wrong is that the expected name cannot be found.
             edit_weights(d, [](json& h, std::string&) {
                 h["renamed"] = h[QW];
                 h.erase(QW);
             });
         },
         "query_proj.weight is missing"},
        {"transposed tensor",
         [](const fs::path& d) {
             // 12 x 48 and 48 x 12 both make 576 elements, so the byte count still agrees with the
             // offsets. Only a comparison with the shape the model expects can tell them apart.
             edit_weights(d, [](json& h, std::string&) { h["rnn.lstm.weight_hh_l0"]["shape"] = {12, 48}; });
         },
         "has shape [12,48], expected [48,12]"},
        {"wrong dtype",
         [](const fs::path& d) { edit_weights(d, [](json& h, std::string&) { h[QW]["dtype"] = "I32"; }); },
         "has dtype I32"},
        {"no config", [](const fs::path& d) { fs::remove(d / "gliner_config.json"); }, "no gliner_config.json"},
        {"config not JSON", [](const fs::path& d) { write_bytes(d / "gliner_config.json", "{\"max_width\": "); },
         "invalid JSON"},
        {"other span mode",
         [](const fs::path& d) {
             edit_json(d / "gliner_config.json", [](json& j) { j["span_mode"] = "token_level"; });
         },
         "span_mode token_level is not supported"},
        {"bi-encoder",
         [](const fs::path& d) { edit_json(d / "gliner_config.json", [](json& j) { j["labels_encoder"] = "bge"; }); },
         "labels_encoder models are not supported"},
        {"bad max_width",
         [](const fs::path& d) { edit_json(d / "gliner_config.json", [](json& j) { j["max_width"] = 0; }); },
         "max_width = 0 is out of range"},
        {"wrong hidden size",
         [](const fs::path& d) { edit_json(d / "gliner_config.json", [](json& j) { j["hidden_size"] = 32; }); },
         "expected"},
        {"class token outside the table",
         [](const fs::path& d) { edit_json(d / "gliner_config.json", [](json& j) { j["class_token_index"] = 5000; }); },
         "class_token_index 5000"},
        {"no tokenizer", [](const fs::path& d) { fs::remove(d / "spm.model"); }, "no tokenizer spm.model"},
        {"damaged tokenizer", [](const fs::path& d) { write_bytes(d / "spm.model", "not a model"); },
         "cannot load tokenizer"},
        {"other backbone",
         [](const fs::path& d) { edit_json(d / "config.json", [](json& j) { j["model_type"] = "bert"; }); },
         "model_type 'bert' is not supported"},
        {"absolute positions",
         [](const fs::path& d) { edit_json(d / "config.json", [](json& j) { j["position_biased_input"] = true; }); },
         "backbone settings not supported"},
        {"buckets past the positions",
         [](const fs::path& d) { edit_json(d / "config.json", [](json& j) { j["max_position_embeddings"] = 8; }); },
         "position_buckets 16 do not fit max_relative_positions 8"},
        {"safetensors named as a torch checkpoint",
         [](const fs::path& d) { fs::rename(d / "model.safetensors", d / "pytorch_model.bin"); }, "not a zip archive"},
        {"no weights", [](const fs::path& d) { fs::remove(d / "model.safetensors"); },
         "no model.safetensors or pytorch_model.bin"},
    };
    for (const auto& c : cases) {
        // A new home for each case keeps the damage from one out of the next, and working on a
        // copy leaves the fixture whole for model() and the other tests.
        ombrel::testing::TempHome home;
        fs::path dir = fs::path(home.dir()) / "gliner";
        fs::copy(tiny(), dir, fs::copy_options::recursive);
        c.damage(dir);
        try {
            Model::load(dir);
            // ADD_FAILURE does not stop the test, so one model that loads by mistake is reported
            // and the remaining cases still run.
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const ModelError& e) {
            // Only ModelError is caught. Any other exception type leaves the loop and fails the
            // test, so the cases also fix the type that callers may rely on.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    EXPECT_THROW(Model::load("/nonexistent/gliner"), ModelError);
}

TEST(GlinerLoad, FindsTheModelInsideAHubSnapshot) {
    ombrel::testing::TempHome home;
    fs::path snapshot = fs::path(home.dir()) / "gliner" / "models--urchade--gliner_multi-v2.1" / "snapshots" / "abc";
    fs::create_directories(snapshot);
    // This snapshot gets neither config.json nor a tokenizer, so the load can succeed only if the
    // loader also searches the backbone's snapshot.
    for (const char* f : {"gliner_config.json", "model.safetensors"}) {
        fs::copy(tiny() / f, snapshot / f);
    }
    // The backbone's tokenizer and config sit in a snapshot of their own.
    fs::path backbone = fs::path(home.dir()) / "gliner" / "models--microsoft--mdeberta-v3-base" / "snapshots" / "def";
    fs::create_directories(backbone);
    for (const char* f : {"config.json", "spm.model", "tokenizer_config.json"}) {
        fs::copy(tiny() / f, backbone / f);
    }
    // The folder given is the one above both snapshots. The loader has to find the snapshot with
    // gliner_config.json by itself and report that one as the model's folder.
    auto m = Model::load(fs::path(home.dir()) / "gliner");
    EXPECT_EQ(m->info().folder, snapshot);
    auto text = "John Smith visited Dr Alice Brown at the clinic on Monday.";
    std::vector<std::string> labels = {"person name", "date"};
    auto a = m->predict_entities(text, labels);
    auto b = model().predict_entities(text, labels);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].start, b[i].start);
        EXPECT_EQ(a[i].label, b[i].label);
    }
}

// ---- Labels and texts ----------------------------------------------------------------------

TEST(GlinerPredict, LabelsAndBlankText) {
    const std::string text = "Her phone number is 0412 345 678 and Peter called.";
    EXPECT_TRUE(model().predict_entities("", {"person name"}).empty());
    EXPECT_TRUE(model().predict_entities(" \n\t ", {"person name"}).empty());
    EXPECT_TRUE(model().predict_entities(text, {}).empty());
    // With all four labels skipped (empty, blank and two special tokens), the call must behave
    // like the one with no labels above.
    EXPECT_TRUE(model().predict_entities(text, {"", "  ", "<<ENT>>", "[MASK]"}).empty());
    // Skipped and repeated labels change nothing for the others.
    auto plain = model().predict_entities(text, {"phone number", "person name"}, 0.3f);
    // The five labels shrink to the same two in the same order as in the plain call: the empty
    // one, the repeat and the special token go. The model then sees the same prompt, which is why
    // even the scores can be compared.
    auto noisy = model().predict_entities(text, {"phone number", "", "person name", "phone number", "<<SEP>>"}, 0.3f);
    ASSERT_EQ(plain.size(), noisy.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].start, noisy[i].start);
        EXPECT_EQ(plain[i].label, noisy[i].label);
        EXPECT_FLOAT_EQ(plain[i].score, noisy[i].score);
    }
}

// ---- Long text -----------------------------------------------------------------------------

std::vector<Word> words_of(const std::vector<std::string>& texts) {
    // The offsets stay 0 because the chunk tests check word indexes only.
    std::vector<Word> out;
    for (const auto& t : texts) {
        out.push_back(Word{t, 0, 0});
    }
    return out;
}

TEST(GlinerChunks, CoverEveryWordWithOverlap) {
    // No sentence ends: fixed windows, cut on both sides, overlapping by twice the span width.
    std::vector<std::string> plain(100, "w");
    auto chunks = plan_chunks(words_of(plain), 40, 12);
    // Even without overlap, 100 words in windows of at most 40 need three windows.
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().begin, 0u);
    EXPECT_FALSE(chunks.front().cut_before);
    EXPECT_EQ(chunks.back().end, 100u);
    EXPECT_FALSE(chunks.back().cut_after);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_LE(chunks[i].end - chunks[i].begin, 40u);
        if (i > 0) {
            // Neighbouring windows share at least 12 words, the widest span allowed here. A span
            // cut off by the end of one window is therefore whole in the next.
            EXPECT_LE(chunks[i].begin + 12, chunks[i - 1].end) << "overlap must hold a whole span";
            // Each window must start later than the one before, which is what makes the planning
            // come to an end.
            EXPECT_GT(chunks[i].begin, chunks[i - 1].begin);
            EXPECT_TRUE(chunks[i].cut_before);
            EXPECT_TRUE(chunks[i - 1].cut_after);
        }
    }
    // Sentence ends: a window ends after the last "." of its second half; the next begins at a
    // sentence start inside the overlap.
    std::vector<std::string> sentences;
    // Twelve sentences of ten words each: the full stops are at 9, 19, 29, 39 and so on, and
    // sentences start at 0, 10, 20 and so on.
    for (int s = 0; s < 12; ++s) {
        for (int w = 0; w < 9; ++w) {
            sentences.push_back("w");
        }
        sentences.push_back(".");
    }
    chunks = plan_chunks(words_of(sentences), 40, 12);
    ASSERT_GE(chunks.size(), 2u);
    // The last full stop in the second half of the first window is word 39, so the window ends at
    // 40 and nothing is cut. An overlap of 24 words reaches back to word 16, and the first
    // sentence start from there on is word 20, where the next window begins.
    EXPECT_EQ(chunks[0].end, 40u);
    EXPECT_FALSE(chunks[0].cut_after);
    EXPECT_EQ(chunks[1].begin, 20u);
    EXPECT_FALSE(chunks[1].cut_before);
    // Short text: one chunk.
    chunks = plan_chunks(words_of(std::vector<std::string>(40, "w")), 40, 12);
    // Exactly 40 words still fit in one window; the limit is inclusive.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].end, 40u);
}

TEST(GlinerChunks, LongTextIsSearchedToTheEnd) {
    // Far past the tiny model's 40-word limit; the reference would drop everything after it.
    std::string sentence = "Patient Mary Jones, born 12 March 1980, lives at 42 George Street, Sydney. ";
    std::string text;
    for (int i = 0; i < 8; ++i) {
        text += sentence;
    }
    const std::vector<std::string> labels = {"person name", "date", "street address"};
    // The option turns chunking off, which gives the result of the first window alone to compare
    // with.
    auto cut = model().predict_entities(text, labels, 0.5f, PredictOptions{false});
    auto chunked = model().predict_entities(text, labels, 0.5f);
    // One sentence splits into 17 words, so the text has 136. The fortieth word, index 39, is the
    // "12" of the third sentence; its end is the furthest any entity of the unchunked run may
    // reach.
    const std::size_t limit_offset = split_words(text)[39].end;
    for (const auto& e : cut) {
        EXPECT_LE(e.end, limit_offset);
    }
    ASSERT_FALSE(chunked.empty());
    EXPECT_GT(chunked.back().start, limit_offset) << "entities past the word limit are found";
    // Entity offsets count code points, so the text is converted before it is sliced; byte slicing
    // would agree only for ASCII text like this one.
    auto cps = ombrel::text::to_code_points(text);
    for (std::size_t i = 0; i < chunked.size(); ++i) {
        const auto& e = chunked[i];
        EXPECT_EQ(e.text,
                  ombrel::text::from_code_points(std::vector<char32_t>(cps.begin() + e.start, cps.begin() + e.end)));
        EXPECT_GT(e.score, 0.5f);
        if (i > 0) {
            // Entity ends are exclusive, unlike the inclusive word ends in the decoder, so an
            // entity may start exactly where the previous one ends.
            EXPECT_GE(e.start, chunked[i - 1].end) << "entities are flat and ordered";
        }
    }
}

// ---- Threads -------------------------------------------------------------------------------

TEST(GlinerPredict, ConcurrentPredictionsAgree) {
    const std::string text = "Call the pharmacy about the amoxicillin prescription for Peter.";
    const std::vector<std::string> labels = {"medication name", "person name"};
    // Computed before any thread starts, so the reference result comes from an undisturbed run and
    // the shared model is already loaded when the threads begin.
    auto expected = model().predict_entities(text, labels, 0.2f);
    std::vector<std::vector<Entity>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) {
        // Each thread writes to its own element of a vector that is not resized, so the results
        // need no lock. The lambda refers to local variables, which is why every thread is joined
        // before they are read or go out of scope.
        threads.emplace_back([&] { r = model().predict_entities(text, labels, 0.2f); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), expected.size());
        for (std::size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].start, expected[i].start);
            EXPECT_FLOAT_EQ(r[i].score, expected[i].score);
        }
    }
}

// ---- Redaction loads this engine -----------------------------------------------------------

TEST(GlinerRecogniser, RedactionLoadsTheEngineFromTheGlinerFolder) {
    ombrel::testing::TempHome home;
    fs::copy(tiny(), fs::path(home.dir()) / "gliner", fs::copy_options::recursive);
    const ombrel::redact::Redactor redactor;
    // The redactor is given the folder above "gliner" and finds the model folder inside it.
    ombrel::Recogniser* r = redactor._ensure_loaded(home.dir());
    // This has to be an ASSERT, since r is dereferenced below; the redactor's own error text
    // explains a null result.
    ASSERT_NE(r, nullptr) << redactor.gliner_load_error_detail();
    EXPECT_FALSE(redactor.gliner_load_failed());
    const std::string text = "John Smith visited Dr Alice Brown at the clinic on Monday.";
    // The threshold is written out here and left to the default in the next call, so the two agree
    // only while the engine's default matches 0.5.
    auto got = r->predict_entities(text, {"person name", "date"}, 0.5);
    auto want = model().predict_entities(text, {"person name", "date"});
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, want[i].start);
        EXPECT_EQ(got[i].text, want[i].text);
    }

    // A damaged model is a reported failure, not a silent regex-only run.
    ombrel::testing::TempHome broken;
    // The folder exists but is empty. That must count as a failed load with a reason.
    fs::create_directories(fs::path(broken.dir()) / "gliner");
    // A second Redactor, so nothing kept from the successful load above can influence this result.
    const ombrel::redact::Redactor fresh;
    EXPECT_EQ(fresh._ensure_loaded(broken.dir()), nullptr);
    EXPECT_TRUE(fresh.gliner_load_failed());
    EXPECT_NE(fresh.gliner_load_error_detail().find("no gliner_config.json"), std::string::npos);
}

}  // namespace

// ---- The command-line tool -----------------------------------------------------------------

struct ToolRun {
    int status = -1;
    std::string out;  // standard output alone: the result
    std::string err;  // standard error: the log and the errors
};

// Runs the tool through the shell and collects its exit code and both output streams. The
// arguments go into the command line as they are, so callers put quotes round paths and lists that
// contain spaces.
ToolRun run_tool(const std::string& args, const std::string& input) {
    ombrel::testing::TempHome home;
    // The tool is expected in the same folder as the running test program, so both must be built
    // into one place.
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "ombrel-ner";
    // popen gives a pipe in one direction only, here the tool's standard output. The input
    // therefore comes from a file, and standard error goes to another so that it cannot mix with
    // the result.
    write_bytes(fs::path(home.dir()) / "in.txt", input);
    const std::string cmd = tool.string() + " " + args + " < " + home.dir() + "/in.txt 2>" + home.dir() + "/err.txt";
    ToolRun r;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    std::size_t n = 0;
    // The output is read to its end before pclose; a tool with more output than the pipe holds
    // could otherwise not finish writing.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        r.out.append(buf, n);
    }
    r.status = WEXITSTATUS(::pclose(p));
    // Read only after pclose has waited for the tool, when its log is complete.
    r.err = home.read("err.txt");
    return r;
}

TEST(GlinerTool, PrintsEntitiesAndRedactions) {
    const std::string text = "Her phone number is 0412 345 678 and Peter called.";
    // The two commas in a row pass an empty label. It must be reported on standard error and leave
    // the result equal to that of the two real labels.
    ToolRun r = run_tool("'" + tiny().string() + "' --labels 'phone number,,person name' --threshold 0.3", text);
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output is the JSON alone, whatever the log says.
    json got = json::parse(r.out);
    auto want = model().predict_entities(text, {"phone number", "person name"}, 0.3f);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i]["start"], want[i].start);
        EXPECT_EQ(got[i]["end"], want[i].end);
        EXPECT_EQ(got[i]["text"], want[i].text);
        EXPECT_EQ(got[i]["label"], want[i].label);
    }
    EXPECT_NE(r.err.find("label '' skipped"), std::string::npos) << r.err;

    r = run_tool("'" + tiny().string() + "' --redact", "Mail me at jo@example.com today.");
    ASSERT_EQ(r.status, 0) << r.err;
    // The input has no newline at its end; the tool adds one.
    EXPECT_EQ(r.out, "Mail me at [EMAIL_1] today.\n");
    EXPECT_NE(r.err.find("[INFO] GLiNER loaded"), std::string::npos) << r.err;

    // Exit code 2 marks wrong usage, here a missing model folder and a threshold that is not a
    // number. A model that cannot be loaded gives 1, as the next test checks.
    EXPECT_EQ(run_tool("", "text").status, 2);
    EXPECT_EQ(run_tool("'" + tiny().string() + "' --threshold x", "text").status, 2);
}

TEST(GlinerTool, ErrorsNameTheFolderGiven) {
    ombrel::testing::TempHome home;
    // The space in the name checks that the path reaches the tool, and the message, in one piece.
    const std::string empty = home.dir() + "/empty model";
    fs::create_directories(empty);
    for (const char* mode : {"", " --redact"}) {
        for (const auto& [dir, message] : {std::pair<std::string, std::string>{
                                               "/nonexistent/model", "model folder /nonexistent/model does not exist"},
                                           {empty, "no gliner_config.json in " + empty}}) {
            ToolRun r = run_tool("'" + dir + "'" + mode, "text");
            EXPECT_EQ(r.status, 1) << dir << mode;
            // On failure standard output stays empty, so a caller reading it cannot take an error
            // for a result.
            EXPECT_EQ(r.out, "") << dir << mode;
            EXPECT_NE(r.err.find("ombrel-ner: " + message), std::string::npos) << mode << ": " << r.err;
        }
    }
}

// ---- PyTorch checkpoints -------------------------------------------------------------------

TEST(GlinerTorchCheckpoint, ReadsViewsAndTheWholeModel) {
    auto views = read_torch_checkpoint(tiny().parent_path() / "views.bin");
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views.at("t").shape, (std::vector<std::int64_t>{4, 3}));
    EXPECT_EQ(views.at("s").shape, (std::vector<std::int64_t>{2, 3}));
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) {
            // "t" reads like a 3 x 4 table numbered 0 to 11, seen transposed: element [1][2] is 2
            // * 4 + 1 = 9. The reader has to follow the strides and return the elements row by row
            // in the view's own shape, not in storage order.
            EXPECT_EQ(views.at("t").data[static_cast<std::size_t>(i * 3 + j)], static_cast<float>(j * 4 + i));
        }
    }
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) {
            // "s" is the same numbering with the first row and first column left out: it starts at
            // 5, and [1][2] is 2 * 4 + 3 = 11. This needs both the storage offset and a stride
            // wider than the row.
            EXPECT_EQ(views.at("s").data[static_cast<std::size_t>(i * 3 + j)], static_cast<float>((i + 1) * 4 + j + 1));
        }
    }

    // The library's default save format gives the very same model.
    ombrel::testing::TempHome home;
    fs::path dir = fs::path(home.dir()) / "gliner";
    fs::copy(tiny(), dir, fs::copy_options::recursive);
    // The safetensors file has to go, so that the checkpoint is the only source of weights.
    fs::remove(dir / "model.safetensors");
    fs::copy(tiny().parent_path() / "tiny_pytorch_model.bin", dir / "pytorch_model.bin");
    auto m = Model::load(dir);
    const std::string text = "Patient Mary Jones, born 12 March 1980, lives at 42 George Street, Sydney.";
    std::vector<Word> words = split_words(text);
    auto a = m->forward({"person name", "date"}, words);
    auto b = model().forward({"person name", "date"}, words);
    // Exact equality is intended: the same weights through the same computation must give the same
    // bits, so any difference points to the reading of the checkpoint.
    EXPECT_EQ(a.logits, b.logits);
}

TEST(GlinerTorchCheckpoint, RefusesWhatAStateDictNeverHolds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"evil.bin", "pickle refers to os.system, which a state dict never needs"},
        {"deflated.bin", "is compressed"},
        {"half.bin", "HalfStorage is not supported"},
        {"golden.json", "not a zip archive"},
    };
    for (const auto& [file, message] : cases) {
        try {
            read_torch_checkpoint(tiny().parent_path() / file);
            ADD_FAILURE() << file << ": read";
        } catch (const ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << file << ": " << e.what();
        }
    }
    // Every truncation of a valid checkpoint is refused, never read past its end.
    std::string whole = read_bytes(tiny().parent_path() / "views.bin");
    ombrel::testing::TempHome home;
    // A zip archive keeps its directory at the end, so even the loss of the last byte damages what
    // a reader needs first. The other lengths go down to an empty file.
    for (std::size_t n : {std::size_t{0}, std::size_t{21}, whole.size() / 3, whole.size() / 2, whole.size() - 1}) {
        write_bytes(fs::path(home.dir()) / "cut.bin", whole.substr(0, n));
        EXPECT_THROW(read_torch_checkpoint(fs::path(home.dir()) / "cut.bin"), ModelError) << n;
    }
}

fs::path hostile(const std::string& name) {
    return tiny().parent_path().parent_path() / "hostile" / name;
}

// Files crafted to crash the readers (an overflowing stride, nesting that overflowed the stack
// while freeing values or building a message): each is refused with a ModelError.
TEST(GlinerHostileFiles, AreRefusedWithAModelError) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"stride_overflow.bin", "tensor w: shape or stride overflows"},
        {"nested_tuples.bin", "the pickle is not a state dict"},
        {"nested_shape.safetensors", "header is not valid JSON (nested too deep)"},
    };
    for (const auto& [file, message] : cases) {
        // Checked first so that a fixture that is not there is reported as such, not as a refusal
        // with the wrong message.
        ASSERT_TRUE(fs::exists(hostile(file))) << file;
        try {
            // The file's ending chooses the reader that is tested.
            if (file.ends_with(".bin")) {
                read_torch_checkpoint(hostile(file));
            } else {
                SafetensorsFile::open(hostile(file));
            }
            ADD_FAILURE() << file << ": read";
        } catch (const ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << file << ": " << e.what();
        }
    }
}

// One changed byte in the trie of the normaliser's character map sent SentencePiece's lookups
// outside it. Every value of a few bytes there is either refused at load or safe to encode with.
TEST(GlinerHostileFiles, TokenizerWithADamagedCharacterMapIsRefusedAtLoad) {
    const std::string model = read_bytes(tiny() / "spm.model");
    ombrel::testing::TempHome home;
    const fs::path damaged = fs::path(home.dir()) / "spm.model";
    int refused = 0;
    // These offsets belong to this particular spm.model. If the fixture is made anew, they may
    // fall on other data and must be chosen again.
    for (std::size_t at : {std::size_t{2704}, std::size_t{2705}, std::size_t{3001}, std::size_t{40000}}) {
        // Steps of 3 from 0 to 255 give 86 values for each offset, 344 loads in all.
        for (int value = 0; value < 256; value += 3) {
            std::string b = model;
            b[at] = static_cast<char>(value);
            write_bytes(damaged, b);
            try {
                auto tok = Tokenizer::load(damaged);
                // Loading alone would not prove that an accepted file is usable, so some words are
                // encoded as well, ASCII and multi-byte. The tokens are not compared; what counts
                // is that the lookups stay inside the map.
                for (const char* word :
                     {"Mary", "Jones,", "\xc3\xa9t\xc3\xa9", "\xef\xbc\xa1\xef\xbc\xa2", "\xe2\x80\x8b"}) {
                    (void)tok->encode_word(word);
                }
            } catch (const ModelError& e) {
                ++refused;
                EXPECT_NE(std::string(e.what()).find("cannot load tokenizer"), std::string::npos) << e.what();
            }
        }
    }
    // Without at least one refusal, the chosen bytes would not be testing the check at all. The
    // line after it shows that the undamaged file is still accepted.
    EXPECT_GT(refused, 0);
    EXPECT_NO_THROW(Tokenizer::load(tiny() / "spm.model"));
}

// Random byte damage: every reader either reads the file or refuses it with a ModelError, and
// never reads outside it (which the sanitizer builds would catch).
TEST(GlinerLoad, RandomDamageIsRefusedCleanly) {
    ombrel::testing::TempHome home;
    // A fixed seed gives the same damage on every run, so a failing round can be repeated.
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        // The unsigned multiplication wraps modulo 2^32 by design. The lowest bits of such a
        // generator repeat after short cycles, so the shift drops eight of them.
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    const std::string torch_bytes = read_bytes(tiny().parent_path() / "views.bin");
    const std::string st_bytes = read_bytes(tiny().parent_path() / "golden.safetensors").substr(0, 4096);
    const fs::path damaged = fs::path(home.dir()) / "damaged";
    int refused = 0;
    for (int round = 0; round < 300; ++round) {
        std::string b = round % 2 == 0 ? torch_bytes : st_bytes;
        // For safetensors the damage stays in the first 2048 bytes, where the length and the JSON
        // header begin; changed tensor values further on would give the reader little to refuse.
        const std::size_t region = round % 2 == 0 ? b.size() : std::min<std::size_t>(b.size(), 2048);
        // One to four bytes change in each round: one or three for the even rounds with the
        // checkpoint, two or four for the odd ones with safetensors.
        for (int k = 0; k < 1 + round % 4; ++k) {
            b[next() % region] = static_cast<char>(next() & 0xFF);
        }
        write_bytes(damaged, b);
        // A round passes if the file is read or if ModelError is thrown, since some damage only
        // changes a value. Any other exception ends the test as a failure.
        try {
            if (round % 2 == 0) {
                read_torch_checkpoint(damaged);
            } else {
                SafetensorsFile::open(damaged);
            }
        } catch (const ModelError&) {
            ++refused;
        }
    }
    EXPECT_GT(refused, 0);
}
