// Time of the regular-expression layer and of reconstitution on dictation-sized texts (the
// recogniser is left out: it has a benchmark of its own).
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "ombrel/dictation/redact.h"

namespace {

// Cycles through the pieces with i % 15, so the text is the same on every run; the divisor must
// match the array's length. A count of 60 gives four full rounds, 400 gives 26 rounds and ten
// pieces more. Some pieces hold spaces, so the count is of pieces rather than words.
std::string dictation(int words) {
    static const char* pieces[] = {"patient", "Zoë", "called", "from", "0412 345 678", "on",    "12/03/2024",
                                   "about",   "her", "scan",   "at",   "NSW 2000",     "email", "zoe@example.com.au",
                                   "ok"};
    std::string s;
    for (int i = 0; i < words; ++i) {
        s += pieces[i % 15];
        s += ' ';
    }
    return s;
}

void BM_RedactRegexLayer(benchmark::State& state) {
    // The factory throws instead of returning a recogniser, so no model's work can enter the
    // timing.
    const ombrel::redact::Redactor redactor(
        [](const std::string&) -> std::unique_ptr<ombrel::Recogniser> { throw std::runtime_error("off"); });
    const std::string text = dictation(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(redactor.redact(text, {}, "/nonexistent"));
    }
}
BENCHMARK(BM_RedactRegexLayer)->Arg(60)->Arg(400)->Unit(benchmark::kMicrosecond);

void BM_Reconstitute(benchmark::State& state) {
    const ombrel::redact::Redactor redactor(
        [](const std::string&) -> std::unique_ptr<ombrel::Recogniser> { throw std::runtime_error("off"); });
    // Redaction runs once, ahead of the timed loop; text and map must come from the same call for
    // the placeholders to match.
    auto [redacted, map] = redactor.redact(dictation(static_cast<int>(state.range(0))), {}, "/nonexistent");
    for (auto _ : state) {
        benchmark::DoNotOptimize(ombrel::redact::reconstitute(redacted, map));
    }
}
BENCHMARK(BM_Reconstitute)->Arg(60)->Arg(400)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
