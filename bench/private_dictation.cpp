// One private dictation through the program's own code path, the part that runs on this
// machine: recognition (stt_local, the engines library loaded as the program loads it, the
// configured model size, no thread setting) and redaction (regular expressions, then the GLiNER
// recogniser through the same library). bench/compare_private.sh runs it beside a Python script
// doing the same with faster-whisper and gliner.
//   BM_PrivateDictation/<seconds>   one dictation of OMBREL_BENCH_AUDIO_DIR/clip<seconds>.wav
//   BM_PrivateRecognition/<seconds> its recognition alone
// Environment: OMBREL_BENCH_MODELS, a models folder holding whisper/<size>/ and gliner/;
// OMBREL_BENCH_WHISPER_SIZE (default "base.en"); OMBREL_BENCH_COMPUTE (default "auto", int8);
// OMBREL_BENCH_TRANSCRIPT, a file to write the last transcript to (compared with the other side's).
// The counters: words recognised, placeholders made, the engines' team size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ombrel/base/cpu_budget.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/dictation/redact.h"
#include "ombrel/dictation/stt_local.h"
#include "ombrel/settings/config.h"

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// A private home whose models folder is the benchmark's.
const std::string& models_dir() {
    static const std::string dir = [] {
        const std::string models = env_or("OMBREL_BENCH_MODELS", "");
        if (models.empty()) {
            return std::string();
        }
        char home[] = "/tmp/ombrel-bench-XXXXXX";
        ::setenv("OMBREL_HOME", ::mkdtemp(home), 1);
        std::filesystem::create_symlink(std::filesystem::absolute(models), std::string(home) + "/models");
        ombrel::log::init(std::string(home) + "/bench.log");
        ombrel::log::to_standard_error();  // standard output carries the results
        return ombrel::paths::get_models_dir();
    }();
    return dir;
}

// The clip's bytes, or empty after marking the run skipped.
std::string read_clip(benchmark::State& state) {
    if (models_dir().empty()) {
        state.SkipWithError("OMBREL_BENCH_MODELS is not set");
        return {};
    }
    const std::string clip = env_or("OMBREL_BENCH_AUDIO_DIR", ".") + "/clip" + std::to_string(state.range(0)) + ".wav";
    std::ifstream in(clip, std::ios::binary);
    if (!in) {
        state.SkipWithError(("cannot read " + clip).c_str());
        return {};
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

ombrel::Json private_settings() {
    ombrel::Json values = ombrel::config::DEFAULTS();
    values["mode"] = "local";
    values["language"] = "en";
    values["stt"] = {{"model_size", env_or("OMBREL_BENCH_WHISPER_SIZE", "base.en")},
                     {"compute", env_or("OMBREL_BENCH_COMPUTE", "auto")}};
    return values;
}

void save_transcript(const std::string& text) {
    const std::string path = env_or("OMBREL_BENCH_TRANSCRIPT", "");
    if (!path.empty()) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
}

void BM_PrivateDictation(benchmark::State& state) {
    const ombrel::Recording recording{read_clip(state)};
    if (recording.bytes.empty()) {
        return;
    }
    const ombrel::Json values = private_settings();
    const ombrel::Config config(values);
    const auto labels = ombrel::redact::labels_from_json(values["redaction"]["labels"]);
    const ombrel::redact::Redactor redactor;  // the private-mode library's engine, as in the program
    // The first dictation loads both models; the timed ones find them loaded.
    ombrel::stt_local::transcribe(recording, config);
    redactor.redact("warm up", labels, models_dir());
    double words = 0;
    double placeholders = 0;
    std::string text;
    for (auto _ : state) {
        const ombrel::Json result = ombrel::stt_local::transcribe(recording, config);
        text = result["text"].get<std::string>();
        const auto [redacted, map] = redactor.redact(text, labels, models_dir());
        words = static_cast<double>(result["word_count"].get<std::int64_t>());
        placeholders = static_cast<double>(map.size());
        benchmark::DoNotOptimize(redacted);
    }
    save_transcript(text);
    if (redactor.gliner_load_failed()) {
        state.SkipWithError(("the recogniser did not load: " + redactor.gliner_load_error_detail()).c_str());
        return;
    }
    state.counters["words"] = words;
    state.counters["placeholders"] = placeholders;
    state.counters["cpus"] = ombrel::cpu_budget::available_cpus();
}
BENCHMARK(BM_PrivateDictation)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PrivateRecognition(benchmark::State& state) {
    const ombrel::Recording recording{read_clip(state)};
    if (recording.bytes.empty()) {
        return;
    }
    const ombrel::Config config(private_settings());
    ombrel::stt_local::transcribe(recording, config);
    double words = 0;
    for (auto _ : state) {
        const ombrel::Json result = ombrel::stt_local::transcribe(recording, config);
        words = static_cast<double>(result["word_count"].get<std::int64_t>());
        benchmark::DoNotOptimize(words);
    }
    state.counters["words"] = words;
    state.counters["cpus"] = ombrel::cpu_budget::available_cpus();
}
BENCHMARK(BM_PrivateRecognition)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
