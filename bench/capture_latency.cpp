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

#include "ombrel/base/clock.h"
#include "ombrel/capture/dispatch.h"
#include "ombrel/capture/hotkey.h"
#include "ombrel/capture/recorder.h"
#include "ombrel/linux/linux.h"
#include "ombrel/linux/portaudio_input.h"
#include "ombrel/settings/config.h"

namespace {

using namespace ombrel;

// Marks the moment each stream delivers its first block.
class FirstBlockProbe : public recorder::AudioBackend {
  public:
    recorder::InputDevice default_input() override { return inner_->default_input(); }
    std::vector<recorder::InputDevice> list_input_devices() override { return inner_->list_input_devices(); }
    std::unique_ptr<recorder::InputStream> open_input(const std::string& device, int rate, int channels, int frames,
                                                      recorder::BlockCallback cb) override {
        auto seen = std::make_shared<std::atomic<bool>>(false);
        return inner_->open_input(device, rate, channels, frames,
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
    std::shared_ptr<platform::AudioInput> inner_ = std::make_shared<linux_platform::PortAudioInput>();
};

struct Rig {
    Rig() {
        platform::Platform p = linux_platform::make_platform();
        p.audio_input = probe;
        platform::install(p);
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

// One push-to-talk: press, hold, release, and the marks it left (negative when one never came).
struct Cycle {
    double pressed, first_block, gap_over, wav_ready;
    bool complete() const { return pressed >= 0 && first_block >= 0 && gap_over >= 0 && wav_ready >= 0; }
};

Cycle push_to_talk(Rig& r, std::chrono::milliseconds hold) {
    r.probe->clear();
    r.key(true);
    Cycle c{};
    c.pressed = r.probe->wait(r.probe->pressed);
    c.first_block = r.probe->wait(r.probe->first_block);
    std::this_thread::sleep_for(hold);
    r.key(false);
    c.gap_over = r.probe->wait(r.probe->gap_over);
    c.wav_ready = r.probe->wait(r.probe->wav_ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return c;
}

void run(benchmark::State& state, std::chrono::milliseconds hold, double (*measure)(const Cycle&)) {
    Rig& r = rig();
    if (r.injector == nullptr || !recorder::default_input_device()) {
        state.SkipWithError("needs an X display and a microphone");
        return;
    }
    for (auto _ : state) {
        Cycle c = push_to_talk(r, hold);
        if (!c.complete()) {
            state.SkipWithError("a key event, a block or the dictation did not come");
            return;
        }
        state.SetIterationTime(measure(c));
    }
}

void BM_KeyDownToFirstBlock(benchmark::State& state) {
    run(state, std::chrono::milliseconds(0), [](const Cycle& c) { return c.first_block - c.pressed; });
}
BENCHMARK(BM_KeyDownToFirstBlock)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// 1.5 s held plus the 0.4 s gap: about 1.9 s of audio to resample and wrap.
void BM_GapEndToWavReady(benchmark::State& state) {
    run(state, std::chrono::milliseconds(1500), [](const Cycle& c) { return c.wav_ready - c.gap_over; });
}
BENCHMARK(BM_GapEndToWavReady)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
