/*
 * Captures microphone blocks and turns them into a WAV at the end of a recording. A start raises
 * the recording flag, sets up the live conversion and then opens the stream; the stream's callback
 * stores each block and also hands it to the conversion. A stop takes the stream, blocks and
 * conversion out under the lock and does the slow work after releasing it. The stored blocks are
 * the fallback when the live conversion gives no result. A generation number, raised by each
 * start, ties callbacks and half-finished starts to their own recording.
 */
#include "ombrel/capture/recorder.h"

#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ombrel/base/log.h"
#include "ombrel/base/wav.h"
#include "ombrel/capture/live_conversion.h"

namespace ombrel::recorder {

namespace {

// A build without an audio input: no device, nothing to open.
class NoAudioInput : public AudioBackend {
  public:
    InputDevice default_input() override { throw AudioError("No default input device"); }
    std::vector<InputDevice> list_input_devices() override { return {}; }
    std::unique_ptr<InputStream> open_input(const std::string&, int, int, int, BlockCallback) override {
        throw AudioError("No default input device");
    }
    void refresh() override {}
};

// Leaves the caller's pointer null whether or not the close threw, so teardown can go on after a
// failing device.
void close_quietly(std::unique_ptr<InputStream>& stream) {
    if (!stream) {
        return;
    }
    try {
        stream->close();
    } catch (const std::exception&) {
    }
    stream.reset();
}

// The device named `name` among those the library lists; nothing for the system default (an empty
// name, or a device that is gone: a microphone unplugged since it was chosen must not stop dictation).
std::optional<InputDevice> find_input_device(AudioBackend& b, const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    try {
        for (auto& device : b.list_input_devices()) {
            if (device.name == name) {
                return device;
            }
        }
    } catch (const std::exception& e) {
        log::warning("Could not list the audio input devices: {}", e.what());
    }
    log::warning("Microphone \"{}\" not found — recording from the system default", name);
    return std::nullopt;
}

}  // namespace

// A null input is replaced here, so the other methods can use audio_input_ without checking it.
Recorder::Recorder(std::shared_ptr<AudioBackend> audio_input, Clock& clock)
    : audio_input_(audio_input ? std::move(audio_input) : std::make_shared<NoAudioInput>()), clock_(clock) {}

Recorder::~Recorder() {
    force_reset();
}

void Recorder::on_block(std::uint64_t generation, const float* samples, std::size_t frames, unsigned long flags) {
    std::unique_lock lock(lock_);
    if (generation != generation_) {
        return;  // a late block of a stream whose recording is over
    }
    // Noted even when the callback brings no samples, so a status report without audio still
    // reaches has_stream_error.
    if (flags != 0) {
        stream_error_ = true;
    }
    if (recording_ && samples != nullptr && frames > 0) {
        frames_.emplace_back(samples, samples + frames);
        if (live_) {
            live_->push(samples, frames);
        }
        last_frame_time_ = clock_.now();
    }
    // The log call needs nothing the lock guards, so it does not make a start or stop wait.
    lock.unlock();
    if (flags != 0) {
        log::warning("Audio stream error: {}", describe_status_flags(flags));
    }
}

// The callback carries the generation it was opened with. If recording 4 has ended and 5 has
// begun, a late block still arrives with 4 and on_block drops it.
std::unique_ptr<InputStream> Recorder::open_and_start(const std::string& device, int rate, std::uint64_t generation) {
    auto stream = audio_input_->open_input(
        device, rate, 1, FRAMES_PER_BLOCK,
        [this, generation](const float* s, std::size_t n, unsigned long f) { on_block(generation, s, n, f); });
    stream->start();
    return stream;
}

bool Recorder::start_recording(int sample_rate, const std::string& input_device, bool* fell_back) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(lock_);
        if (recording_) {
            return false;
        }
        generation = ++generation_;
        // Set before the device is opened: a second start is refused meanwhile, a stop can already
        // end this recording, and blocks that arrive before stream_ is stored are kept.
        recording_ = true;
        frames_.clear();
        double now = clock_.now();
        record_start_ = now;
        // The stall timer runs from the start, so a device that opens but delivers no block also
        // counts as stalled.
        last_frame_time_ = now;
        stream_error_ = false;
    }
    // The flag was changed under the lock that waiters test it with, so notifying after the unlock
    // cannot lose a wake-up.
    started_.notify_all();
    AudioBackend& b = *audio_input_;
    const std::optional<InputDevice> chosen = find_input_device(b, input_device);
    const std::string device = chosen ? chosen->name : std::string();
    if (fell_back != nullptr) {
        *fell_back = !input_device.empty() && !chosen;
    }
    int native = sample_rate;
    try {
        native = static_cast<int>(chosen ? chosen->default_sample_rate : b.default_input().default_sample_rate);
        if (native != sample_rate) {
            log::info("Mic native rate {}Hz — will resample to {}Hz", native, sample_rate);
        }
    } catch (const std::exception&) {
        // With no rate to be had from the device, the stream is opened at the target rate and no
        // resampling is needed.
        native = sample_rate;
    }
    native_rate_ = native;
    {
        // Before the stream opens, so that it sees every block.
        auto live = std::make_unique<LiveConversion>(native, sample_rate);
        std::lock_guard lock(lock_);
        // A stop or reset may have come since the flag was set. The conversion is then not
        // installed, and it is destroyed after the lock, which was declared later, has been
        // released.
        if (generation_ == generation && recording_) {
            live_ = std::move(live);
        }
    }

    std::unique_ptr<InputStream> stream;
    try {
        // The first failure leads to one device refresh and one more try, with the same device
        // name and rate as before.
        stream = open_and_start(device, native, generation);
    } catch (const std::exception& first) {
        log::warning("Audio device error: {} — refreshing device list and retrying", first.what());
        _refresh_audio_devices();
        try {
            stream = open_and_start(device, native, generation);
        } catch (const std::exception& second) {
            log::error("Audio device unavailable after retry: {}", second.what());
            std::unique_ptr<LiveConversion> live;
            {
                std::lock_guard lock(lock_);
                // Only this start's own recording is cleared; if a newer one has begun since, its
                // flag and conversion stay untouched. `live` is declared outside the block so that
                // its thread is joined without the lock.
                if (generation_ == generation) {
                    recording_ = false;
                    live = std::move(live_);
                }
            }
            return false;
        }
    }
    {
        std::lock_guard lock(lock_);
        // The stream is stored only while its recording still runs. Otherwise no later stop would
        // own it, so it is closed below.
        if (generation_ == generation && recording_) {
            stream_ = std::move(stream);
            return true;
        }
    }
    // Stopped or reset while the device was opening: this stream has no recording any more.
    close_quietly(stream);
    return true;
}

