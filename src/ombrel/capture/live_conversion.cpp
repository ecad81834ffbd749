/*
 * Converts a recording block by block on a worker thread while it is still being made, so that
 * little work is left at the end. Pushed blocks pass through a queue to the worker, which
 * resamples them if the rates differ, appends them as 16-bit samples and feeds an Opus encoder if
 * there is one. The state moves once, from running to either finishing or cancelled, and later
 * blocks are dropped. Finishing joins the worker before it touches the samples and the encoder,
 * which is why those need no lock. A failed conversion yields no result, whereas a failed encoder
 * costs only the Opus data.
 */
#include "ombrel/capture/live_conversion.h"

#include <soxr.h>

#include <algorithm>

#include "ombrel/base/log.h"
#include "ombrel/capture/recorder.h"

namespace ombrel::recorder {

// Rounds to the nearest whole sample, and ties to the even one. From 32000 to 16000 Hz, 3 samples
// give 1 remainder 16000, an exact half, and the odd 1 becomes 2; 1 sample gives 0 and stays 0.
std::int64_t resampled_length(std::int64_t n, int from_rate_hz, int to_rate_hz) {
    const std::int64_t num = n * to_rate_hz;
    const std::int64_t den = from_rate_hz;
    std::int64_t q = num / den;
    const std::int64_t r = num % den;
    if (2 * r > den || (2 * r == den && (q % 2) != 0)) {
        ++q;
    }
    return q;
}

struct LiveConversion::Resampler {
    Resampler(int from, int to) {
        // The filter of recorder::resample: streamed through it, the samples are the same.
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        handle = soxr_create(from, to, 1, &error, nullptr, &quality, &runtime);
        if (error != nullptr) {
            throw std::runtime_error(std::string("Resampling failed: ") + error);
        }
    }
    ~Resampler() { soxr_delete(handle); }
    // The handle has one owner; a copy would delete it twice.
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    soxr_t handle = nullptr;
};

LiveConversion::LiveConversion(int from_rate_hz, int to_rate_hz) : from_rate_(from_rate_hz), to_rate_(to_rate_hz) {
    // Started in the body, once all members are constructed, because run() uses them straight
    // away.
    thread_ = std::thread([this] { run(); });
}

LiveConversion::~LiveConversion() {
    // A thread that is still joinable must not be destroyed, as that would terminate the program.
    // After finish() this changes nothing.
    cancel();
}

void LiveConversion::push(const float* samples, std::size_t count) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Running) {
            return;
        }
        // The samples are copied, so the caller may reuse its buffer as soon as push returns.
        queue_.emplace_back(samples, samples + count);
    }
    wake_.notify_one();
}

void LiveConversion::run() {
    // Set up here rather than in the constructor: the recording starts on the keyboard thread,
    // which must open the microphone without waiting for a codec.
    try {
        if (from_rate_ != to_rate_) {
            resampler_ = std::make_unique<Resampler>(from_rate_, to_rate_);
        }
    } catch (const std::exception& e) {
        log::warning("Converting while recording is off for this recording: {}", e.what());
        // The loop below still runs and discards each batch, so the queue does not grow for the
        // rest of the recording; finish() then returns nothing.
        failed_ = true;
    }
    try {
        if (to_rate_ == 16000 && OggOpusEncoder::available()) {
            encoder_ = std::make_unique<OggOpusEncoder>(to_rate_);
        }
    } catch (const std::exception& e) {
        log::warning("Opus encoding while recording is off for this recording: {}", e.what());
    }
    for (;;) {
        std::vector<std::vector<float>> batch;
        bool last = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !queue_.empty() || state_ != State::Running; });
            if (state_ == State::Cancelled) {
                return;
            }
            // Takes all waiting blocks at once, so the lock is not held during conversion and push
            // is not kept waiting.
            batch.swap(queue_);
            // Read under the same lock as the swap: push refuses blocks once the state has
            // changed, so a batch taken while finishing is the final one.
            last = state_ == State::Finishing;
        }
        if (!failed_) {
            try {
                for (const auto& block : batch) {
                    convert(block);
                }
                if (last) {
                    flush_filter();
                }
            } catch (const std::exception& e) {
                log::warning("Converting while recording failed: {}", e.what());
                failed_ = true;
            }
        }
        if (last) {
            return;
        }
    }
}

