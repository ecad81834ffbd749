// The private-mode engines library, loaded the way the program loads it: it gives the results of
// the engines linked in, its log records join the program's log, and a missing or foreign
// library is a clear error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ombrel/base/paths.h"
#include "ombrel/dictation/engines_plugin.h"
#include "ombrel/engines/plugin/engines.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"
#include "testing/wav.h"
#include "whisper_fixtures.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

std::string fixtures() {
    const char* env = std::getenv("OMBREL_TEST_FIXTURES");
    return env != nullptr ? env : OMBREL_SOURCE_DIR "/tests/fixtures";
}

std::string wav_of(const std::vector<float>& samples) {
    std::string data;
    for (float s : samples) {
        testing::put_le(data, static_cast<std::uint32_t>(static_cast<std::int16_t>(std::lround(s * 32767))), 2);
    }
    std::string w = "RIFF";
    testing::put_le(w, static_cast<std::uint32_t>(36 + data.size()), 4);
    w += "WAVEfmt ";
    for (std::uint32_t v : {16u, 1u | (1u << 16), 16000u, 32000u, 2u | (16u << 16)}) {
        testing::put_le(w, v, 4);
    }
    w += "data";
    testing::put_le(w, static_cast<std::uint32_t>(data.size()), 4);
    return w + data;
}

TEST(EnginesPlugin, RecognisesTextLikeTheEngineLinkedIn) {
    testing::LogCapture logs;
    PrivateEngines& plugin = engines_plugin::engines();
    PrivateEngines& linked = engines::private_engines();
    ASSERT_NE(&plugin, &linked);
    EXPECT_TRUE(logs.has("Private-mode engines loaded from " + paths::get_engines_plugin_path()));
    EXPECT_EQ(&engines_plugin::engines(), &plugin);  // loaded once

    const std::string gliner = fixtures() + "/gliner/tiny";
    const std::string text = "John Smith visited Dr Alice Brown at the clinic on Monday.";
    const std::vector<std::string> labels = {"person name", "", "date"};
    const auto got = plugin.load_recogniser(gliner)->predict_entities(text, labels, 0.3);
    const auto want = linked.load_recogniser(gliner)->predict_entities(text, labels, 0.3);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, want[i].start);
        EXPECT_EQ(got[i].end, want[i].end);
        EXPECT_EQ(got[i].label, want[i].label);
        EXPECT_EQ(got[i].score, want[i].score);
    }
    // Both copies warned, and the library's warning reached this program's log.
    EXPECT_EQ(logs.count("GLiNER: label '' skipped"), 2);

    // The engines' failures arrive as exceptions that name the folder.
    try {
        plugin.load_recogniser("/nonexistent/gliner");
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "model folder /nonexistent/gliner does not exist");
    }
}

// A whole recognition takes minutes under the sanitizers: this one runs in the normal build.
TEST(EnginesPlugin, SpeechRecognitionLikeTheEngineLinkedIn) {
    PrivateEngines& plugin = engines_plugin::engines();
    PrivateEngines& linked = engines::private_engines();
    const std::string whisper = testing::whisper_fixtures() + "/tiny-en-float32";
    const std::string audio = wav_of(testing::fixture_audio(16000, 5));
    // No language given: the model's own answer comes back with the text.
    const auto heard = plugin.load_speech_model(whisper, false)->transcribe(audio, "");
    EXPECT_EQ(heard, linked.load_speech_model(whisper, false)->transcribe(audio, ""));
    EXPECT_FALSE(heard.first.empty());  // the random model always says something
    EXPECT_EQ(heard.second, "en");      // all an English-only model can detect
}

TEST(EnginesPlugin, AMissingOrForeignLibraryIsAClearError) {
    testing::TempHome home;
    const std::string missing = home.dir() + "/lib/ombrel/libombrel-engines.so";
    const std::string text = home.dir() + "/libombrel-engines.so";
    std::ofstream(text) << "not a library";
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {missing, "The private-mode engines are not installed (" + missing + " is missing)"},
        {home.dir(), "The private-mode engines are not installed (" + home.dir() + " is missing)"},
        {text, "The private-mode engines cannot be loaded (" + text + ": "},
        {OMBREL_FOREIGN_LIBRARY, "The private-mode engines cannot be loaded (" OMBREL_FOREIGN_LIBRARY
                                 " is not the engines library of this version)"},
    };
    for (const auto& c : cases) {
        try {
            engines_plugin::load(c.path);
            ADD_FAILURE() << c.path << " loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
        }
    }
}

}  // namespace
}  // namespace ombrel