StopResult Recorder::stop_recording(int sample_rate, double min_duration) {
    std::unique_ptr<InputStream> stream;
    std::unique_ptr<LiveConversion> live;
    std::vector<std::vector<float>> blocks;
    int native = 0;
    {
        std::lock_guard lock(lock_);
        if (!recording_) {
            return StopResult{std::nullopt, 0.0};
        }
        // From here on_block drops further blocks, so the list and the conversion taken below hold
        // the same audio.
        recording_ = false;
        stream = std::move(stream_);
        // Taken now, not after the close: a new start may empty the list as soon as the flag is clear.
        blocks.swap(frames_);
        live = std::move(live_);
        native = native_rate_;
    }
    // Measured before the close, so a slow device does not lengthen the recording.
    const double duration = clock_.now() - record_start_.load();
    if (stream) {
        try {
            // Closed without the lock: on_block takes it, so a close that waits for a running
            // callback would otherwise deadlock.
            stream->close();
        } catch (const std::exception& e) {
            log::warning("Error closing audio stream: {}", e.what());
        }
        stream.reset();
    }
    if (duration < min_duration || blocks.empty()) {
        return StopResult{std::nullopt, duration};  // `live` stops its thread as it goes
    }
    if (native > 0 && native != sample_rate) {
        std::size_t frames = 0;
        for (const auto& blk : blocks) {
            frames += blk.size();
        }
        log::info("Resampling {} samples from {}Hz to {}Hz", frames, native, sample_rate);
    }
    // The rate given to the stop can differ from the one given to the start; the live result is
    // used only when it has the rate asked for here.
    if (live && live->to_rate_hz() == sample_rate) {
        if (auto converted = live->finish()) {
            return StopResult{wav::encode_pcm16_mono(converted->pcm, sample_rate), duration,
                              std::move(converted->ogg_opus)};
        }
    }
    // Reached when the live result cannot be used. Its thread and buffers go before the whole
    // capture is converted again from the blocks.
    live.reset();
    std::size_t total = 0;
    for (const auto& blk : blocks) {
        total += blk.size();
    }
    std::vector<float> samples;
    samples.reserve(total);
    for (auto& blk : blocks) {
        samples.insert(samples.end(), blk.begin(), blk.end());
        // Swapping with an empty vector frees the block's memory at once, so the capture is not
        // held twice during resampling. One minute at 48000 Hz is 2,880,000 floats, about 11.5 MB.
        std::vector<float>().swap(blk);
    }
    if (native > 0 && native != sample_rate) {
        samples = resample(samples, native, sample_rate);
    }
    return StopResult{wav::encode_pcm16_mono(to_pcm16(samples), sample_rate), duration, std::nullopt};
}