void LiveConversion::convert(const std::vector<float>& block) {
    // Counts input samples, from which finish() derives the exact output length.
    samples_in_ += static_cast<std::int64_t>(block.size());
    if (!resampler_) {
        emit(block.data(), block.size());
        return;
    }
    std::size_t used = 0;
    // Room for the expected output plus 64 spare samples: a block of 480 from 48000 to 16000 Hz
    // gets 160 + 64 = 224. If the filter has more to give, the loop calls it again.
    scratch_.resize(
        static_cast<std::size_t>(resampled_length(static_cast<std::int64_t>(block.size()), from_rate_, to_rate_)) + 64);
    while (used < block.size()) {
        std::size_t taken = 0;
        std::size_t made = 0;
        soxr_error_t error = soxr_process(resampler_->handle, block.data() + used, block.size() - used, &taken,
                                          scratch_.data(), scratch_.size(), &made);
        if (error != nullptr) {
            throw std::runtime_error(std::string("Resampling failed: ") + error);
        }
        // Without this check, a call that neither takes nor gives samples would repeat forever and
        // block the join in finish().
        if (taken == 0 && made == 0) {
            throw std::runtime_error("Resampling made no progress");
        }
        used += taken;
        emit(scratch_.data(), made);
    }
}

void LiveConversion::flush_filter() {
    if (!resampler_) {
        return;
    }
    scratch_.resize(4096);
    for (;;) {
        std::size_t made = 0;
        // Null input tells soxr that the recording has ended, so it gives out the samples held
        // back in its filter, one buffer at a time until none are left.
        soxr_error_t error =
            soxr_process(resampler_->handle, nullptr, 0, nullptr, scratch_.data(), scratch_.size(), &made);
        if (error != nullptr) {
            throw std::runtime_error(std::string("Resampling failed: ") + error);
        }
        if (made == 0) {
            return;
        }
        append(scratch_.data(), made);  // encoded by finish, once the length is settled
    }
}

void LiveConversion::emit(const float* samples, std::size_t count) {
    append(samples, count);
    // The stop decides the final length (see finish); until the flush the filter holds back far
    // more than that length's rounding, so what it has given so far is always inside it.
    encode_available();
}

void LiveConversion::append(const float* samples, std::size_t count) {
    if (count == 0) {
        return;
    }
    const std::vector<std::int16_t> pcm = to_pcm16(std::vector<float>(samples, samples + count));
    pcm_.insert(pcm_.end(), pcm.begin(), pcm.end());
}

void LiveConversion::encode_available() {
    if (!encoder_ || encoder_->samples_written() >= pcm_.size()) {
        return;
    }
    try {
        const std::size_t done = encoder_->samples_written();
        // The encoder's own count marks where to go on: with 3200 samples in pcm_ and 3040
        // written, the last 160 are passed.
        encoder_->write(pcm_.data() + done, pcm_.size() - done);
    } catch (const std::exception& e) {
        log::warning("Opus encoding while recording failed: {}", e.what());
        // Dropping the encoder leaves pcm_ untouched, so the conversion goes on without Opus.
        encoder_.reset();
    }
}

std::optional<LiveConversion::Result> LiveConversion::finish() {
    {
        std::lock_guard lock(mutex_);
        // A second call, or one after cancel(), gives nothing.
        if (state_ != State::Running) {
            return std::nullopt;
        }
        state_ = State::Finishing;
    }
    wake_.notify_one();
    // The worker converts what is still queued and flushes the filter before it ends; after that,
    // its members can be read here without the lock.
    join();
    if (failed_) {
        return std::nullopt;
    }
    // The length recorder::resample gives: the filter's flush may end a sample short (silence
    // then) or long.
    const auto length = static_cast<std::size_t>(resampled_length(samples_in_, from_rate_, to_rate_));
    if (encoder_ && encoder_->samples_written() > length) {
        encoder_.reset();  // cannot happen with soxr's delay, but the file must match the WAV
    }
    // Cuts or pads to the exact length. For 48000 samples from 44100 to 16000 Hz that is 17415; if
    // the filter gave 17414, one zero is added.
    pcm_.resize(length, 0);
    Result result;
    if (encoder_) {
        encode_available();
    }
    // Checked again because encode_available drops the encoder when writing the tail fails.
    if (encoder_) {
        try {
            result.ogg_opus = encoder_->finish();
        } catch (const std::exception& e) {
            log::warning("Opus encoding while recording failed: {}", e.what());
        }
        encoder_.reset();
    }
    result.pcm = std::move(pcm_);
    return result;
}

void LiveConversion::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Running) {
            // Blocks still queued are discarded: the worker checks for this state before it takes
            // a batch. A batch already being converted is completed first.
            state_ = State::Cancelled;
        }
    }
    wake_.notify_one();
    join();
}

void LiveConversion::join() {
    // False once joined, so finish(), cancel() and the destructor can follow one another.
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace ombrel::recorder
