#include "ombrel/dictation/audio_compression.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "ombrel/base/log.h"

namespace ombrel::audio_compression {
namespace {

constexpr int OGG_OPUS = SF_FORMAT_OGG | SF_FORMAT_OPUS;

std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// A file in memory for libsndfile's virtual I/O: reads from a fixed buffer or writes into a
// growing one.
struct MemoryFile {
    std::string data;
    sf_count_t pos = 0;
};

sf_count_t mem_length(void* user) {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->data.size());
}

sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : static_cast<sf_count_t>(f->data.size());
    sf_count_t target = base + offset;
    if (target < 0) {
        return -1;
    }
    f->pos = target;
    return f->pos;
}

sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    sf_count_t size = static_cast<sf_count_t>(f->data.size());
    if (f->pos >= size || count <= 0) {
        return 0;
    }
    sf_count_t n = std::min(count, size - f->pos);
    std::memcpy(ptr, f->data.data() + f->pos, static_cast<std::size_t>(n));
    f->pos += n;
    return n;
}

sf_count_t mem_write(const void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    std::size_t end = static_cast<std::size_t>(f->pos + count);
    if (end > f->data.size()) {
        f->data.resize(end);
    }
    std::memcpy(f->data.data() + f->pos, ptr, static_cast<std::size_t>(count));
    f->pos += count;
    return count;
}

sf_count_t mem_tell(void* user) {
    return static_cast<MemoryFile*>(user)->pos;
}

SF_VIRTUAL_IO memory_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = mem_length;
    io.seek = mem_seek;
    io.read = mem_read;
    io.write = mem_write;
    io.tell = mem_tell;
    return io;
}

struct SndCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFile = std::unique_ptr<SNDFILE, SndCloser>;

}  // namespace

WavFormat read_wav_header(const std::string& b) {
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        throw WavError("file does not start with RIFF id");
    }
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
            fmt.sample_width_bytes = (bits + 7) / 8;
            if (fmt.channels == 0 || fmt.sample_width_bytes == 0) {
                throw WavError("bad fmt chunk");
            }
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt) {
                throw WavError("data chunk before fmt chunk");
            }
            std::size_t available = std::min<std::size_t>(size, b.size() - body);
            fmt.frames = available / (static_cast<std::size_t>(fmt.channels) * fmt.sample_width_bytes);
            return fmt;
        }
        at = body + size + (size & 1);
    }
    throw WavError(have_fmt ? "data chunk missing" : "fmt chunk and/or data chunk missing");
}

std::string wav_bytes_to_ogg_opus(const std::string& wav_bytes) {
    SF_INFO probe{};
    probe.format = OGG_OPUS;
    probe.channels = 1;
    probe.samplerate = 16000;
    if (!sf_format_check(&probe)) {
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

    SF_VIRTUAL_IO io = memory_io();
    MemoryFile in{wav_bytes, 0};
    SF_INFO in_info{};
    SndFile reader(sf_open_virtual(&io, SFM_READ, &in_info, &in));
    if (!reader) {
        throw std::runtime_error(fmt::format("Cannot read WAV: {}", sf_strerror(nullptr)));
    }
    std::vector<short> samples(static_cast<std::size_t>(in_info.frames) * static_cast<std::size_t>(in_info.channels));
    sf_count_t frames = sf_readf_short(reader.get(), samples.data(), in_info.frames);
    samples.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(in_info.channels));

    MemoryFile out;
    SF_INFO out_info{};
    out_info.format = OGG_OPUS;
    out_info.channels = 1;
    out_info.samplerate = in_info.samplerate;
    SndFile writer(sf_open_virtual(&io, SFM_WRITE, &out_info, &out));
    if (!writer) {
        throw std::runtime_error(fmt::format("Cannot encode Ogg/Opus: {}", sf_strerror(nullptr)));
    }
    if (sf_writef_short(writer.get(), samples.data(), frames) != frames) {
        throw std::runtime_error(fmt::format("Ogg/Opus encoding failed: {}", sf_strerror(writer.get())));
    }
    if (sf_close(writer.release()) != 0) {
        throw std::runtime_error("Ogg/Opus encoding failed while closing the stream");
    }

    log::write(
        log::Level::Debug,
        fmt::format("Encoded WAV ({} B) -> OGG/Opus ({} B) — {:.1f}x compression", wav_bytes.size(), out.data.size(),
                    static_cast<double>(wav_bytes.size()) / std::max<std::size_t>(1, out.data.size())));
    return std::move(out.data);
}

}  // namespace ombrel::audio_compression
