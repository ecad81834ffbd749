// The ombrel-stt tool's command line, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/temp_home.h"
#include "testing/wav.h"
#include "whisper_fixtures.h"

namespace ombrel {
namespace {

struct SttRun {
    // Stays -1 unless the run ended in a normal exit, so it cannot equal the 0, 1 or 2 that the
    // tests expect.
    int status = -1;
    std::string out;
    std::string err;
};

// Hands one line to the shell with each argument in single quotes, so spaces and empty arguments
// reach the tool unchanged; an argument or path that itself holds a single quote would break the
// line. Each run overwrites "out" and "err" in dir, so one folder serves many runs as long as they
// follow one another.
SttRun run_stt(const testing::TempHome& dir, const std::vector<std::string>& args, const std::string& stdin_file = "") {
    std::string command = "'" OMBREL_STT_TOOL "'";
    for (const std::string& a : args) {
        command += " '" + a + "'";
    }
    // Without an input file, /dev/null gives an immediate end of file, so a run that reads
    // standard input cannot wait on the terminal.
    command += " >'" + dir.path("out") + "' 2>'" + dir.path("err") + "' <'" +
               (stdin_file.empty() ? std::string("/dev/null") : stdin_file) + "'";
    const int raw = std::system(command.c_str());
    SttRun r;
    // std::system returns a wait status, not the exit code: on Linux an exit with 2 comes back as
    // 512. WEXITSTATUS has a meaning only after a normal exit, hence the test first.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = dir.read("out");
    r.err = dir.read("err");
    return r;
}

TEST(OmbrelStt, CommandLineTable) {
    testing::TempHome dir;
    dir.write("tone.wav", testing::make_wav(16000, 1, 16, 8000));
    const std::string model = testing::whisper_fixtures() + "/tiny-multi-int8";
    const std::string wav = dir.path("tone.wav");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // a part of standard error ("" = standard error stays empty)
    };
    // The thread rows cover text without digits, a value below the range, digits with a trailing
    // letter and a value above the range; a parser that stops at the first non-digit would take 2x
    // for 2. Status 2 marks a refused command line, status 1 a well-formed one whose audio cannot
    // be read.
    const std::vector<Case> cases = {
        {{model, wav, "--threads", "abc"}, 2, "--threads needs a whole number from 1 to 256, not 'abc'"},
        {{model, wav, "--threads", "0"}, 2, "--threads needs a whole number from 1 to 256, not '0'"},
        {{model, wav, "--threads", "2x"}, 2, "not '2x'"},
        {{model, wav, "--threads", "9999"}, 2, "not '9999'"},
        {{model, wav, "--language"}, 2, "ombrel-stt: --language needs a value\nusage: "},
        {{model, wav, "--threads"}, 2, "--threads needs a value"},
        // Refused before the model loads (this folder does not exist), naming the valid codes.
        {{"/nonexistent/model", wav, "--language", "xx"}, 2, "unknown language 'xx'; the codes are auto en zh de"},
        {{model, wav, "--compute", "cpu"}, 2, "unknown compute type 'cpu' (auto, int8 or float32)"},
        {{model, wav, "--compute", "float16"}, 2, "unknown compute type 'float16'"},
        {{model, wav, "--bogus"}, 2, "unknown option --bogus"},
        {{model}, 2, "AUDIO_FILE is missing"},
        {{model, wav, wav}, 2, "one too many"},
        {{model, dir.path("absent.wav")}, 1, "cannot read"},
    };
    for (const Case& c : cases) {
        const SttRun r = run_stt(dir, c.args);
        std::string line;
        for (const auto& a : c.args) {
            line += a + " ";
        }
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << line;
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\n" << r.err;
            EXPECT_EQ(r.out, "") << line;
        }
    }
}

TEST(OmbrelStt, HelpGoesToStandardOutputAndStatesTheDefaults) {
    testing::TempHome dir;
    const SttRun r = run_stt(dir, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can match only at the very start, so this is a prefix test: nothing
    // may come before the usage line.
    EXPECT_EQ(r.out.rfind("usage: ombrel-stt MODEL_DIR AUDIO_FILE", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("the speech filter is on by default"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("AUDIO_FILE - reads standard input"), std::string::npos) << r.out;
}

// A whole run, with the options the table refuses given in their valid forms.
TEST(OmbrelStt, DashReadsStandardInput) {
    testing::TempHome dir;
    dir.write("tone.wav", testing::make_wav(16000, 1, 16, 12000, 220.0));
    const std::string model = testing::whisper_fixtures() + "/tiny-multi-int8";
    const SttRun r =
        run_stt(dir, {model, "-", "--no-vad", "--json", "--threads", "2", "--language", "de", "--compute", "int8"},
                dir.path("tone.wav"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto j = nlohmann::json::parse(r.out);
    // 12000 frames at 16000 Hz last 0.75 s, which a double holds exactly, so plain equality is
    // enough.
    EXPECT_EQ(j["duration_s"], 0.75);
    EXPECT_EQ(j["language"], "de");
    // Nothing on standard input is no audio, not a crash.
    const SttRun empty = run_stt(dir, {model, "-"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("ombrel-stt: "), std::string::npos);
}

// With the speech filter on (the default), what the filter logs on loading stays off standard
// output, which holds only the JSON.
TEST(OmbrelStt, JsonWithTheFilterOnIsAloneOnStandardOutput) {
    testing::TempHome dir;
    dir.write("tone.wav", testing::make_wav(16000, 1, 16, 12000, 220.0));
    const std::string model = testing::whisper_fixtures() + "/tiny-multi-int8";
    const SttRun r = run_stt(dir, {model, dir.path("tone.wav"), "--json", "--language", "en"});
    ASSERT_EQ(r.status, 0) << r.err;
    // accept wants the whole text to be one JSON value, so a single log line before or after it
    // fails the test.
    ASSERT_TRUE(nlohmann::json::accept(r.out)) << r.out;
    EXPECT_EQ(nlohmann::json::parse(r.out)["duration_s"], 0.75);
    // Shows that the filter really logged something; without this check a run with the filter off
    // would pass too.
    EXPECT_NE(r.err.find("Speech filter"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ombrel
