// The dictation control on the real desktop, for the desktop tests: the X11 keyboard, PortAudio
// and the real dispatcher, listener and watchdog, with a dictation that writes the recording to a
// WAV file instead of transcribing it.
//
//   capture_probe keys                      prints every key event the listener sees
//   capture_probe dictate OUTDIR [--lose-key-ups]
//       wires everything as the program does; each dictation writes OUTDIR/dictation-N.wav and
//       prints "DICTATION N duration=S samples=K rms=R" (or "DICTATION N none duration=S").
//       --lose-key-ups hides hotkey releases from the dispatcher, as a lost key-up would.
//   capture_probe mics                      prints the microphones offered ("MIC name|rate|description")
//   capture_probe record DEVICE SECONDS     records from DEVICE ("" for the default), prints
//       "RECORDED samples=K rms=R"
//   capture_probe rms FILE                  decodes a sound file (Ogg/Opus uploads too), prints
//       "DECODED samples=K rms=R" (R on the 16-bit scale, as above)
#include <fmt/format.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/app/services.h"
#include "ombrel/base/atomic_file.h"
#include "ombrel/base/log.h"
#include "ombrel/base/wav.h"
#include "ombrel/capture/hotkey.h"
#include "ombrel/capture/recorder.h"
#include "ombrel/linux/linux.h"
#include "ombrel/settings/config.h"
#include "ombrel/settings/stores.h"

namespace {

using namespace ombrel;

void say(const std::string& text) {
    console::raw(text + "\n");
}

// The samples of one of the recorder's WAV files (16-bit mono behind the canonical header).
std::size_t sample_count(const std::vector<std::uint8_t>& w) {
    return (w.size() - wav::HEADER_BYTES) / 2;
}
double rms(const std::vector<std::uint8_t>& w) {
    const std::size_t samples = sample_count(w);
    double sum = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        std::int16_t s;
        std::memcpy(&s, w.data() + wav::HEADER_BYTES + 2 * i, 2);
        sum += static_cast<double>(s) * s;
    }
    return samples ? std::sqrt(sum / static_cast<double>(samples)) : 0.0;
}

int keys() {
    const platform::Platform desktop = linux_platform::make_platform();
    bool ok = desktop.keyboard->start([](const platform::KeyEvent& ev) {
        const char* source = ev.source == platform::KeySource::device     ? "device"
                             : ev.source == platform::KeySource::injected ? "injected"
                                                                          : "unknown";
        say(fmt::format("KEY {} vk=0x{:02X} code={} source={}", ev.down ? "down" : "up", ev.vk, ev.raw_code, source));
    });
    if (!ok) {
        say("NO LISTENER");
        return 1;
    }
    say("READY");
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

int dictate(const std::string& outdir, bool lose_key_ups) {
    auto desktop = std::make_shared<platform::Platform>(linux_platform::make_platform());
    static Config config{config::DEFAULTS()};
    const Json snapshot = config.snapshot();
    const auto hotkeys = config::resolve_hotkey_codes(snapshot);
    const auto locks = config::resolve_lock_keycodes(snapshot);

    static const auto microphone = std::make_shared<recorder::Recorder>(desktop->audio_input);
    static app::Services components = app::core_services(desktop, microphone, make_stores(system_storage()));
    static std::atomic<int> count{0};
    components.stop_and_transcribe = [outdir](Config& cfg) {
        const int rate = cfg.sample_rate();
        auto result = microphone->stop_recording(rate, cfg.min_duration());
        const int n = ++count;
        if (!result.wav) {
            say(fmt::format("DICTATION {} none duration={:.3f}", n, result.duration));
            return;
        }
        const auto& w = *result.wav;
        const std::string path = fmt::format("{}/dictation-{}.wav", outdir, n);
        write_file_atomic(path, std::string(w.begin(), w.end()));
        say(fmt::format("DICTATION {} duration={:.3f} samples={} rms={:.1f} file={}", n, result.duration,
                        sample_count(w), rms(w), path));
    };
    static app::Dispatch dispatch = components.make_dispatch(config, hotkeys, locks, components.stop_and_transcribe);
    auto on_release = lose_key_ups ? std::function<void(std::uint32_t)>([](std::uint32_t) {}) : dispatch.on_release;
    hotkey::start_hotkey_listener(desktop->keyboard, hotkeys, dispatch.on_press, on_release, dispatch.break_lock);
    app::WatchdogWiring wiring;
    wiring.play_sound = components.play_sound;
    wiring.sound_on = true;
    wiring.on_lock_reset = dispatch.reset_lock_state;
    wiring.is_locked = dispatch.is_recording_locked;
    wiring.on_timeout = [](bool) {
        dispatch.reset_lock_state();
        components.stop_and_transcribe(config);
    };
    wiring.hotkey_codes = hotkeys;
    components.start_watchdog(wiring);
    if (!components.describe_default_input_device()) {  // start-up's microphone test, which warms it up
        say("NO MICROPHONE");
    }
    say("READY");
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

// Lists the microphones the platform offers, one "MIC name|rate|description" line each.
int mics() {
    const platform::Platform desktop = linux_platform::make_platform();
    for (const auto& d : desktop.audio_input->list_input_devices()) {
        say(fmt::format("MIC {}|{}|{}", d.name, static_cast<long>(d.default_sample_rate), d.description));
    }
    say("END");
    return 0;
}

// Records `seconds` from the named microphone (empty: the system default) through the recorder.
int record(const std::string& device, double seconds) {
    recorder::Recorder microphone(linux_platform::make_platform().audio_input);
    if (!microphone.start_recording(16000, device)) {
        say("NOT STARTED");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto result = microphone.stop_recording(16000, 0.0);
    if (!result.wav) {
        say("NOTHING RECORDED");
        return 1;
    }
    say(fmt::format("RECORDED samples={} rms={:.1f}", sample_count(*result.wav), rms(*result.wav)));
    return 0;
}

// The RMS of every sample of every channel of a sound file libsndfile can read.
int rms_of_file(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        say(fmt::format("CANNOT DECODE {}: {}", path, sf_strerror(nullptr)));
        return 1;
    }
    std::vector<float> block(4096);
    double sum = 0;
    std::size_t samples = 0;
    for (;;) {
        const sf_count_t n = sf_read_float(file, block.data(), static_cast<sf_count_t>(block.size()));
        if (n <= 0) {
            break;
        }
        for (sf_count_t i = 0; i < n; ++i) {
            const double v = block[static_cast<std::size_t>(i)] * 32768.0;
            sum += v * v;
        }
        samples += static_cast<std::size_t>(n);
    }
    sf_close(file);
    say(fmt::format("DECODED samples={} rms={:.1f}", samples,
                    samples ? std::sqrt(sum / static_cast<double>(samples)) : 0.0));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "keys") {
        return keys();
    }
    if (mode == "dictate" && argc > 2) {
        return dictate(argv[2], argc > 3 && std::string(argv[3]) == "--lose-key-ups");
    }
    if (mode == "mics") {
        return mics();
    }
    if (mode == "rms" && argc > 2) {
        return rms_of_file(argv[2]);
    }
    if (mode == "record" && argc > 3) {
        return record(argv[2], std::stod(argv[3]));
    }
    std::fprintf(
        stderr,
        "usage: capture_probe keys | dictate OUTDIR [--lose-key-ups] | mics | record DEVICE SECONDS | rms FILE\n");
    return 2;
}
