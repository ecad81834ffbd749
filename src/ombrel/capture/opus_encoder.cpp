/*
 * Wraps a libsndfile writer whose output goes to memory. The constructor opens the stream, each
 * write appends samples and counts them, and finish closes the stream before it takes the bytes. A
 * null writer marks a stream that is over, and later calls are refused on that.
 */
#include "ombrel/capture/opus_encoder.h"

#include <fmt/format.h>

#include "ombrel/base/sndfile_memory.h"

namespace ombrel {

namespace {
constexpr int OGG_OPUS = SF_FORMAT_OGG | SF_FORMAT_OPUS;
}  // namespace

// Members are destroyed in reverse order, so the writer goes before the buffer it writes to.
struct OggOpusEncoder::File {
    sndfile_memory::MemoryFile out;
    sndfile_memory::SoundFile writer;
};

bool OggOpusEncoder::available() {
    SF_INFO probe{};
    probe.format = OGG_OPUS;
    probe.channels = 1;
    probe.samplerate = 16000;
    return sf_format_check(&probe) != 0;
}

OggOpusEncoder::OggOpusEncoder(int sample_rate_hz) : file_(std::make_unique<File>()) {
    SF_INFO info{};
    info.format = OGG_OPUS;
    info.channels = 1;
    info.samplerate = sample_rate_hz;
    file_->writer = file_->out.open(SFM_WRITE, &info);
    if (!file_->writer) {
        throw std::runtime_error(fmt::format("Cannot encode Ogg/Opus: {}", sf_strerror(nullptr)));
    }
}

OggOpusEncoder::~OggOpusEncoder() = default;

void OggOpusEncoder::write(const std::int16_t* samples, std::size_t count) {
    if (!file_->writer) {
        throw std::logic_error("Ogg/Opus stream already finished");
    }
    if (count == 0) {
        return;
    }
    const auto n = static_cast<sf_count_t>(count);
    if (sf_writef_short(file_->writer.get(), samples, n) != n) {
        throw std::runtime_error(fmt::format("Ogg/Opus encoding failed: {}", sf_strerror(file_->writer.get())));
    }
    written_ += count;
}

std::string OggOpusEncoder::finish() {
    if (!file_->writer) {
        throw std::logic_error("Ogg/Opus stream already finished");
    }
    if (written_ == 0) {
        file_->writer.reset();
        throw std::runtime_error("No audio to encode");
    }
    // Closing can still write data, so its result is checked. release gives up the handle first,
    // which prevents a second close and leaves writer null.
    if (sf_close(file_->writer.release()) != 0) {
        throw std::runtime_error("Ogg/Opus encoding failed while closing the stream");
    }
    return file_->out.take();
}

}  // namespace ombrel
