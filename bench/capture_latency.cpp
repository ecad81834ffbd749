// Latency of the dictation control on the real desktop: from the hotkey's key-down reaching the
// listener to the first captured block, and from the end of the 0.4 s gap after the release to
// the WAV being ready. Needs an X display and a microphone; run it in the desktop test session:
//   tests/desktop/session bench/capture_latency.sh
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ombrel/clock.h"
#include "ombrel/config.h"
#include "ombrel/dispatch.h"
#include "ombrel/hotkey.h"
#include "ombrel/linux/linux.h"
#include "ombrel/recorder.h"

namespace {

using namespace ombrel;

// Marks the moment each stream delivers its first block.
class FirstBlockProbe : public recorder::AudioBackend {
  public:
    recorder::InputDevice default_input() override { return inner_->default_input(); }
    std::unique_ptr<recorder::InputStream> open_input(int rate, int channels, int frames,
                                                      recorder::BlockCallback cb) override {
        auto seen = std::make_shared<std::atomic<bool>>(false);
        return inner_->open_input(rate, channels, frames,
                                  [this, cb, seen](const float* s, std::size_t n, unsigned long flags) {
                                      if (!seen->exchange(true)) {
                                          mark(first_block);
                                      }
                                      cb(s, n, flags);
                                  });
    }
    void refresh() override { inner_->refresh(); }

    struct Mark {
        double at = 0.0;
        bool set = false;
    };
    void mark(Mark& m) {
        std::lock_guard lock(mutex);
        m = Mark{steady_clock().now(), true};
        cv.notify_all();
    }
    double wait(Mark& m) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return m.set; });
        Mark got = m;
        m = Mark{};
        return got.set ? got.at : -1.0;
    }

    // Forgets the marks of an earlier key press.
    void clear() {
        std::lock_guard lock(mutex);
        pressed = first_block = gap_over = wav_ready = Mark{};
    }

    std::mutex mutex;
    std::condition_variable cv;
    Mark pressed, first_block, gap_over, wav_ready;

  private:
    std::shared_ptr<recorder::AudioBackend> inner_ = recorder::make_portaudio_backend();
};

struct Rig {
    Rig() {
        platform::install(linux_platform::make_platform());
        recorder::set_backend(probe);
        const Json snapshot = config.snapshot();
        app::DispatchHooks hooks;
        hooks.stop_and_transcribe = [this](Config& c) {
            probe->mark(probe->gap_over);
            auto r = recorder::stop_recording(static_cast<int>(c.get_int("sample_rate", 16000)), 0.0);
            benchmark::DoNotOptimize(r.wav);
            probe->mark(probe->wav_ready);
        };
        hooks.play = [](const std::string&, bool) {};
        auto d = app::_make_dispatch(config, config::resolve_hotkey_codes(snapshot),
                                     config::resolve_lock_keycodes(snapshot), hooks);
        hotkey::start_hotkey_listener(
            config::resolve_hotkey_codes(snapshot),
            [this, on_press = d.on_press](std::uint32_t vk) {
                probe->mark(probe->pressed);
                on_press(vk);
            },
            d.on_release, d.break_lock);
        injector = XOpenDisplay(nullptr);
    }
    void key(bool down) {
        XTestFakeKeyEvent(injector, 108, down ? True : False, CurrentTime);
        XFlush(injector);
    }

    Config config{config::DEFAULTS()};
    std::shared_ptr<FirstBlockProbe> probe = std::make_shared<FirstBlockProbe>();
    Display* injector = nullptr;
};

Rig& rig() {
    static Rig r;
    return r;
}

void BM_KeyDownToFirstBlock(benchmark::State& state) {
    Rig& r = rig();
    if (r.injector == nullptr || !recorder::default_input_device()) {
        state.SkipWithError("needs an X display and a microphone");
        return;
    }
    for (auto _ : state) {
        r.probe->clear();
        r.key(true);
        const double pressed = r.probe->wait(r.probe->pressed);
        const double first = r.probe->wait(r.probe->first_block);
        r.key(false);
        r.probe->wait(r.probe->wav_ready);
        if (pressed < 0 || first < 0) {
            state.SkipWithError("no key-down or no block");
            return;
        }
        state.SetIterationTime(first - pressed);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
BENCHMARK(BM_KeyDownToFirstBlock)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GapEndToWavReady(benchmark::State& state) {
    Rig& r = rig();
    if (r.injector == nullptr || !recorder::default_input_device()) {
        state.SkipWithError("needs an X display and a microphone");
        return;
    }
    for (auto _ : state) {
        r.probe->clear();
        r.key(true);
        r.probe->wait(r.probe->pressed);
        r.probe->wait(r.probe->first_block);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // 1.5 s of speech to convert
        r.key(false);
        const double gap_over = r.probe->wait(r.probe->gap_over);
        const double ready = r.probe->wait(r.probe->wav_ready);
        if (gap_over < 0 || ready < 0) {
            state.SkipWithError("no dictation");
            return;
        }
        state.SetIterationTime(ready - gap_over);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
BENCHMARK(BM_GapEndToWavReady)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
