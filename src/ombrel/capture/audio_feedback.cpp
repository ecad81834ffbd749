/*
 * Synthesises the feedback tones as WAV files and plays them by name on a separate thread.
 * make_table fills TONES through _make_tone at load, and both tones() and play() look names up
 * there. Since the table does not change afterwards, playing threads read it without a lock.
 */
#include "ombrel/capture/audio_feedback.h"

#include <cmath>
#include <map>
#include <numbers>
#include <thread>

#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/wav.h"
#include "ombrel/platform/tone_output.h"

namespace ombrel::audio_feedback {

namespace {

using ToneList = std::vector<std::vector<std::uint8_t>>;

std::map<std::string, ToneList> make_table() {
    return {
        {"start", {_make_tone(1200, 120)}},
        {"stop", {_make_tone(700, 180)}},
        {"lock", {_make_tone(1200, 90), _make_tone(1600, 90)}},
        {"error", {_make_tone(350, 220)}},
    };
}

// Built once when the program loads; only read afterwards.
const std::map<std::string, ToneList> TONES = make_table();

}  // namespace

std::vector<std::uint8_t> _make_tone(double freq_hz, int duration_ms, double volume) {
    // 120 ms at 44100 Hz gives 5292 samples, and the fade then begins at sample 4233.
    const int n = static_cast<int>(static_cast<double>(TONE_SAMPLE_RATE) * duration_ms / 1000.0);
    const int fade = static_cast<int>(n * 0.8);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        // The division is reached only when fade <= i < n, so n - fade is at least 1.
        double envelope = i < fade ? 1.0 : 1.0 - static_cast<double>(i - fade) / static_cast<double>(n - fade);
        double value = volume * envelope * 32767 * std::sin(2 * std::numbers::pi * freq_hz * i / TONE_SAMPLE_RATE);
        value = std::trunc(value);
        value = std::min(32767.0, std::max(-32768.0, value));
        samples[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(value);
    }
    return wav::encode_pcm16_mono(samples, TONE_SAMPLE_RATE);
}

const std::vector<std::vector<std::uint8_t>>& tones(const std::string& name) {
    // Static, so that the reference returned for an unknown name stays valid after the call.
    static const ToneList none;
    auto it = TONES.find(name);
    return it == TONES.end() ? none : it->second;
}

bool play(std::shared_ptr<platform::ToneOutput> output, const std::string& name, bool sound_on) {
    if (!sound_on) {
        return false;
    }
    auto it = TONES.find(name);
    if (it == TONES.end()) {
        return false;
    }
    if (!output) {
        return false;
    }
    // A pointer is enough for the thread, because it refers to an entry of the constant table and
    // not to a local copy.
    const ToneList* list = &it->second;
    // The thread takes its own share of the output, which keeps it alive even if the caller drops
    // its pointer before the tone ends.
    start_daemon_thread("tone", [output = std::move(output), list] {
        try {
            output->play_wavs(*list);
        } catch (...) {
            // A tone that cannot play is silence, never a failure of the caller.
        }
    });
    return true;
}

}  // namespace ombrel::audio_feedback
