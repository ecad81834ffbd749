// Release-to-paste overhead on both desktops in one run: from paste::paste() being handed the
// finished text (what a dictation does once its text is ready after the release) to that text
// appearing in a focused text window (the time reported), and to paste() returning with the
// clipboard given back ("total_ms"). X11: the CLIPBOARD selection and XTest, into a window on
// Xvfb; Wayland: data control and the virtual keyboard, into a window on headless sway. Run it
// in the sway session, which also starts the X server and both windows:
//   tests/desktop/sway/session bench/paste_latency.sh [BUILD_DIR]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "ombrel/dictation/paste.h"
#include "ombrel/linux/linux.h"
#include "ombrel/platform/platform.h"
#include "ombrel/wayland/wayland_paster.h"

namespace {

using namespace ombrel;
using Clock = std::chrono::steady_clock;

bool file_holds(const char* path, const std::string& token) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(token) != std::string::npos;
}

void run(benchmark::State& state, std::shared_ptr<platform::Paster> paster, const char* target_env) {
    const char* target = std::getenv(target_env);
    if (!paster || target == nullptr) {
        state.SkipWithError("no desktop or target window (run bench/paste_latency.sh)");
        return;
    }
    platform::Platform p;
    p.paster = std::move(paster);
    double total_s = 0;
    int n = 0;
    for (auto _ : state) {
        const std::string token = "w" + std::to_string(n++) + " ";
        const auto start = Clock::now();
        std::thread paste_thread([&] { paste::paste(p, token, true); });
        const auto deadline = start + std::chrono::seconds(5);
        while (!file_holds(target, token) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const auto arrived = Clock::now();
        paste_thread.join();
        if (arrived >= deadline) {
            state.SkipWithError("the text never reached the target window");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(arrived - start).count());
        total_s += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["total_ms"] = benchmark::Counter(total_s * 1000.0 / std::max(n, 1));
}

void BM_PasteX11(benchmark::State& state) {
    run(state, linux_platform::make_platform().paster, "OMBREL_BENCH_X11_TARGET");
}

void BM_PasteWayland(benchmark::State& state) {
    run(state, wayland_platform::make_wayland_paste_services().paster, "OMBREL_BENCH_WAYLAND_TARGET");
}

BENCHMARK(BM_PasteX11)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteWayland)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
