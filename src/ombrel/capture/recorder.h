#pragma once
// The microphone recorder: captures an input device (the system default unless one is named)
// between a start and a stop and turns the capture into an in-memory 16-bit mono WAV at the configured sample rate. It
// records at the device's own rate (float32 mono, 1024-frame blocks) and resamples and encodes to
// Ogg/Opus while it records (live_conversion.h), so that a stop has only the tail left to do.
//
// The composition root builds one Recorder per run on the platform's audio input and hands it to
// the dispatcher, the watchdog, the pipeline and the tray. Thread-safety: every member may be
// called from any thread. start runs on the keyboard thread, stop on a dictation thread,
// force_reset and the device refresh on the watchdog thread; the status readers take no lock. Of a
// stop and a force_reset racing each other, exactly one finds the recording running. A stream never
// outlives the recording that opened it, nor the Recorder.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

using InputDevice = platform::InputDevice;
using AudioError = platform::AudioError;
using BlockCallback = platform::BlockCallback;
using InputStream = platform::AudioInputStream;
using AudioBackend = platform::AudioInput;

class LiveConversion;

class Recorder {
  public:
    // `audio_input` null: a build without a microphone (no device; every start fails). `clock`
    // times the recordings and must outlive the Recorder.
    explicit Recorder(std::shared_ptr<AudioBackend> audio_input, Clock& clock = steady_clock());
    // Tears a running recording down, so that no stream calls back into a destroyed Recorder.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // True when a new recording started; false when one is already running or the microphone cannot be
    // opened (after one device refresh and retry). `input_device` names the device to record from (a
    // name the audio input lists); empty, or a device no longer listed, means the system default.
    // `fell_back`, when given, is set to whether a named device was not found.
    bool start_recording(int sample_rate, const std::string& input_device = {}, bool* fell_back = nullptr);
    // Ends the recording. Throws only on a fault of the conversion itself (for example out of memory).
    StopResult stop_recording(int sample_rate, double min_duration);
    // Tears a running recording down and throws its audio away; true if one was running.
    bool force_reset();
    bool is_recording() const;
    // Blocks until a recording is running (at once when one is), without waking in between.
    void wait_until_recording();
    // Clock time (Clock::now scale) at which the current or last recording started.
    double get_record_start() const;
    // Recording, the last-block time is set, and more than STALL_TIMEOUT seconds have passed since it.
    bool is_stalled() const;
    // The audio library reported a problem (status flags) during the current or last recording.
    bool has_stream_error() const;
    // Makes the audio library forget its device list and enumerate the devices afresh.
    void _refresh_audio_devices();
    // The default input device (the start-up microphone test asks this); nothing when there is none.
    std::optional<InputDevice> default_input_device();

  private:
    void on_block(std::uint64_t generation, const float* samples, std::size_t frames, unsigned long flags);
    std::unique_ptr<InputStream> open_and_start(const std::string& device, int rate, std::uint64_t generation);

    const std::shared_ptr<AudioBackend> audio_input_;  // never null: a null argument takes an input with no device
    Clock& clock_;
    mutable std::mutex lock_;  // the recording flag's transitions, the block list, the stream handle
    std::atomic<bool> recording_{false};
    std::condition_variable started_;  // a recording started; waited on with lock_
    std::vector<std::vector<float>> frames_;
    std::unique_ptr<InputStream> stream_;
    std::unique_ptr<LiveConversion> live_;  // the running recording's conversion; under lock_
    std::uint64_t generation_ = 0;          // the recording that blocks belong to; under lock_
    std::atomic<int> native_rate_{0};
    std::atomic<double> record_start_{0.0};
    std::atomic<double> last_frame_time_{0.0};
    std::atomic<bool> stream_error_{false};
};

// The conversions of a stop, exposed for tests.
// Resampling to n * to / from samples (halves to even) through an anti-aliasing filter (soxr, high
// quality, linear phase, the filter's delay compensated): what lies above the lower rate's Nyquist
// frequency is removed, not folded back. Throws std::runtime_error when the library fails.
std::vector<float> resample(const std::vector<float>& samples, int from_rate_hz, int to_rate_hz);
// Multiplies by 32767 and cuts toward zero; values beyond +-1.0 are limited to +-32767, never wrapped.
std::vector<std::int16_t> to_pcm16(const std::vector<float>& samples);
// Names of the status flags (platform::audio_status) that are set, joined by ", " ("input overflow", ...).
std::string describe_status_flags(unsigned long flags);

}  // namespace ombrel::recorder
