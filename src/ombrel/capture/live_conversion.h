#pragma once
// The recorder's conversion done while it records, on a thread of its own: each captured block is
// resampled to the target rate (the same soxr filter as recorder::resample, streamed, which gives
// the same samples), cut to 16-bit PCM and, at 16 kHz, encoded to Ogg/Opus as it comes. A stop
// then only has the last blocks and the filter's tail left, so the upload can start at once
// instead of after the whole recording is encoded.
//
// Thread-safety: push is called from the audio callback (under the recorder's lock; it only
// copies and wakes the thread); finish and cancel from the thread that ends the recording. The
// thread is gone when finish or cancel returns, or the object is destroyed.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/capture/opus_encoder.h"

namespace ombrel::recorder {

// The number of samples resampling n samples from `from` to `to` Hz gives: n * to / from, halves
// rounded to even.
std::int64_t resampled_length(std::int64_t n, int from_rate_hz, int to_rate_hz);

class LiveConversion {
  public:
    struct Result {
        std::vector<std::int16_t> pcm;        // all pushed samples at the target rate
        std::optional<std::string> ogg_opus;  // the Ogg/Opus file of `pcm`; nothing when it could not be made
    };

    // Starts the thread. The Ogg/Opus file is made when the target rate is 16 kHz and libsndfile
    // can encode Opus.
    LiveConversion(int from_rate_hz, int to_rate_hz);
    ~LiveConversion();
    LiveConversion(const LiveConversion&) = delete;
    LiveConversion& operator=(const LiveConversion&) = delete;

    int to_rate_hz() const { return to_rate_; }

    // Queues a copy of the block for the thread.
    void push(const float* samples, std::size_t count);
    // Converts what is still queued, flushes the filter and ends the thread. Nothing when the
    // conversion failed (logged); the caller then converts the blocks itself.
    std::optional<Result> finish();
    // Ends the thread without converting what is queued (a recording thrown away).
    void cancel();

  private:
    enum class State { Running, Finishing, Cancelled };
    void run();
    void convert(const std::vector<float>& block);
    void flush_filter();
    void emit(const float* samples, std::size_t count);
    void append(const float* samples, std::size_t count);
    void encode_available();
    void join();

    const int from_rate_;
    const int to_rate_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::vector<float>> queue_;  // under mutex_
    State state_ = State::Running;           // under mutex_

    // The thread's own, read by finish after the join.
    struct Resampler;
    std::unique_ptr<Resampler> resampler_;
    std::int64_t samples_in_ = 0;
    std::vector<std::int16_t> pcm_;
    std::vector<float> scratch_;
    std::unique_ptr<OggOpusEncoder> encoder_;  // null when not wanted or after it failed
    bool failed_ = false;

    std::thread thread_;
};

}  // namespace ombrel::recorder