// Takes the same handles as a stop, so whichever clears the flag first owns them. The stored
// blocks stay in frames_ until the next start empties it.
bool Recorder::force_reset() {
    std::unique_ptr<InputStream> stream;
    std::unique_ptr<LiveConversion> live;
    {
        std::lock_guard lock(lock_);
        if (!recording_) {
            return false;
        }
        recording_ = false;
        stream = std::move(stream_);
        live = std::move(live_);
    }
    close_quietly(stream);
    return true;
}

bool Recorder::is_recording() const {
    return recording_.load();
}

void Recorder::wait_until_recording() {
    std::unique_lock lock(lock_);
    // The condition is tested before waiting and after each wake-up, so a spurious wake-up does
    // not return early.
    started_.wait(lock, [this] { return recording_.load(); });
}

double Recorder::get_record_start() const {
    return record_start_.load();
}

bool Recorder::is_stalled() const {
    if (!recording_.load()) {
        return false;
    }
    double last = last_frame_time_.load();
    // A time of 0.0 means none was set. The comparison is strict: with the last block at 100.0,
    // the recording is not stalled at 105.0 but is at 105.1.
    return last != 0.0 && clock_.now() - last > STALL_TIMEOUT;
}

bool Recorder::has_stream_error() const {
    return stream_error_.load();
}

// A failed refresh is only logged, so the retry in start_recording still goes ahead.
void Recorder::_refresh_audio_devices() {
    try {
        audio_input_->refresh();
        log::info("Audio device list refreshed");
    } catch (const std::exception& e) {
        log::warning("Failed to refresh audio devices: {}", e.what());
    }
}

std::optional<InputDevice> Recorder::default_input_device() {
    try {
        return audio_input_->default_input();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<float> resample(const std::vector<float>& samples, int from_rate_hz, int to_rate_hz) {
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n == 0 || from_rate_hz <= 0 || to_rate_hz <= 0) {
        return {};
    }
    const std::int64_t out_len = resampled_length(n, from_rate_hz, to_rate_hz);
    std::vector<float> out(static_cast<std::size_t>(out_len));
    // A very short input can round to nothing: one sample from 48000 to 16000 Hz gives 1/3, so 0.
    // The filter is then not run.
    if (out_len == 0) {
        return out;
    }
    if (from_rate_hz == to_rate_hz) {
        return samples;
    }
    // soxr's high-quality filter: linear phase, flat to 91 % of the lower Nyquist frequency and
    // well over 100 dB down beyond it, so nothing above 8 kHz folds into the speech band. One
    // thread: a dictation's few seconds take a few milliseconds.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    std::size_t done = 0;
    soxr_error_t error = soxr_oneshot(from_rate_hz, to_rate_hz, 1, samples.data(), samples.size(), nullptr, out.data(),
                                      out.size(), &done, nullptr, &quality, &runtime);
    // soxr returns null on success and otherwise a message, which goes into the exception.
    if (error != nullptr) {
        throw std::runtime_error(std::string("Resampling failed: ") + error);
    }
    // The filter's flush may end a sample short of the rounded length; the tail is silence.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(std::min(done, out.size())), out.end(), 0.0f);
    return out;
}

std::vector<std::int16_t> to_pcm16(const std::vector<float>& samples) {
    std::vector<std::int16_t> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double v = samples[i];
        // NaN would pass through clamp unchanged, and converting it to an integer is undefined, so
        // it becomes silence.
        if (std::isnan(v)) {
            v = 0.0;
        }
        v = std::clamp(v, -1.0, 1.0);
        // For example, 0.5 gives 16383.5 and is stored as 16383, -0.5 as -16383. The lowest result
        // is -32767, so -32768 does not occur.
        out[i] = static_cast<std::int16_t>(v * 32767.0);  // the cast cuts toward zero
    }
    return out;
}

// Names come in table order, whatever the bits' values. Bits outside the table add nothing, so
// flags made of those alone give an empty text.
std::string describe_status_flags(unsigned long flags) {
    static constexpr std::pair<unsigned long, const char*> NAMES[] = {
        {platform::audio_status::INPUT_UNDERFLOW, "input underflow"},
        {platform::audio_status::INPUT_OVERFLOW, "input overflow"},
        {platform::audio_status::OUTPUT_UNDERFLOW, "output underflow"},
        {platform::audio_status::OUTPUT_OVERFLOW, "output overflow"},
        {platform::audio_status::PRIMING_OUTPUT, "priming output"},
    };
    std::string text;
    for (const auto& [bit, name] : NAMES) {
        if ((flags & bit) != 0) {
            if (!text.empty()) {
                text += ", ";
            }
            text += name;
        }
    }
    return text;
}

}  // namespace ombrel::recorder
