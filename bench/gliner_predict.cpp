// Time of one GLiNER prediction on a 60-word and a 400-word dictation, on 2 threads
// (OMBREL_BENCH_THREADS), beside the reference Python package on the same weights and texts as
// timed when the model folder was made. The folder comes from tools/reference/make_bench_model.py
// (OMBREL_GLINER_BENCH_MODEL, default build/gliner-bench-model); bench/compare_gliner.sh times
// both sides afresh on the same cores and prints the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "ombrel/base/atomic_file.h"
#include "ombrel/engines/gliner/gliner.h"
#include "ombrel/engines/gliner/kernels.h"

#include "process_memory.h"

namespace {

using namespace ombrel::gliner;

std::string folder() {
    const char* env = std::getenv("OMBREL_GLINER_BENCH_MODEL");
    return env != nullptr ? env : OMBREL_SOURCE_DIR "/build/gliner-bench-model";
}

nlohmann::json read_json(const std::string& name) {
    auto s = ombrel::read_file(folder() + "/" + name);
    return s ? nlohmann::json::parse(*s) : nlohmann::json::object();
}

int threads() {
    const char* env = std::getenv("OMBREL_BENCH_THREADS");
    return env != nullptr ? std::max(1, std::atoi(env)) : 2;
}

const Model& model() {
    static const auto m = Model::load(folder(), LoadOptions{threads()});
    return *m;
}

void predict(benchmark::State& state, const char* key, bool reference) {
    ombrel::engines::set_reference_kernels(reference);
    const auto texts = read_json("texts.json");
    const auto python = read_json("python_timings.json");
    if (!texts.contains(key)) {
        state.SkipWithError("no bench model: run tools/reference/make_bench_model.py");
        return;
    }
    const std::string text = texts[key];
    const std::vector<std::string> labels = texts["labels"];
    std::size_t found = model().predict_entities(text, labels).size();  // warm-up
    double total_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(found = model().predict_entities(text, labels).size());
        total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double ours_ms = 1000.0 * total_s / static_cast<double>(state.iterations());
    state.counters["entities"] = static_cast<double>(found);
    state.counters["rss_MB"] = ombrel::bench::rss_mb();
    if (python.contains(key)) {
        const double py_ms = python[key].get<double>() * 1000.0;
        state.counters["python_ms"] = py_ms;
        state.counters["ours_over_python"] = ours_ms / py_ms;
    }
    ombrel::engines::set_reference_kernels(false);
}

// Dictations differ in length, and each new token count is a new shape for the products: every
// iteration here predicts a text of a length not seen before (45 to 74 words, 60 on average).
void predict_new_lengths(benchmark::State& state) {
    const auto texts = read_json("texts.json");
    if (!texts.contains("words400")) {
        state.SkipWithError("no bench model: run tools/reference/make_bench_model.py");
        return;
    }
    const std::string all = texts["words400"];
    const std::vector<std::string> labels = texts["labels"];
    std::vector<std::string> prefixes;
    std::size_t at = 0;
    for (int words = 1; words <= 74 && at != std::string::npos; ++words) {
        at = all.find(' ', at + 1);
        if (words >= 45) {
            prefixes.push_back(all.substr(0, at));
        }
    }
    model().predict_entities(all.substr(0, 200), labels);  // load and warm-up at another length
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(model().predict_entities(prefixes[i++ % prefixes.size()], labels).size());
    }
}

}  // namespace

BENCHMARK(predict_new_lengths)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK_CAPTURE(predict, words60_blas, "words60", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(predict, words400_blas, "words400", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(predict, words60_reference, "words60", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
