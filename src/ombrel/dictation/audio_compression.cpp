/*
 * Turns a recorded WAV held in memory into an Ogg/Opus file, also in memory. read_wav_header walks
 * the RIFF chunks itself, so a file of the wrong format is refused with a precise message before
 * libsndfile sees it. wav_bytes_to_ogg_opus then decodes the samples through libsndfile and feeds
 * them to the encoder in one write. The functions share no state; each call owns its reader,
 * samples and encoder.
 */
#include "ombrel/dictation/audio_compression.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "ombrel/base/log.h"
#include "ombrel/base/sndfile_memory.h"
#include "ombrel/capture/opus_encoder.h"

namespace ombrel::audio_compression {
namespace {

// Little-endian whatever the host's byte order. There is no bounds check here: the caller must
// have made sure that at + 3 lies inside the string. The step through unsigned char keeps bytes
// from 0x80 up from being sign-extended.
std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

// Walks the chunks from byte 12 until it meets "data", skipping those it does not know. The format
// chunk has to come first, because the frame count is worked out from its channels and sample
// width.
WavFormat read_wav_header(const std::string& b) {
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        throw WavError("file does not start with RIFF id");
    }
    // This variable does not hide the fmt library below: a name in front of :: is looked up among
    // namespaces and types only.
    WavFormat fmt;
    bool have_fmt = false;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        std::string id = b.substr(at, 4);
        std::uint32_t size = le32(b, at + 4);
        std::size_t body = at + 8;
        if (id == "fmt ") {
            if (size < 16 || body + 16 > b.size()) {
                throw WavError("fmt chunk cut short");
            }
            std::uint16_t tag = le16(b, body);
            if (tag == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes
                // The sub-format sits 24 bytes into the chunk, so two more bytes must really be
                // present, beyond the 16 that were checked above.
                if (size < 40 || body + 26 > b.size()) {
                    throw WavError("fmt chunk cut short");
                }
                tag = le16(b, body + 24);
            }
            if (tag != 1) {
                throw WavError(fmt::format("unknown format: {}", tag));
            }
            fmt.channels = le16(b, body + 2);
            fmt.sample_rate_hz = static_cast<int>(le32(b, body + 4));
            int bits = le16(b, body + 14);
            // Rounds up to whole bytes: 12 bits take (12 + 7) / 8 = 2 bytes. Zero bits give width
            // 0, refused below together with zero channels, since both are divisors of the frame
            // count.
            fmt.sample_width_bytes = (bits + 7) / 8;
            if (fmt.channels == 0 || fmt.sample_width_bytes == 0) {
                throw WavError("bad fmt chunk");
            }
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt) {
                throw WavError("data chunk before fmt chunk");
            }
            // The declared size may exceed what follows, as in a truncated file, so only bytes
            // present count. The subtraction cannot wrap, as the loop condition keeps body within
            // the string. A partial last frame is dropped: 7 bytes of 16-bit mono are 3 frames.
            std::size_t available = std::min<std::size_t>(size, b.size() - body);
            fmt.frames = available / (static_cast<std::size_t>(fmt.channels) * fmt.sample_width_bytes);
            return fmt;
        }
        // RIFF pads odd-sized chunks to an even length, and the size field leaves the pad byte
        // out: a chunk with body at 20 and size 5 is followed by one at 26.
        at = body + size + (size & 1);
    }
    throw WavError(have_fmt ? "data chunk missing" : "fmt chunk and/or data chunk missing");
}

std::string wav_bytes_to_ogg_opus(const std::string& wav_bytes) {
    if (!OggOpusEncoder::available()) {
        throw std::runtime_error("The audio encoding library (libsndfile with Ogg/Opus) is not installed");
    }

    WavFormat header = read_wav_header(wav_bytes);
    if (header.channels != 1) {
        throw std::invalid_argument(fmt::format("Expected mono audio, got {} channels", header.channels));
    }
    if (header.sample_width_bytes != 2) {
        throw std::invalid_argument(fmt::format("Expected 16-bit samples, got {}-bit", header.sample_width_bytes * 8));
    }
    if (header.sample_rate_hz != 16000) {
        throw std::invalid_argument(fmt::format("Expected 16 kHz sample rate, got {} Hz", header.sample_rate_hz));
    }

    if (header.frames == 0) {
        // libsndfile would write an Ogg stream with headers only, which no decoder accepts.
        throw std::runtime_error("WAV holds no audio frames");
    }

    // Declared before the reader, so it is destroyed after it and the reader never outlives its
    // source.
    sndfile_memory::MemoryFile in(wav_bytes);
    SF_INFO in_info{};
    sndfile_memory::SoundFile reader = in.open(SFM_READ, &in_info);
    if (!reader) {
        throw std::runtime_error(fmt::format("Cannot read WAV: {}", sf_strerror(nullptr)));
    }
    std::vector<short> samples(static_cast<std::size_t>(in_info.frames) * static_cast<std::size_t>(in_info.channels));
    sf_count_t frames = sf_readf_short(reader.get(), samples.data(), in_info.frames);
    // Keeps only the frames actually read, so a short read does not add the vector's zero filling
    // as silence.
    samples.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(in_info.channels));

    // The recorder's encoder, so that a file encoded while recording and one made here agree.
    OggOpusEncoder encoder(in_info.samplerate);
    encoder.write(samples.data(), samples.size());
    std::string ogg = encoder.finish();

    log::write(log::Level::Debug,
               fmt::format("Encoded WAV ({} B) -> OGG/Opus ({} B) — {:.1f}x compression", wav_bytes.size(), ogg.size(),
                           static_cast<double>(wav_bytes.size()) / std::max<std::size_t>(1, ogg.size())));
    return ogg;
}

}  // namespace ombrel::audio_compression
