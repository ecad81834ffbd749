#pragma once
// The microphone recorder: captures an input device (the system default unless one is named)
// between a start and a stop and turns the capture into an in-memory 16-bit mono WAV at the configured sample rate. It
// records at the device's own rate (float32 mono, 1024-frame blocks) and resamples and encodes to
// Ogg/Opus while it records (live_conversion.h), so that a stop has only the tail left to do.
//
// One recorder per process; all state is module state. Thread-safety: every function may be called
// from any thread. start runs on the keyboard thread, stop on a dictation thread, force_reset and
// the device refresh on the watchdog thread; the status readers take no lock. Of a stop and a
// force_reset racing each other, exactly one finds the recording running. A stream never outlives
// the recording that opened it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ombrel/base/clock.h"
#include "ombrel/platform/audio_input.h"

namespace ombrel::recorder {

// A recording whose last block is older than this many seconds counts as stalled.
inline constexpr double STALL_TIMEOUT = 5.0;
inline constexpr int FRAMES_PER_BLOCK = 1024;

struct StopResult {
    // The WAV file; nothing when no recording ran, it was shorter than min_duration or it captured no block.
    std::optional<std::vector<std::uint8_t>> wav;
    // Seconds from the start (taken before the device was opened) to the stop; 0.0 when nothing ran.
    double duration = 0.0;
    // The same audio as an Ogg/Opus file, encoded while recording (16 kHz only); nothing when
    // it could not be made along the way, and the caller compresses the WAV if it wants to.
    std::optional<std::string> ogg_opus;
};

// True when a new recording started; false when one is already running or the microphone cannot be
// opened (after one device refresh and retry). `input_device` names the device to record from (a
// name the audio input lists); empty, or a device no longer listed, means the system default.
// `fell_back`, when given, is set to whether a named device was not found.
bool start_recording(int sample_rate, const std::string& input_device = {}, bool* fell_back = nullptr);
// Ends the recording. Throws only on a fault of the conversion itself (for example out of memory).
StopResult stop_recording(int sample_rate, double min_duration);
// Tears a running recording down and throws its audio away; true if one was running.
bool force_reset();
bool is_recording();
// Blocks until a recording is running (at once when one is), without waking in between.
void wait_until_recording();
// Clock time (Clock::now scale) at which the current or last recording started.
double get_record_start();
// Recording, the last-block time is set, and more than STALL_TIMEOUT seconds have passed since it.
bool is_stalled();
// The audio library reported a problem (status flags) during the current or last recording.
bool has_stream_error();
// Makes the audio library forget its device list and enumerate the devices afresh.
void _refresh_audio_devices();

using InputDevice = platform::InputDevice;
// The default input device (the start-up microphone test asks this); nothing when there is none.
std::optional<InputDevice> default_input_device();

// The conversions of a stop, exposed for tests.
// Resampling to n * to / from samples (halves to even) through an anti-aliasing filter (soxr, high
// quality, linear phase, the filter's delay compensated): what lies above the lower rate's Nyquist
// frequency is removed, not folded back. Throws std::runtime_error when the library fails.
std::vector<float> resample(const std::vector<float>& samples, int from_rate_hz, int to_rate_hz);
// Multiplies by 32767 and cuts toward zero; values beyond +-1.0 are limited to +-32767, never wrapped.
std::vector<std::int16_t> to_pcm16(const std::vector<float>& samples);
// Names of the status flags (platform::audio_status) that are set, joined by ", " ("input overflow", ...).
std::string describe_status_flags(unsigned long flags);

// ---- The audio library (platform::current().audio_input; a scripted fake in tests) ----

using AudioError = platform::AudioError;
using BlockCallback = platform::BlockCallback;
using InputStream = platform::AudioInputStream;
using AudioBackend = platform::AudioInput;

// Replaces the clock (tests); nullptr restores the steady clock. Call only while no recording runs.
void set_clock(Clock* clock);

}  // namespace ombrel::recorder
