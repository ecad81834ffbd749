#pragma once
// Feedback tones: short sine tones synthesised once at load into in-memory WAV files (PCM 16-bit
// mono, 44100 Hz) and played through the platform's tone output on a thread per call, so a caller
// (usually the keyboard thread) never waits for a tone. No output device means silence, not an error.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ombrel/platform/tone_output.h"

namespace ombrel::audio_feedback {

inline constexpr int TONE_SAMPLE_RATE = 44100;

// Sound names: "start" (a recording started), "stop" (about to transcribe), "lock" (lock mode
// entered, two tones back to back), "error" (a failure the user must notice).
//
// Returns at once. Does nothing when `sound_on` is false, the name is unknown or `output` is null;
// otherwise starts a detached thread that plays the name's tones in order on `output`. Returns
// whether it started one.
bool play(std::shared_ptr<platform::ToneOutput> output, const std::string& name, bool sound_on = true);

// One tone as a WAV file: volume * envelope * 32767 * sin(2 pi f i / 44100), cut toward zero, with a
// straight fade over the last fifth and no fade-in.
std::vector<std::uint8_t> _make_tone(double freq_hz, int duration_ms, double volume = 0.22);

// The WAV files of a sound name, in playing order; empty for an unknown name.
const std::vector<std::vector<std::uint8_t>>& tones(const std::string& name);

}  // namespace ombrel::audio_feedback
