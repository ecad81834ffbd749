// The dictation control on the real desktop, with the real listener, recorder and microphone. Run
// it in the desktop test session (PulseAudio, or PipeWire with WirePlumber):
//   tests/desktop/session bench/capture_latency.sh [BUILD_DIR]
//   OMBREL_SOUND_SERVER=pipewire tests/desktop/session bench/capture_latency.sh [BUILD_DIR]
//
//   BM_SpeechLost/PAUSE_MS  the session's microphone starts a noise signal in the 10 ms step in
//       which it presses Right Alt; the recording made for that press is matched against the
//       signal, and what is missing of its start is the time reported ("ms"; negative when the
//       recording also holds sound from before the press). PAUSE_MS 0 is the first dictation after
//       start-up; the others come after that long without one. bench_bare_capture (PortAudio
//       alone, opened at the same key-down) records the same press: "bare_ms". The worst of each
//       is "max_ms" and "bare_max_ms". Each recording is kept as OMBREL_SESSION/bench-N.wav.
//   BM_TapIgnored/KEYCODE   a 0.1 s tap: from its release to the microphone being let go (the
//       recording stopped). Both default hotkeys (Right Ctrl 105, Right Alt 108) can lock, so this
//       includes the 0.4 s double-tap gap; "after_gap_ms" is the part after the gap.
//   BM_GapEndToWavReady     from the end of the 0.4 s gap after the release to the WAV being
//       ready, for 1.5 s held.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ombrel/base/clock.h"
#include "ombrel/capture/dispatch.h"
#include "ombrel/capture/hotkey.h"
#include "ombrel/capture/recorder.h"
#include "ombrel/linux/linux.h"
#include "ombrel/settings/config.h"

namespace {

using namespace ombrel;

constexpr int SIGNAL_RATE = 44100;  // what the session's feeder plays
constexpr double SIGNAL_S = 2.0;

// The noise the microphone plays from the key-down, as floats and as the feeder's raw file. It is
// low-passed (two one-pole filters at 1 kHz): a recording starts at any point between two samples
// of the 16 kHz output, and noise up to that rate's Nyquist frequency would no longer match itself
// half a sample off.
std::vector<float> make_signal() {
    std::vector<float> out(static_cast<std::size_t>(SIGNAL_S * SIGNAL_RATE));
    const double a = 1.0 - std::exp(-2.0 * 3.141592653589793 * 1000.0 / SIGNAL_RATE);
    std::uint32_t seed = 12345;
    double y1 = 0, y2 = 0;
    for (float& s : out) {
        seed = seed * 1664525u + 1013904223u;
        const double x = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
        y1 += a * (x - y1);
        y2 += a * (y1 - y2);
        s = static_cast<float>(y2 * 2.5);
    }
    return out;
}

std::string write_signal_file(const std::vector<float>& signal, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    for (float s : signal) {
        const auto v = static_cast<std::int16_t>(std::lround(s * 32767.0f));
        out.write(reinterpret_cast<const char*>(&v), 2);  // left
        out.write(reinterpret_cast<const char*>(&v), 2);  // right
    }
    return path;
}

// Where the 100 ms of `capture` from `from` on best matches the signal: the signal's sample and the
// normalised correlation there.
std::pair<std::size_t, double> best_match(const std::vector<float>& capture, std::size_t from,
                                          const std::vector<float>& signal, std::size_t window) {
    double template_energy = 0;
    for (std::size_t i = 0; i < window; ++i) {
        template_energy += static_cast<double>(capture[from + i]) * capture[from + i];
    }
    double best = 0;
    std::size_t best_lag = 0;
    for (std::size_t lag = 0; lag + window <= signal.size(); ++lag) {
        double dot = 0;
        double energy = 0;
        for (std::size_t i = 0; i < window; ++i) {
            dot += static_cast<double>(capture[from + i]) * signal[lag + i];
            energy += static_cast<double>(signal[lag + i]) * signal[lag + i];
        }
        const double score = energy > 0 ? dot / std::sqrt(template_energy * energy) : 0;
        if (score > best) {
            best = score;
            best_lag = lag;
        }
    }
    return {best_lag, best};
}

// Where `capture` (at the signal's rate once resampled) starts relative to the signal's start, in
// seconds; nothing when the signal cannot be found in it. A stream's first few tens of
// milliseconds can come out distorted (the bare capture shows it too), so when the audio from the
// first sound on does not match, the match is tried again from 20, 40 and 60 ms later.
std::optional<double> start_in_signal(const std::vector<float>& capture, const std::vector<float>& signal, int rate) {
    const std::size_t window = static_cast<std::size_t>(rate) / 10;  // 100 ms of the capture
    std::size_t first = 0;
    while (first < capture.size() && std::fabs(capture[first]) < 0.01f) {
        ++first;
    }
    for (int skip_ms = 0; skip_ms <= 60; skip_ms += 20) {
        const std::size_t from = first + static_cast<std::size_t>(rate) * static_cast<std::size_t>(skip_ms) / 1000;
        if (from + window > capture.size()) {
            break;
        }
        const auto [lag, score] = best_match(capture, from, signal, window);
        if (score >= 0.5) {
            return (static_cast<double>(lag) - static_cast<double>(from)) / rate;
        }
    }
    return std::nullopt;
}

std::vector<float> wav_samples(const std::vector<std::uint8_t>& wav) {
    std::vector<float> out;
    for (std::size_t i = 12; i + 8 <= wav.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, wav.data() + i + 4, 4);
        if (std::memcmp(wav.data() + i, "data", 4) == 0) {
            for (std::size_t j = i + 8; j + 1 < wav.size() && j < i + 8 + size; j += 2) {
                std::int16_t s = 0;
                std::memcpy(&s, wav.data() + j, 2);
                out.push_back(static_cast<float>(s) / 32768.0f);
            }
            break;
        }
        i += 8 + size;
    }
    return out;
}

