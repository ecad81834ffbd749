/*
 * Feeds generated WAV recordings to wav_bytes_to_ogg_opus and checks both what it produces and
 * what it refuses. For accepted input, decode reads the Ogg bytes back from memory through
 * libsndfile, so length, format and loudness are measured on decoded samples. Refused input is
 * told apart by exception type, and for header faults also by the exact message.
 */
#include "ombrel/dictation/audio_compression.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>

#include "testing/wav.h"

namespace ombrel {
namespace {

using audio_compression::wav_bytes_to_ogg_opus;
using testing::make_wav;

struct Decoded {
    SF_INFO info{};
    std::vector<short> samples;
};

// Decodes an in-memory file with libsndfile's virtual I/O.
Decoded decode(const std::string& bytes) {
    // libsndfile hands this struct back to the callbacks as their void pointer. It has to stay in
    // scope until sf_close, and it borrows the bytes rather than copying them.
    struct Mem {
        const std::string* data;
        sf_count_t pos = 0;
    } mem{&bytes};
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* u) { return static_cast<sf_count_t>(static_cast<Mem*>(u)->data->size()); };
    // The new position is the chosen base plus off: with 100 bytes, SEEK_END and -10 give 90. The
    // result is not range-checked here; the read callback limits the count instead.
    io.seek = [](sf_count_t off, int whence, void* u) {
        auto* m = static_cast<Mem*>(u);
        m->pos = (whence == SEEK_SET   ? 0
                  : whence == SEEK_CUR ? m->pos
                                       : static_cast<sf_count_t>(m->data->size())) +
                 off;
        return m->pos;
    };
    io.read = [](void* p, sf_count_t n, void* u) {
        auto* m = static_cast<Mem*>(u);
        sf_count_t left = static_cast<sf_count_t>(m->data->size()) - m->pos;
        // Limits the count to what is left: at position 95 of 100 a request for 40 copies 5. Past
        // the end, left is negative and the count becomes 0, which signals the end of the data.
        n = std::max<sf_count_t>(0, std::min(n, left));
        std::memcpy(p, m->data->data() + m->pos, static_cast<std::size_t>(n));
        m->pos += n;
        return n;
    };
    io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io.tell = [](void* u) { return static_cast<Mem*>(u)->pos; };
    Decoded d;
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &d.info, &mem);
    if (f == nullptr) {
        ADD_FAILURE() << sf_strerror(nullptr);
        return d;
    }
    // sf_readf_short counts in frames, not single samples, so the buffer needs frames times
    // channels elements.
    d.samples.resize(static_cast<std::size_t>(d.info.frames * d.info.channels));
    sf_readf_short(f, d.samples.data(), d.info.frames);
    sf_close(f);
    return d;
}

TEST(AudioCompression, EncodesMono16kWavAsOggOpusOfTheSameLength) {
    // 12345 is 38 blocks of 320 samples (20 ms at 16 kHz) plus 185, and 1 is far less than a
    // block. Padding added to fill a block must therefore not show up in the decoded length.
    for (std::size_t frames : {16000u * 3, 12345u, 1u}) {
        std::string wav = make_wav(16000, 1, 16, frames);
        std::string ogg = wav_bytes_to_ogg_opus(wav);
        ASSERT_GE(ogg.size(), 4u);
        EXPECT_EQ(ogg.substr(0, 4), "OggS");
        SCOPED_TRACE(frames);
        Decoded d = decode(ogg);
        EXPECT_EQ(d.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_OGG);
        EXPECT_EQ(d.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_OPUS);
        EXPECT_EQ(d.info.channels, 1);
        EXPECT_EQ(d.info.samplerate, 16000);
        EXPECT_EQ(static_cast<std::size_t>(d.info.frames), frames);
        if (frames >= 16000) {
            EXPECT_LT(ogg.size() * 4, wav.size());  // it really compresses
            // The tone survives: its energy is close to the original's (0.5 amplitude sine).
            double energy = 0;
            // Leaves out 4000 samples (0.25 s) at both ends, so the codec's edges do not count,
            // and averages the middle 40000 of 48000. The length check above also keeps the
            // unsigned subtraction from wrapping for the short inputs.
            for (std::size_t i = 4000; i < frames - 4000; ++i) {
                double s = d.samples[i] / 32768.0;
                energy += s * s;
            }
            double rms = std::sqrt(energy / static_cast<double>(frames - 8000));
            EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.05);
        }
    }
}

TEST(AudioCompression, ChecksTheHeaderInOrder) {
    struct Case {
        int rate, channels, bits;
        std::string message;
    };
    // Rows with two faults fix the order of the checks: channels come before bits and rate, and
    // bits before rate. For example, 8000 Hz with 24 bits must complain about the bits.
    for (const Case& c : {Case{44100, 1, 16, "Expected 16 kHz sample rate, got 44100 Hz"},
                          Case{16000, 2, 8, "Expected mono audio, got 2 channels"},
                          Case{44100, 2, 16, "Expected mono audio, got 2 channels"},
                          Case{16000, 1, 8, "Expected 16-bit samples, got 8-bit"},
                          Case{8000, 1, 24, "Expected 16-bit samples, got 24-bit"}}) {
        try {
            wav_bytes_to_ogg_opus(make_wav(c.rate, c.channels, c.bits, 800));
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(AudioCompression, RefusesWhatIsNotAPcmWav) {
    std::string good = make_wav(16000, 1, 16, 100);
    std::string float_wav = good;
    float_wav[20] = 3;  // IEEE float
    // The cuts fall inside the fmt chunk (30 bytes) and right after the WAVE tag (12 bytes). The
    // last string passes its length of 16 because its zero bytes would otherwise end it early.
    for (const std::string& bad : {std::string("hello world, not audio"), std::string(), good.substr(0, 30),
                                   good.substr(0, 12), float_wav, std::string("RIFF\x10\0\0\0WAVEjunk", 16)}) {
        EXPECT_THROW(wav_bytes_to_ogg_opus(bad), audio_compression::WavError) << bad.size();
    }
    // An empty recording would give an Ogg stream that no decoder reads: refused, not returned.
    EXPECT_THROW(wav_bytes_to_ogg_opus(make_wav(16000, 1, 16, 0)), std::runtime_error);
}

}  // namespace
}  // namespace ombrel
