// The model folder loader: the generated fixture files read back exactly, and every damaged
// file is refused with an error that names what is wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engines/whisper_fixtures.h"
#include "ombrel/engines/whisper/whisper.h"

namespace ombrel::whisper {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::whisper_fixtures;

// Serialises a ModelBin in the version 6 layout, so that a test can damage one field.
struct Writer {
    // Raw bytes, not text: the string may hold zeros anywhere, and its size is the file length.
    std::string out;
    template <typename T>
    void put(T v) {
        // Copies the value's bytes in host order. Fields go in one at a time, so no struct padding
        // gets between them; the byte-for-byte check against a fixture holds on a little-endian
        // machine.
        out.append(reinterpret_cast<const char*>(&v), sizeof(T));
    }
    void str(const std::string& s) {
        // The stored length counts the terminating zero: an 11-character name is written as 12,
        // then 11 characters and one zero byte. No real string therefore has length 0.
        put(static_cast<std::uint16_t>(s.size() + 1));
        out += s;
        out += '\0';
    }
};

// Writes from v.bytes, so the tests hand it models from parse_model_bin, which come from a string
// in memory. Names are written from the map keys, not from Variable::name, and entries go out in
// the map's own order.
std::string serialise(const ModelBin& bin) {
    Writer w;
    w.put<std::uint32_t>(6);
    w.str(bin.spec_name);
    w.put<std::uint32_t>(bin.spec_revision);
    w.put<std::uint32_t>(static_cast<std::uint32_t>(bin.variables.size()));
    for (const auto& [name, v] : bin.variables) {
        w.str(name);
        // A scalar has an empty shape: it writes rank 0 and no dimensions, and its data type
        // follows at once.
        w.put<std::uint8_t>(static_cast<std::uint8_t>(v.shape.size()));
        for (auto d : v.shape) {
            w.put<std::uint32_t>(d);
        }
        w.put<std::uint8_t>(static_cast<std::uint8_t>(v.dtype));
        // The byte count comes from the payload itself and not from shape times element size. A
        // test that resizes only the payload thus gets a file whose two sizes disagree.
        w.put<std::uint32_t>(static_cast<std::uint32_t>(v.bytes.size()));
        w.out.append(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
    }
    w.put<std::uint32_t>(static_cast<std::uint32_t>(bin.aliases.size()));
    for (const auto& [alias, target] : bin.aliases) {
        w.str(alias);
        w.str(target);
    }
    return w.out;
}

// A private, writable copy of one fixture folder. Tests overwrite or delete files in it without
// touching the shared fixtures, and the folder goes away with the object, also when an ASSERT
// leaves the test early.
class TempModel {
  public:
    explicit TempModel(const std::string& fixture) {
        char tmpl[] = "/tmp/ombrel-whisper-XXXXXX";
        // mkdtemp fills in the X characters in place, which is why the template is a local array
        // and not a string literal.
        dir_ = ::mkdtemp(tmpl);
        for (const char* f : {"model.bin", "config.json", "vocabulary.json", "tokenizer.json"}) {
            fs::copy_file(whisper_fixtures() + "/" + fixture + "/" + f, dir_ + "/" + f);
        }
    }
    ~TempModel() {
        // The error_code overload reports a failed removal without throwing, as a destructor must
        // not throw.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end
    // of the statement, before the caller loads the folder.
    void write(const std::string& name, const std::string& data) const {
        std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << data;
    }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
};

// Turns the outcome of a load into text to search. A load that succeeds gives "(loaded)", which
// matches none of the expected messages and shows up in the failure output. Exceptions other than
// ModelError pass through and fail the test.
std::string load_error(const std::string& dir) {
    try {
        Model::load(dir, ModelOptions{ComputeType::Float32, 1});
    } catch (const ModelError& e) {
        return e.what();
    }
    return "(loaded)";
}

TEST(WhisperModelBin, ReadsTheConvertedFilesWithAliasAndScales) {
    const ModelBin f32 = read_model_bin(whisper_fixtures() + "/tiny-multi-float32/model.bin");
    const ModelBin i8 = read_model_bin(whisper_fixtures() + "/tiny-multi-int8/model.bin");
    EXPECT_EQ(f32.version, 6u);
    EXPECT_EQ(f32.spec_name, "WhisperSpec");
    EXPECT_EQ(f32.spec_revision, 3u);
    EXPECT_EQ(f32.aliases.at("decoder/projection/weight"), "decoder/embeddings/weight");
    // Compares pointers: the alias must resolve to the very same variable, not to an equal copy.
    EXPECT_EQ(f32.find("decoder/projection/weight"), f32.find("decoder/embeddings/weight"));
    EXPECT_EQ(f32.find("encoder/num_heads")->scalar(), 1.0);
    EXPECT_EQ(f32.find("decoder/activation")->scalar(), 3.0);
    // Every int8 weight dequantizes (q / scale) to the float32 file's value within half a step.
    int checked = 0;
    for (const auto& [name, v] : i8.variables) {
        // Scalars stored as int8 are plain settings without a scale, so only int8 tensors are
        // compared.
        if (v.dtype != DType::Int8 || v.shape.empty()) {
            continue;
        }
        const auto scale = i8.find(name + "_scale")->to_float();
        const auto q = v.to_float();
        const auto w = f32.find(name)->to_float();
        ASSERT_EQ(q.size(), w.size()) << name;
        // Each row has one scale. With 6 values and 2 scales, cols is 3, so element 4 belongs to
        // row 4 / 3 = 1 and uses scale[1].
        const std::size_t cols = q.size() / scale.size();
        for (std::size_t i = 0; i < q.size(); ++i) {
            // Rounding to the nearest integer is off by at most 0.5, which is 0.5 / scale after
            // division: for a scale of 100, 0.005. The extra 1e-7 allows for float rounding in the
            // test's own arithmetic.
            ASSERT_LE(std::fabs(q[i] / scale[i / cols] - w[i]), 0.5f / scale[i / cols] + 1e-7f) << name << " " << i;
        }
        ++checked;
    }
    // Guards against a loop that skipped nearly everything and so proved nothing.
    EXPECT_GT(checked, 10);
    EXPECT_EQ(i8.find("encoder/conv1/weight")->dtype, DType::Int8);
}

// A mapped file reads like one copied into memory, also after a payload's pages were let go.
TEST(WhisperModelBin, MappedPayloadsReadLikeCopiedOnes) {
    const std::string path = whisper_fixtures() + "/tiny-multi-int8/model.bin";
    const ModelBin mapped = read_model_bin(path);
    const ModelBin copied = parse_model_bin(read_bytes(path));
    ASSERT_EQ(mapped.variables.size(), copied.variables.size());
    for (const auto& [name, v] : mapped.variables) {
        const auto want = copied.variables.at(name).payload();
        ASSERT_NE(v.mapped, nullptr) << name;
        ASSERT_TRUE(std::equal(v.payload().begin(), v.payload().end(), want.begin(), want.end())) << name;
        // The second comparison must find the same bytes through the same variable, so release may
        // drop pages but not the mapping.
        v.release();
        ASSERT_TRUE(std::equal(v.payload().begin(), v.payload().end(), want.begin(), want.end())) << name;
    }
}

TEST(WhisperModelBin, RefusesDamagedFiles) {
    const std::string good = read_bytes(whisper_fixtures() + "/tiny-en-float32/model.bin");
    ModelBin bin = parse_model_bin(good);
    ASSERT_EQ(serialise(bin), good);  // the writer above is faithful

    struct Damage {
        const char* what;
        std::string data;
        const char* message;
    };
    // Each change is made to a fresh copy, so one case's damage never reaches the next.
    auto with = [&](auto change) {
        ModelBin copy = bin;
        change(copy);
        return serialise(copy);
    };
    std::string bad_size = good;
    std::vector<Damage> cases = {
        {"empty", "", "truncated"},
        {"three bytes", good.substr(0, 3), "truncated"},
        {"cut in the header", good.substr(0, 10), "truncated"},
        {"cut in the middle", good.substr(0, good.size() / 2), "truncated"},
        {"last byte missing", good.substr(0, good.size() - 1), "truncated"},
        {"trailing bytes", good + "xy", "unexpected bytes"},
        {"version 7", with([](ModelBin&) {}).replace(0, 4, std::string("\x07\0\0\0", 4)),
         "unsupported binary version 7"},
        {"payload size", with([](ModelBin& b) { b.variables["decoder/layer_norm/beta"].bytes.resize(12); }),
         "holds 12 bytes"},
        {"unknown dtype",
         with([](ModelBin& b) { b.variables["decoder/layer_norm/beta"].dtype = static_cast<DType>(9); }),
         "unknown data type 9"},
        {"alias to nothing", with([](ModelBin& b) { b.aliases["x/weight"] = "no/such"; }), "missing variable no/such"},
    };
    // Only ModelError counts as a refusal, and its text must contain the expected part; any other
    // exception ends the test as a failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parse_model_bin(c.data);
            ADD_FAILURE() << "accepted";
        } catch (const ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // An empty string length is refused rather than read as a name.
    std::string zero_name = good;
    // Skips the version (4), the name's length (2), the name with its zero, the revision (4) and
    // the variable count (4). An 11-character spec name gives 4 + 2 + 12 + 4 + 4 = 26.
    const std::size_t first_name = 4 + 2 + bin.spec_name.size() + 1 + 4 + 4;
    // Both bytes of the 16-bit length are cleared; clearing one could leave a nonzero length.
    zero_name[first_name] = 0;
    zero_name[first_name + 1] = 0;
    EXPECT_THROW(parse_model_bin(zero_name), ModelError);
}

// The cases in the table are written back as well-formed files, so it is the check of the model's
// contents that has to refuse them, not the parser's size checks.
TEST(WhisperModelLoad, NamesTheVariableShapeOrFileThatIsWrong) {
    const std::string good = read_bytes(whisper_fixtures() + "/tiny-en-float32/model.bin");
    const ModelBin bin = parse_model_bin(good);
    struct Case {
        const char* what;
        std::function<void(ModelBin&)> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"missing variable", [](ModelBin& b) { b.variables.erase("decoder/layer_1/ffn/linear_1/bias"); },
         "missing variable decoder/layer_1/ffn/linear_1/bias"},
        {"wrong shape",
         [](ModelBin& b) {
             auto& v = b.variables["encoder/layer_0/self_attention/linear_1/weight"];
             // [32, 32] becomes [64, 16]. Both hold 1024 elements, so the payload size still fits
             // and only the comparison with the expected shape can notice.
             v.shape = {v.shape[1] * 2, v.shape[0] / 2};
         },
         "encoder/layer_0/self_attention/linear_1/weight has shape [64, 16], expected [32, 32]"},
        {"integer layer norm",
         [](ModelBin& b) {
             auto& v = b.variables["encoder/layer_norm/gamma"];
             // int32 elements are four bytes like float32 ones, so the payload size stays right
             // and the type alone is wrong.
             v.dtype = DType::Int32;
         },
         "encoder/layer_norm/gamma has type int32"},
        {"tanh activation",
         [](ModelBin& b) {
             auto& v = b.variables["decoder/activation"];
             v.bytes = {1};
         },
         "decoder/activation is 1"},
        {"other model", [](ModelBin& b) { b.spec_name = "TransformerSpec"; }, "a TransformerSpec model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempModel m("tiny-en-float32");
        ModelBin copy = bin;
        // The change is applied to this case's copy; bin stays intact for the later cases.
        c.change(copy);
        m.write("model.bin", serialise(copy));
        const std::string error = load_error(m.dir());
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    {
        TempModel m("tiny-en-float32");
        m.write("vocabulary.json", "[\"a\", \"b\"]");
        EXPECT_NE(load_error(m.dir()).find("missing token"), std::string::npos);
    }
    {
        TempModel m("tiny-en-float32");
        m.write("config.json", "{not json");
        EXPECT_NE(load_error(m.dir()).find("config.json"), std::string::npos);
    }
    {
        TempModel m("tiny-en-float32");
        fs::remove(m.dir() + "/model.bin");
        EXPECT_NE(load_error(m.dir()).find("no model.bin"), std::string::npos);
    }
}

// A model that stores its output layer apart from the embedding looks tokens up in the
// embedding held in the compute type (int8 rows dequantized on lookup, as CTranslate2 does): with
// both tables equal, every logit is the tied model's, which the parity tests hold to the reference.
TEST(WhisperModelLoad, UntiedEmbeddingLooksUpLikeTheTiedOne) {
    struct Case {
        const char* fixture;
        ComputeType compute;
    };
    for (const Case& c : {Case{"tiny-multi-int8", ComputeType::Int8}, Case{"tiny-multi-float32", ComputeType::Int8},
                          Case{"tiny-en-float16", ComputeType::Float32}}) {
        SCOPED_TRACE(c.fixture);
        TempModel tied(c.fixture);
        TempModel untied(c.fixture);
        ModelBin bin = parse_model_bin(read_bytes(tied.dir() + "/model.bin"));
        // Exactly one alias must go. If none were removed, the second model would still be tied
        // and the comparison would show nothing.
        ASSERT_EQ(bin.aliases.erase("decoder/projection/weight"), 1u);
        // The scales must be copied along with int8 weights. Models stored as float have no
        // "_scale" variable, and the lookup simply skips it.
        for (const char* suffix : {"", "_scale"}) {
            auto it = bin.variables.find(std::string("decoder/embeddings/weight") + suffix);
            if (it != bin.variables.end()) {
                Variable v = it->second;
                v.name = std::string("decoder/projection/weight") + suffix;
                bin.variables[v.name] = v;
            }
        }
        untied.write("model.bin", serialise(bin));
        const auto a = Model::load(tied.dir(), ModelOptions{c.compute, 1});
        const auto b = Model::load(untied.dir(), ModelOptions{c.compute, 1});
        const int D = a->dims().d_model;
        // Stands for an encoder output of 8 positions with D values each; start gets the same 8.
        std::vector<float> enc(static_cast<std::size_t>(8) * D);
        for (std::size_t i = 0; i < enc.size(); ++i) {
            // Repeatable values between -1 and 1, the same for both models, so no audio or encoder
            // run is needed.
            enc[i] = std::sin(0.37f * static_cast<float>(i));
        }
        // The last vocabulary id is included so that the final row of the embedding table is
        // looked up too.
        const std::vector<int> tokens{a->tokenizer().special().sot, 5, 17, a->dims().vocab - 1};
        DecoderState sa = a->start(enc, 8);
        DecoderState sb = b->start(enc, 8);
        // Exact equality, with no tolerance: equal tables must lead to the same arithmetic in both
        // models.
        EXPECT_EQ(a->decode(sa, tokens, {0, 1, 2, 3}), b->decode(sb, tokens, {0, 1, 2, 3}));
    }
}

TEST(WhisperModelLoad, ReadsVocabularyTxtLikeJson) {
    TempModel m("tiny-multi-float32");
    const auto json = nlohmann::json::parse(read_bytes(m.dir() + "/vocabulary.json"));
    std::string txt;
    for (const auto& t : json) {
        txt += t.get<std::string>() + "\r\n";  // every line ends in CR LF: both are line ends
    }
    // The JSON file has to go, so that the text file is the only vocabulary in the folder.
    fs::remove(m.dir() + "/vocabulary.json");
    m.write("vocabulary.txt", txt);
    const auto from_txt = Tokenizer::load(m.dir());
    // Sizes must agree before the loop below uses one index for both lists.
    ASSERT_EQ(from_txt.size(), static_cast<int>(json.size()));
    EXPECT_TRUE(from_txt.multilingual());  // the empty-string line is kept
    for (int i = 0; i < from_txt.size(); ++i) {
        ASSERT_EQ(from_txt.token(i), json[static_cast<std::size_t>(i)].get<std::string>()) << i;
    }
}

TEST(WhisperTokenizer, DecodesBytesAcrossTokensLossily) {
    // Byte-level tokens: "Ã" + "©" are the two bytes of "é"; "Ġ" is a space.
    std::vector<std::string> tokens = {"\xC3\x83", "\xC2\xA9", "\xC4\xA0", "ab", "\xC3\xBF", ""};
    for (const char* s : {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|translate|>", "<|transcribe|>",
                          "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>", "<|0.00|>"}) {
        tokens.push_back(s);
    }
    const auto tok = Tokenizer::from_tokens(tokens);
    EXPECT_TRUE(tok.multilingual());
    // The six byte-level tokens take ids 0 to 5, so the specials start at 6 and "<|0.00|>" gets
    // 15.
    EXPECT_EQ(tok.special().eot, 6);
    EXPECT_EQ(tok.special().language_count, 1);
    // Id 2 gives the space, 3 gives "ab", and 0 and 1 give bytes C3 and A9. The bytes must be
    // joined before UTF-8 is checked, since neither is valid alone.
    EXPECT_EQ(tok.decode({2, 3, 0, 1}), " ab\xC3\xA9");
    // The lone C3 becomes U+FFFD, bytes EF BF BD, and "ab" survives. The expected literal is split
    // because a and b are hex digits and would otherwise extend the \xBD escape.
    EXPECT_EQ(tok.decode({0, 3}),
              "\xEF\xBF\xBD"
              "ab");                                            // a lead byte without its continuation
    // Two bad bytes give two replacement characters; they are not merged into one.
    EXPECT_EQ(tok.decode({4, 4}), "\xEF\xBF\xBD\xEF\xBF\xBD");  // 0xFF is never valid
    EXPECT_EQ(tok.decode({5, 3, 6, 7, 15}), "ab");              // empty token; specials and timestamps skipped
}

}  // namespace
}  // namespace ombrel::whisper