// The n-th capture of bench_bare_capture, once written, and its rate.
std::optional<std::pair<std::vector<float>, int>> bare_capture(int n) {
    const char* prefix = std::getenv("OMBREL_BENCH_BARE_PREFIX");
    const char* out = std::getenv("OMBREL_BENCH_BARE_OUT");
    if (prefix == nullptr || out == nullptr) {
        return std::nullopt;
    }
    const std::string line = "CAPTURE " + std::to_string(n) + " ";
    for (int tries = 0; tries < 500; ++tries) {
        std::ifstream log(out);
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        const std::size_t at = text.find(line);
        if (at != std::string::npos) {
            const int rate = std::atoi(text.c_str() + at + line.size());
            std::ifstream f(std::string(prefix) + "-" + std::to_string(n) + ".f32", std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            std::vector<float> samples(bytes.size() / sizeof(float));
            std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
            return std::make_pair(std::move(samples), rate);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

struct Mark {
    double at = -1.0;
};

struct Rig {
    Rig() {
        microphone = std::make_shared<recorder::Recorder>(desktop.audio_input);
        const Json snapshot = config.snapshot();
        app::DispatchHooks hooks;
        hooks.stop_and_transcribe = [this](Config& c) {
            mark(gap_over);
            auto r = microphone->stop_recording(c.sample_rate(), c.min_duration());
            {
                std::lock_guard lock(mutex);
                wav = r.wav;
            }
            mark(let_go);
        };
        hooks.start_recording = [this](int rate) { return microphone->start_recording(rate); };
        hooks.is_recording = [this] { return microphone->is_recording(); };
        hooks.play = [](const std::string&, bool) {};
        auto d = app::_make_dispatch(config, config::resolve_hotkey_codes(snapshot),
                                     config::resolve_lock_keycodes(snapshot), hooks);
        hotkey::start_hotkey_listener(
            desktop.keyboard, config::resolve_hotkey_codes(snapshot),
            [this, on_press = d.on_press](std::uint32_t vk) {
                mark(pressed);
                on_press(vk);
            },
            d.on_release, d.break_lock);
        injector = XOpenDisplay(nullptr);
        const char* control = std::getenv("OMBREL_MIC_CONTROL");
        mic_control = control != nullptr ? control : "";
        signal = make_signal();
        if (const char* session = std::getenv("OMBREL_SESSION")) {
            signal_file = write_signal_file(signal, std::string(session) + "/bench-noise.raw");
        }
    }
    bool usable() const {
        return injector != nullptr && !mic_control.empty() && !signal_file.empty() &&
               microphone->default_input_device();
    }
    void key(unsigned code, bool down) {
        XTestFakeKeyEvent(injector, code, down ? True : False, CurrentTime);
        XFlush(injector);
    }
    // The feeder presses Right Alt and starts the noise in the same step.
    void key_down_with_signal() { std::ofstream(mic_control) << "keydown 108 " << signal_file << "\n"; }
    void mark(Mark& m) {
        std::lock_guard lock(mutex);
        m.at = steady_clock().now();
        cv.notify_all();
    }
    double wait(Mark& m) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return m.at >= 0; });
        return m.at;
    }
    void clear() {
        std::lock_guard lock(mutex);
        pressed = gap_over = let_go = Mark{};
        wav.reset();
    }

    platform::Platform desktop = linux_platform::make_platform();
    Config config{config::DEFAULTS()};
    std::shared_ptr<recorder::Recorder> microphone;
    Display* injector = nullptr;
    std::string mic_control;
    std::vector<float> signal;
    std::string signal_file;
    int bare_presses = 0;  // presses of Right Alt so far: bench_bare_capture numbers its captures so

    std::mutex mutex;
    std::condition_variable cv;
    Mark pressed, gap_over, let_go;
    std::optional<std::vector<std::uint8_t>> wav;
};

Rig& rig() {
    static Rig r;
    return r;
}

void BM_SpeechLost(benchmark::State& state) {
    Rig& r = rig();
    if (!r.usable()) {
        state.SkipWithError("needs the desktop session's display and microphone (run bench/capture_latency.sh)");
        return;
    }
    const auto pause = std::chrono::milliseconds(state.range(0));
    const std::vector<float> signal16 = recorder::resample(r.signal, SIGNAL_RATE, 16000);
    double sum = 0, worst = -1e9, bare_sum = 0, bare_worst = -1e9;
    int bare_n = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(pause.count() > 0 ? pause : std::chrono::milliseconds(1000));
        r.clear();
        r.key_down_with_signal();
        if (r.wait(r.pressed) < 0) {
            state.SkipWithError("the key-down did not come");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        r.key(108, false);
        ++r.bare_presses;
        if (r.wait(r.let_go) < 0 || !r.wav) {
            state.SkipWithError("no recording came");
            return;
        }
        if (const char* session = std::getenv("OMBREL_SESSION")) {
            std::ofstream(std::string(session) + "/bench-" + std::to_string(r.bare_presses) + ".wav", std::ios::binary)
                .write(reinterpret_cast<const char*>(r.wav->data()), static_cast<std::streamsize>(r.wav->size()));
        }
        const auto lost = start_in_signal(wav_samples(*r.wav), signal16, 16000);
        if (!lost) {
            state.SkipWithError("the microphone's signal is not in the recording");
            return;
        }
        state.SetIterationTime(std::max(*lost, 0.0));
        sum += *lost * 1000;
        worst = std::max(worst, *lost * 1000);
        if (auto bare = bare_capture(r.bare_presses)) {
            const auto& [samples, rate] = *bare;
            const auto bare_lost = start_in_signal(
                samples, rate == SIGNAL_RATE ? r.signal : recorder::resample(r.signal, SIGNAL_RATE, rate), rate);
            if (bare_lost) {
                bare_sum += *bare_lost * 1000;
                bare_worst = std::max(bare_worst, *bare_lost * 1000);
                ++bare_n;
            }
        }
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ms"] = sum / n;
    state.counters["max_ms"] = worst;
    if (bare_n > 0) {
        state.counters["bare_ms"] = bare_sum / bare_n;
        state.counters["bare_max_ms"] = bare_worst;
    }
}
BENCHMARK(BM_SpeechLost)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpeechLost)
    ->Arg(500)
    ->Arg(2000)
    ->Arg(6000)
    ->Arg(12000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_TapIgnored(benchmark::State& state) {
    Rig& r = rig();
    if (!r.usable()) {
        state.SkipWithError("needs the desktop session's display and microphone (run bench/capture_latency.sh)");
        return;
    }
    const auto code = static_cast<unsigned>(state.range(0));
    double after_gap = 0;
    for (auto _ : state) {
        r.clear();
        r.key(code, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double released = steady_clock().now();
        r.key(code, false);
        if (code == 108) {
            ++r.bare_presses;
        }
        const double let_go = r.wait(r.let_go);
        if (let_go < 0) {
            state.SkipWithError("the tap's recording was not let go");
            return;
        }
        state.SetIterationTime(let_go - released);
        after_gap += (let_go - r.gap_over.at) * 1000;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    state.counters["after_gap_ms"] = after_gap / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TapIgnored)->Arg(105)->Arg(108)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// 1.5 s held plus the 0.4 s gap: about 1.9 s of audio to resample and wrap.
void BM_GapEndToWavReady(benchmark::State& state) {
    Rig& r = rig();
    if (!r.usable()) {
        state.SkipWithError("needs the desktop session's display and microphone (run bench/capture_latency.sh)");
        return;
    }
    for (auto _ : state) {
        r.clear();
        r.key(108, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        r.key(108, false);
        ++r.bare_presses;
        const double gap_over = r.wait(r.gap_over);
        const double ready = r.wait(r.let_go);
        if (gap_over < 0 || ready < 0 || !r.wav) {
            state.SkipWithError("the dictation did not come");
            return;
        }
        state.SetIterationTime(ready - gap_over);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}
BENCHMARK(BM_GapEndToWavReady)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
