// Loading a Whisper model folder: resident memory before, at the peak of and after the load,
// and the load time, as one JSON object (bench/compare_whisper_load.sh runs it beside
// faster-whisper, each load in a fresh process so the peak is the load's own).
// Usage: bench_whisper_load MODEL_DIR int8|float32 [THREADS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "ombrel/engines/whisper/whisper.h"
#include "process_memory.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_whisper_load MODEL_DIR int8|float32 [THREADS]\n");
        return 2;
    }
    const std::string compute = argv[2];
    if (compute != "int8" && compute != "float32") {
        std::fprintf(stderr, "bench_whisper_load: compute type must be int8 or float32\n");
        return 2;
    }
    ombrel::whisper::ModelOptions options;
    options.compute = compute == "int8" ? ombrel::whisper::ComputeType::Int8 : ombrel::whisper::ComputeType::Float32;
    options.threads = argc > 3 ? std::atoi(argv[3]) : 0;
    const double before = ombrel::bench::rss_mb();
    try {
        const auto t0 = std::chrono::steady_clock::now();
        const auto model = ombrel::whisper::Model::load(argv[1], options);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("{\"before_mb\": %.1f, \"peak_mb\": %.1f, \"after_mb\": %.1f, \"load_ms\": %.1f}\n", before,
                    ombrel::bench::peak_rss_mb(), ombrel::bench::rss_mb(), ms);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_whisper_load: %s\n", e.what());
        return 1;
    }
    return 0;
}
