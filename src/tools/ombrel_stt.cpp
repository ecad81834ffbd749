// ombrel-stt MODEL_DIR AUDIO_FILE|- [--language CODE] [--compute auto|int8|float32] [--json]
//                                   [--threads N] [--no-vad] [--reference]
// Prints the recognised text of a WAV or OGG/Opus file (or standard input); with --json the
// segments, the language and the timings as one JSON object.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "ombrel/base/log.h"
#include "ombrel/engines/common/reference.h"
#include "ombrel/engines/plugin/engines.h"
#include "ombrel/engines/whisper/audio.h"
#include "ombrel/engines/whisper/languages.h"
#include "ombrel/engines/whisper/whisper.h"

namespace {

// The upper limit for --threads, shared by the check, its error message and the help text.
constexpr int MAX_THREADS = 256;

// Built at run time because it quotes MAX_THREADS and the speech filter's default pause length, so
// the help follows those values when they change.
std::string usage_text() {
    return "usage: ombrel-stt MODEL_DIR AUDIO_FILE [options]\n"
           "Prints the text recognised in a WAV or OGG/Opus file; AUDIO_FILE - reads standard input.\n"
           "  --language CODE   the language spoken (auto, the default, detects it)\n"
           "  --compute TYPE    auto (int8, the default), int8 or float32\n"
           "  --threads N       threads from 1 to " +
           std::to_string(MAX_THREADS) +
           " (default: the CPUs this process may use, at most 4)\n"
           "  --no-vad          keep the pauses: the speech filter is on by default and cuts\n"
           "                    every pause of " +
           std::to_string(ombrel::whisper::VadOptions{}.min_silence_duration_ms) +
           " ms and more before recognition\n"
           "  --json            the segments, the language and the timings as JSON\n"
           "  --reference       run the scalar reference kernels (slow)\n"
           "  --help            this text\n";
}

// A mistake in the arguments: the message and the usage on standard error, status 2.
int refuse(const std::string& message) {
    // The message can contain the user's own arguments, so it is passed as data to %s and never as
    // the format itself.
    std::fprintf(stderr, "ombrel-stt: %s\n%s", message.c_str(), usage_text().c_str());
    return 2;
}

// Strips white space from both ends only. For " hi " the first kept index is 1 and the last is 2,
// so substr(1, 2) gives "hi". Text that is all white space gives "", and this case must be caught
// before the length is computed from npos.
std::string trim(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Joins the codes with single spaces, for the message that refuses an unknown language; the
// separator is left out before the first code.
std::string known_languages() {
    std::string out;
    for (std::string_view code : ombrel::whisper::language_codes()) {
        out += out.empty() ? "" : " ";
        out += code;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Standard output is the transcript (or its JSON); the speech filter's records go beside it.
    ombrel::log::to_standard_error();
    using namespace ombrel::whisper;
    using Clock = std::chrono::steady_clock;
    std::string model_dir;
    std::string audio_path;
    // Records that the argument was given, whatever its text: an empty AUDIO_FILE counts as
    // present and is not reported as missing.
    bool have_audio = false;
    std::string language = "auto";
    std::string compute = "auto";
    bool json = false;
    bool vad = true;
    // 0 means that no --threads was given. The option itself accepts only 1 and above, so the two
    // cases cannot be confused.
    int threads = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--language" || a == "--compute" || a == "--threads") {
            if (i + 1 >= argc) {
                return refuse(a + " needs a value");
            }
            const std::string v = argv[++i];
            if (a == "--language") {
                language = v;
            } else if (a == "--compute") {
                compute = v;
            } else {
                // The whole value must be a number in range. "4x" stops before the end, "abc" and
                // "" give an error, a number too large for int gives a range error, and "-1"
                // parses but fails the lower limit.
                const char* end = v.data() + v.size();
                const auto [ptr, ec] = std::from_chars(v.data(), end, threads);
                if (ec != std::errc() || ptr != end || threads < 1 || threads > MAX_THREADS) {
                    return refuse("--threads needs a whole number from 1 to " + std::to_string(MAX_THREADS) +
                                  ", not '" + v + "'");
                }
            }
        } else if (a == "--json") {
            json = true;
        } else if (a == "--no-vad") {
            vad = false;
        } else if (a == "--reference") {
            // Acts at once on a process-wide switch, so it is already set when the model is loaded
            // below.
            ombrel::engines::set_reference_kernels(true);
        } else if (a == "--help" || a == "-h") {
            std::fputs(usage_text().c_str(), stdout);
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is one character long and does not come here: it goes on to the
            // positional arguments, where it can name standard input.
            return refuse("unknown option " + a);
        } else if (model_dir.empty()) {
            model_dir = a;
        } else if (!have_audio) {
            audio_path = a;
            have_audio = true;
        } else {
            return refuse("one audio file at a time (" + a + " is one too many)");
        }
    }
    if (model_dir.empty() || !have_audio) {
        // The first positional argument fills model_dir, so when that is empty the audio file was
        // not given either.
        return refuse(model_dir.empty() ? "MODEL_DIR and AUDIO_FILE are missing" : "AUDIO_FILE is missing");
    }
    if (compute != "auto" && compute != "int8" && compute != "float32") {
        return refuse("unknown compute type '" + compute + "' (auto, int8 or float32)");
    }
    const auto& codes = language_codes();
    // Checked before the model is loaded, so a mistyped code is refused at once with status 2.
    if (language != "auto" && std::find(codes.begin(), codes.end(), language) == codes.end()) {
        return refuse("unknown language '" + language + "'; the codes are auto " + known_languages());
    }
    ModelOptions mo;
    mo.threads = threads;
    // Both "auto" and "int8" end up as Int8; unknown names were refused above.
    mo.compute = compute == "float32" ? ComputeType::Float32 : ComputeType::Int8;
    try {
        // The whole input is read into memory before the clock starts, so a slow disk or pipe does
        // not count in load_ms.
        std::ostringstream ss;
        if (audio_path == "-") {
            ss << std::cin.rdbuf();
        } else {
            std::ifstream in(audio_path, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "ombrel-stt: cannot read %s\n", audio_path.c_str());
                return 1;
            }
            ss << in.rdbuf();
        }
        const auto t0 = Clock::now();
        const auto model = Model::load(model_dir, mo);
        const auto t1 = Clock::now();
        // Decoding comes after t1 and therefore counts in transcribe_ms. With t0 at 0, t1 at 800
        // and t2 at 2000 ms, load_ms is 800 and transcribe_ms is 1200.
        const auto audio = decode_audio(ss.str());
        TranscribeOptions to;
        // For "auto" the field keeps its default, and the language reported comes from the result.
        if (language != "auto") {
            to.language = language;
        }
        to.vad_filter = vad;
        if (vad) {
            // The filter's model is looked up only when the filter is on; --no-vad skips this
            // step.
            to.vad_model = ombrel::engines::installed_speech_filter();
        }
        const auto result = transcribe(*model, audio, to);
        const auto t2 = Clock::now();
        std::string text;
        for (const auto& s : result.segments) {
            // Segments are joined without a separator, so any space between them must come from
            // their own text. Only the ends of the joined text are trimmed; the segments in the
            // JSON keep their text unchanged.
            text += s.text;
        }
        text = trim(text);
        if (!json) {
            std::cout << text << "\n";
            return 0;
        }
        nlohmann::ordered_json j;
        j["text"] = text;
        j["language"] = result.language;
        j["language_probability"] = result.language_probability;
        j["duration_s"] = result.duration_s;
        j["duration_after_vad_s"] = result.duration_after_vad_s;
        j["load_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
        j["transcribe_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1).count();
        // Set to an array before the loop so that a recording without segments gives [] and not
        // null.
        j["segments"] = nlohmann::ordered_json::array();
        for (const auto& s : result.segments) {
            j["segments"].push_back({{"id", s.id},
                                     {"start", s.start},
                                     {"end", s.end},
                                     {"text", s.text},
                                     {"tokens", s.tokens},
                                     {"avg_logprob", s.avg_logprob},
                                     {"compression_ratio", s.compression_ratio},
                                     {"no_speech_prob", s.no_speech_prob},
                                     {"temperature", s.temperature}});
        }
        // The object is turned into a string before anything is written, so if dump throws,
        // standard output stays empty and the handler below reports the error.
        std::cout << j.dump(2) << "\n";
        return 0;
    } catch (const std::exception& e) {
        // Errors thrown while loading, decoding or transcribing end here with status 1, apart from
        // status 2 for mistakes in the arguments.
        std::fprintf(stderr, "ombrel-stt: %s\n", e.what());
        return 1;
    }
}
