// ombrel-stt MODEL_DIR AUDIO_FILE [--language CODE] [--compute auto|cpu|int8|float32] [--json]
//                                 [--threads N] [--no-vad] [--reference]
// Prints the recognised text of a WAV or OGG/Opus file; with --json the segments, the language
// and the timings as one JSON object.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "ombrel/engines/common/reference.h"
#include "ombrel/engines/plugin/engines.h"
#include "ombrel/engines/whisper/audio.h"
#include "ombrel/engines/whisper/whisper.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: ombrel-stt MODEL_DIR AUDIO_FILE [--language CODE] [--compute auto|cpu|int8|float32] "
                 "[--json] [--threads N] [--no-vad] [--reference]\n");
    return 2;
}

std::string trim(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ombrel::whisper;
    using Clock = std::chrono::steady_clock;
    std::string model_dir;
    std::string audio_path;
    std::string language = "auto";
    std::string compute = "auto";
    bool json = false;
    bool vad = true;
    int threads = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--language" || a == "--compute" || a == "--threads") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--language") {
                language = v;
            } else if (a == "--compute") {
                compute = v;
            } else {
                threads = std::atoi(v.c_str());
            }
        } else if (a == "--json") {
            json = true;
        } else if (a == "--no-vad") {
            vad = false;
        } else if (a == "--reference") {
            ombrel::engines::set_reference_kernels(true);
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (model_dir.empty()) {
            model_dir = a;
        } else if (audio_path.empty()) {
            audio_path = a;
        } else {
            return usage();
        }
    }
    if (model_dir.empty() || audio_path.empty()) {
        return usage();
    }
    ModelOptions mo;
    mo.threads = threads;
    if (compute == "float32") {
        mo.compute = ComputeType::Float32;
    } else if (compute == "auto" || compute == "cpu" || compute == "int8") {
        mo.compute = ComputeType::Int8;
    } else {
        std::fprintf(stderr, "ombrel-stt: unknown compute type %s\n", compute.c_str());
        return 2;
    }
    try {
        std::ifstream in(audio_path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "ombrel-stt: cannot read %s\n", audio_path.c_str());
            return 1;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        const auto t0 = Clock::now();
        const auto model = Model::load(model_dir, mo);
        const auto t1 = Clock::now();
        const auto audio = decode_audio(ss.str());
        TranscribeOptions to;
        if (language != "auto" && !language.empty()) {
            to.language = language;
        }
        to.vad_filter = vad;
        if (vad) {
            to.vad_model = ombrel::engines::installed_speech_filter();
        }
        const auto result = transcribe(*model, audio, to);
        const auto t2 = Clock::now();
        std::string text;
        for (const auto& s : result.segments) {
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
        std::cout << j.dump(2) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ombrel-stt: %s\n", e.what());
        return 1;
    }
}
