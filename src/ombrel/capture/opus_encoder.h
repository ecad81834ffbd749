#pragma once
// An Ogg/Opus file made in memory from 16-bit mono PCM handed in piece by piece (libsndfile's
// Opus encoder with its default settings). The pieces' sizes do not change the file's audio: a
// recording fed as it is captured decodes to the same samples as the whole of it fed at once.
//
// One encoder makes one file; use it from one thread at a time.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace ombrel {

class OggOpusEncoder {
  public:
    // Whether this libsndfile can write Ogg/Opus at all.
    static bool available();

    // Throws std::runtime_error when libsndfile cannot start an Ogg/Opus stream at this rate.
    explicit OggOpusEncoder(int sample_rate_hz);
    ~OggOpusEncoder();
    OggOpusEncoder(const OggOpusEncoder&) = delete;
    OggOpusEncoder& operator=(const OggOpusEncoder&) = delete;

    // Encodes the samples; throws std::runtime_error with libsndfile's message when that fails.
    void write(const std::int16_t* samples, std::size_t count);
    std::size_t samples_written() const { return written_; }
    // Ends the stream and returns the whole file; no write may follow. Throws std::runtime_error
    // when no sample was written (an Ogg stream of headers alone, which no decoder accepts) or
    // the stream cannot be closed.
    std::string finish();

  private:
    struct File;
    std::unique_ptr<File> file_;
    std::size_t written_ = 0;
};

}  // namespace ombrel
