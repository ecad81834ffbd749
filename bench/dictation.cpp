// Our own overhead in a cloud dictation, on loopback:
//   BM_OpusEncode/S    wav_bytes_to_ogg_opus on a recording of S seconds (a dictation, and five
//                      minutes); the counter x_realtime is seconds of audio encoded per second
//                      of wall time.
//   BM_GapToPaste      from the moment the 0.4 s release gap ends (_stop_and_transcribe starts)
//                      until Ctrl+V reaches the focused window, for a 5 s dictation, with a
//                      loopback proxy that answers at once and the fake paster as the window.
//                      Includes the fixed 50 ms settle time before the keystroke. The real
//                      recorder records it from a 48 kHz microphone whose blocks come at the
//                      pace of a real one, so what the recorder does along the way (resampling,
//                      encoding) is done as in the app; counter stop_ms is the recorder's stop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/app/services.h"
#include "ombrel/base/log.h"
#include "ombrel/capture/recorder.h"
#include "ombrel/dictation/audio_compression.h"
#include "ombrel/dictation/pipeline.h"
#include "ombrel/fake/audio.h"
#include "ombrel/fake/fake.h"
#include "ombrel/platform/platform.h"
#include "ombrel/settings/config.h"
#include "ombrel/settings/stores.h"
#include "testing/loopback.h"
#include "testing/wav.h"

namespace {

// Speech-like test audio: a gliding tone with a little noise, so Opus has real work to do.
std::string test_recording(double seconds) {
    std::string wav = ombrel::testing::make_wav(16000, 1, 16, static_cast<std::size_t>(seconds * 16000), 220.0);
    unsigned seed = 1;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
        seed = seed * 1103515245u + 12345u;
        int noise = static_cast<int>((seed >> 16) % 2001) - 1000;
        int s =
            static_cast<std::int16_t>(static_cast<unsigned char>(wav[i]) | static_cast<unsigned char>(wav[i + 1]) << 8);
        s = std::clamp(s / 2 + noise, -32768, 32767);
        wav[i] = static_cast<char>(s & 0xFF);
        wav[i + 1] = static_cast<char>((s >> 8) & 0xFF);
    }
    return wav;
}

void BM_OpusEncode(benchmark::State& state) {
    const auto seconds = static_cast<double>(state.range(0));
    const std::string wav = test_recording(seconds);
    std::size_t out = 0;
    for (auto _ : state) {
        out = ombrel::audio_compression::wav_bytes_to_ogg_opus(wav).size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["x_realtime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["ogg_bytes"] = static_cast<double>(out);
    state.counters["wav_bytes"] = static_cast<double>(wav.size());
}
BENCHMARK(BM_OpusEncode)->Arg(5)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GapToPaste(benchmark::State& state) {
    char home[] = "/tmp/ombrel-bench-XXXXXX";
    ::setenv("OMBREL_HOME", ::mkdtemp(home), 1);
    ombrel::log::init(std::string(home) + "/bench.log");
    ombrel::testing::RawServer proxy;
    proxy.reply = [](const ombrel::testing::RawRequest&) {
        return ombrel::testing::raw_reply(200, R"({"text":"Benchmark text.","raw":"benchmark text","word_count":2})");
    };
    proxy.start();
    ombrel::fake::FakePlatform fakes;

    auto microphone = std::make_shared<ombrel::fake::FakeAudio>();
    microphone->native_rate = 48000;
    auto recorder = std::make_shared<ombrel::recorder::Recorder>(microphone);
    const std::string wav48 = test_recording(15);  // its samples, taken as 5 s at 48 kHz
    std::vector<float> speech((wav48.size() - 44) / 2);
    for (std::size_t i = 0; i < speech.size(); ++i) {
        const auto lo = static_cast<unsigned char>(wav48[44 + 2 * i]);
        const auto hi = static_cast<unsigned char>(wav48[45 + 2 * i]);
        speech[i] = static_cast<float>(static_cast<std::int16_t>(lo | hi << 8)) / 32768.0f;
    }
    const auto block_period = std::chrono::duration<double>(1024.0 / 48000.0);

    std::chrono::steady_clock::time_point pasted;
    std::chrono::steady_clock::time_point stopped;
    double stop_s = 0.0;
    ombrel::app::PipelineServices hooks =
        ombrel::app::core_services(fakes.shared(), recorder, ombrel::make_stores(ombrel::system_storage())).pipeline;
    hooks.stop_recording = [&](int rate, double min_duration) {
        auto r = recorder->stop_recording(rate, min_duration);
        stopped = std::chrono::steady_clock::now();
        return r;
    };
    hooks.play = [](const std::string&, bool) {};
    hooks.paste = [&](const std::string& text, bool) {
        fakes.paster->set_clipboard_text(text);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the settle time of a real paste
        fakes.paster->send_paste_keystroke(ombrel::platform::PasteKeys::CtrlV);
        pasted = std::chrono::steady_clock::now();
    };
    ombrel::Json values = ombrel::config::DEFAULTS();
    values["proxy_url"] = proxy.url();
    values["templates_enabled"] = false;
    values["history_enabled"] = false;
    ombrel::Config config(values);

    for (auto _ : state) {
        if (!recorder->start_recording(16000)) {
            state.SkipWithError("the recorder did not start");
            break;
        }
        auto& stream = microphone->last_stream();
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < speech.size(); at += 1024) {
            std::this_thread::sleep_until(next);
            const std::size_t n = std::min<std::size_t>(1024, speech.size() - at);
            stream.deliver(std::vector<float>(speech.begin() + static_cast<std::ptrdiff_t>(at),
                                              speech.begin() + static_cast<std::ptrdiff_t>(at + n)));
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(block_period);
        }
        auto start = std::chrono::steady_clock::now();
        ombrel::app::_stop_and_transcribe(config, hooks);
        stop_s += std::chrono::duration<double>(stopped - start).count();
        state.SetIterationTime(std::chrono::duration<double>(pasted - start).count());
    }
    state.counters["stop_ms"] = 1000.0 * stop_s / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_GapToPaste)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
