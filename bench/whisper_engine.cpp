// Our Whisper engine on a model folder: one 30-second encoder pass and the decoding of a fixed
// number of tokens (end of text suppressed), as bench/compare_whisper.sh runs it beside
// faster-whisper. Environment: OMBREL_BENCH_WHISPER_MODEL (folder), OMBREL_BENCH_COMPUTE
// (int8|float32), OMBREL_BENCH_THREADS (default 2), OMBREL_BENCH_TOKENS (default 100).
// Without a model folder the benchmarks use tests/fixtures/whisper/tiny-en-float32.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "ombrel/engines/whisper/audio.h"
#include "ombrel/engines/whisper/whisper.h"

#include "process_memory.h"

namespace {

using namespace ombrel::whisper;

// A variable set to the empty string counts as unset and gives the fallback.
std::string env(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : fallback;
}

// What both benchmarks need, prepared once: the model, one padded window of features and its
// encoder output. The order matters, since the options must be set before the load and the mel
// count comes from the loaded model.
struct Setup {
    std::shared_ptr<const Model> model;
    std::vector<float> window;
    std::vector<float> encoded;
    double rss_before = 0;
    double rss_loaded = 0;
    int tokens = 100;

    Setup() {
        const std::string dir =
            env("OMBREL_BENCH_WHISPER_MODEL", OMBREL_SOURCE_DIR "/tests/fixtures/whisper/tiny-en-float32");
        ModelOptions options;
        options.compute = env("OMBREL_BENCH_COMPUTE", "int8") == "float32" ? ComputeType::Float32 : ComputeType::Int8;
        options.threads = std::atoi(env("OMBREL_BENCH_THREADS", "2").c_str());
        tokens = std::atoi(env("OMBREL_BENCH_TOKENS", "100").c_str());
        // Read right before and right after the load, ahead of the audio work, so that the
        // difference leaves out the buffers made below.
        rss_before = ombrel::bench::rss_mb();
        model = Model::load(dir, options);
        rss_loaded = ombrel::bench::rss_mb();
        std::vector<float> audio(16000 * 5);
        for (std::size_t i = 0; i < audio.size(); ++i) {
            audio[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * static_cast<double>(i) / 16000.0));
        }
        int frames = 0;
        const int mels = model->dims().n_mels;
        const auto feats = log_mel_spectrogram(audio, mels, &frames);
        // One row per mel band. Rows are CHUNK_FRAMES long here but only frames long in feats, so
        // each band is copied separately: with 500 frames, band 2 starts at 1000 in feats and at 2
        // * CHUNK_FRAMES here. The last frame is dropped and the rest of the row stays zero.
        // frames - 1 must not exceed CHUNK_FRAMES, or one band would run into the next.
        window.assign(static_cast<std::size_t>(mels) * CHUNK_FRAMES, 0.0f);
        for (int m = 0; m < mels; ++m) {
            for (int t = 0; t < frames - 1; ++t) {
                window[static_cast<std::size_t>(m) * CHUNK_FRAMES + t] =
                    feats[static_cast<std::size_t>(m) * frames + t];
            }
        }
        encoded = model->encode(window, CHUNK_FRAMES);
    }
};

// Built on the first call, which both benchmarks make before their loops, so loading is never
// timed; later calls return the same object.
Setup& setup() {
    static Setup s;
    return s;
}

void BM_WhisperEncode(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.model->encode(s.window, CHUNK_FRAMES));
    }
    state.counters["rss_mb"] = s.rss_loaded;
    state.counters["rss_model_mb"] = s.rss_loaded - s.rss_before;
}

void BM_WhisperDecode(benchmark::State& state) {
    auto& s = setup();
    const auto& sp = s.model->tokenizer().special();
    GenerateOptions options;
    options.max_length = 2 * s.tokens;
    options.suppress_tokens = {sp.eot};
    options.suppress_blank = false;
    std::size_t produced = 0;
    for (auto _ : state) {
        // Whisper's encoder halves the time axis, hence CHUNK_FRAMES / 2 positions for the encoded
        // window.
        const auto r = generate(*s.model, s.encoded, CHUNK_FRAMES / 2, {sp.sot, sp.no_timestamps}, options);
        produced = r.tokens.size();
        benchmark::DoNotOptimize(r.tokens.data());
    }
    // The count the last iteration really produced, which need not equal the number asked for.
    state.counters["tokens"] = static_cast<double>(produced);
}

BENCHMARK(BM_WhisperEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
