// The audio front end (decoding from memory, down-mix, resampling) and the voice-activity
// segmentation against faster-whisper's own, fed with fixed probabilities.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "engines/whisper_fixtures.h"
#include "ombrel/engines/common/reference.h"
#include "ombrel/engines/whisper/audio.h"
#include "ombrel/engines/whisper/vad.h"
#include "ombrel/engines/whisper/whisper.h"

namespace ombrel::whisper {
namespace {

// The resampler filters the inside of the signal eight outputs at a time: for downsampling and
// upsampling ratios, and inputs too short for any group or with ragged ends, every output must
// be the scalar loop's, bit for bit.
TEST(WhisperAudio, GroupedResamplingGivesTheScalarBits) {
    std::mt19937 rng(5);
    std::normal_distribution<float> sample(0.0f, 0.3f);
    // Rates above 16000 shrink the signal, 8000 and 11025 stretch it. The last pair turns 90
    // samples into about 65 outputs, so the edges make up much of the result.
    for (const auto& [from, length] : {std::pair{22050, 44101}, std::pair{44100, 30011}, std::pair{48000, 9601},
                                       std::pair{8000, 8003}, std::pair{11025, 5000}, std::pair{22050, 90}}) {
        std::vector<float> in(static_cast<std::size_t>(length));
        for (auto& v : in) {
            v = sample(rng);
        }
        // The switch is global and stays as set, so it has to go back to false before the second
        // call; otherwise the scalar loop would be compared with itself, here and in later tests
        // of this process.
        engines::set_reference_kernels(true);
        const std::vector<float> ref = resample(in, from, SAMPLE_RATE);
        engines::set_reference_kernels(false);
        const std::vector<float> opt = resample(in, from, SAMPLE_RATE);
        ASSERT_EQ(opt.size(), ref.size()) << from;
        for (std::size_t i = 0; i < ref.size(); ++i) {
            // Comparing bit patterns also tells 0.0f from -0.0f, which == would accept.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(opt[i]), std::bit_cast<std::uint32_t>(ref[i]))
                << from << " Hz, output " << i << " of " << ref.size();
        }
    }
}

// Encodes float frames with libsndfile into memory (WAV 16-bit, or OGG/Opus).
struct Sink {
    std::string data;
    // One cursor for reads, writes and seeks, as in a file. It may stand past the end; the next
    // write then fills the gap with zero bytes.
    sf_count_t pos = 0;
};

std::string encode(const std::vector<float>& interleaved, int channels, int rate, int format) {
    Sink sink;
    // The callbacks stand in the order SF_VIRTUAL_IO declares them: length, seek, read, write,
    // tell. They capture nothing, since they must convert to C function pointers, so the sink
    // reaches them through the user pointer u.
    SF_VIRTUAL_IO io{[](void* u) -> sf_count_t { return static_cast<sf_count_t>(static_cast<Sink*>(u)->data.size()); },
                     [](sf_count_t off, int whence, void* u) -> sf_count_t {
                         auto* s = static_cast<Sink*>(u);
                         s->pos = whence == SEEK_SET   ? off
                                  : whence == SEEK_CUR ? s->pos + off
                                                       : static_cast<sf_count_t>(s->data.size()) + off;
                         return s->pos;
                     },
                     [](void* ptr, sf_count_t n, void* u) -> sf_count_t {
                         auto* s = static_cast<Sink*>(u);
                         const sf_count_t left = static_cast<sf_count_t>(s->data.size()) - s->pos;
                         // A cursor past the end makes left negative; the clamp turns that into a
                         // read of 0 bytes instead of a huge memcpy.
                         n = std::max<sf_count_t>(0, std::min(n, left));
                         std::memcpy(ptr, s->data.data() + s->pos, static_cast<std::size_t>(n));
                         s->pos += n;
                         return n;
                     },
                     [](const void* ptr, sf_count_t n, void* u) -> sf_count_t {
                         auto* s = static_cast<Sink*>(u);
                         // Grows but does not shrink: when libsndfile goes back to rewrite the
                         // header, the samples after it stay.
                         if (static_cast<std::size_t>(s->pos + n) > s->data.size()) {
                             s->data.resize(static_cast<std::size_t>(s->pos + n));
                         }
                         std::memcpy(s->data.data() + s->pos, ptr, static_cast<std::size_t>(n));
                         s->pos += n;
                         return n;
                     },
                     [](void* u) -> sf_count_t { return static_cast<Sink*>(u)->pos; }};
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (f == nullptr) {
        return "";
    }
    // The count is in frames, not samples: 88200 stereo floats are 44100 frames.
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
    // Closing writes the final sizes into the header, so the data is complete only after this
    // call.
    sf_close(f);
    return sink.data;
}

std::vector<float> tone(int rate, double hz, double seconds, double amplitude) {
    std::vector<float> out(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    }
    return out;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        s += static_cast<double>(x[i]) * x[i];
    }
    return std::sqrt(s / static_cast<double>(to - from));
}

int zero_crossings(const std::vector<float>& x, std::size_t from, std::size_t to) {
    int n = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        // A zero counts as positive, so -0.1, 0.0, 0.1 is one crossing, not two. A sine gives two
        // per period.
        n += (x[i - 1] < 0) != (x[i] < 0);
    }
    return n;
}

TEST(WhisperAudio, DecodesWavAtSixteenKhzExactly) {
    std::vector<float> samples = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.25f};
    const auto wav = encode(samples, 1, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const auto decoded = decode_audio(wav);
    ASSERT_EQ(decoded.size(), samples.size());
    // 0.5 * 32767 is 16383.5, which rounds to the even 16384 and comes back as exactly 0.5 after
    // the division by 32768.
    EXPECT_FLOAT_EQ(decoded[1], 0.5f);
    EXPECT_FLOAT_EQ(decoded[2], -0.5f);
    // libsndfile writes full-scale floats as +-32767; decoding divides by 32768 like faster-whisper.
    EXPECT_FLOAT_EQ(decoded[3], 32767.0f / 32768.0f);
    EXPECT_FLOAT_EQ(decoded[4], -32767.0f / 32768.0f);
}

TEST(WhisperAudio, DownMixesAndResamplesWavAndOpus) {
    struct Case {
        const char* what;
        int rate;
        int channels;
        int format;
    };
    for (const Case& c : {Case{"wav 44.1 kHz stereo", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                          Case{"wav 8 kHz mono", 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                          Case{"ogg/opus 48 kHz mono", 48000, 1, SF_FORMAT_OGG | SF_FORMAT_OPUS}}) {
        SCOPED_TRACE(c.what);
        const auto mono = tone(c.rate, 440.0, 1.0, 0.5);
        std::vector<float> interleaved;
        for (float s : mono) {
            for (int ch = 0; ch < c.channels; ++ch) {
                interleaved.push_back(ch == 0 ? s : s * 0.5f);  // channels differ: the mix is their mean
            }
        }
        const auto decoded = decode_audio(encode(interleaved, c.channels, c.rate, c.format));
        ASSERT_NEAR(static_cast<double>(decoded.size()), 16000.0, 400.0);
        // A sine's RMS is its amplitude over the square root of 2: 0.354 for 0.5. In stereo the
        // mean of s and 0.5 * s is 0.75 * s, which gives 0.265.
        const double expected_rms = 0.5 / std::sqrt(2.0) * (c.channels == 2 ? 0.75 : 1.0);
        // The window leaves out about 2000 samples at either end, where the edges of the filter
        // and the codec can disturb the level.
        EXPECT_NEAR(rms(decoded, 2000, 14000), expected_rms, expected_rms * 0.05);
        // 12000 samples are 0.75 s, so 440 Hz gives 660 crossings. This catches a wrong resampling
        // ratio, which the RMS alone would miss.
        EXPECT_NEAR(zero_crossings(decoded, 2000, 14000), 2 * 440 * 0.75, 6);
    }
}

// A 16-bit PCM WAV written byte by byte, so that its header can say anything.
std::string raw_wav(std::uint32_t rate, std::uint16_t channels, std::uint32_t frames,
                    std::uint32_t data_bytes_claimed) {
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const std::string data(static_cast<std::size_t>(frames) * channels * 2, '\x01');
    // The RIFF size counts the bytes really present: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make the 36. The data chunk's own size is whatever the caller
    // claims, so it can exceed what follows.
    return "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVE" + "fmt " + u32(16) + u16(1) +
           u16(channels) + u32(rate) + u32(rate * channels * 2) + u16(static_cast<std::uint16_t>(channels * 2)) +
           u16(16) + "data" + u32(data_bytes_claimed) + data;
}

TEST(WhisperAudio, HeadersOutsideWhatRecordersWriteAreRefused) {
    struct Case {
        const char* what;
        std::string file;
        bool accepted;
    };
    // The rows stand on both sides of each limit: 7999 and 8000 Hz, 384000 and 384001 Hz, 32 and
    // 33 channels. The last one claims almost 2 GiB but holds 2000 bytes, and is accepted for what
    // it holds.
    const std::vector<Case> cases = {
        {"1 Hz", raw_wav(1, 1, 1000, 2000), false},
        {"2^31-1 Hz", raw_wav(0x7FFFFFFF, 1, 1000, 2000), false},
        {"7999 Hz", raw_wav(7999, 1, 1000, 2000), false},
        {"384001 Hz", raw_wav(384001, 1, 1000, 2000), false},
        {"33 channels", raw_wav(16000, 33, 100, 6600), false},
        {"8 kHz", raw_wav(8000, 1, 1000, 2000), true},
        {"384 kHz", raw_wav(384000, 1, 1000, 2000), true},
        {"32 channels", raw_wav(16000, 32, 100, 6400), true},
        {"data chunk longer than the file", raw_wav(16000, 1, 1000, 0x7FFFFFF0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.accepted) {
            std::vector<float> decoded;
            ASSERT_NO_THROW(decoded = decode_audio(c.file));
            // The longest accepted case sets the bound: 1000 frames at 8 kHz become 2000 samples
            // at 16 kHz, plus one for rounding.
            EXPECT_LE(decoded.size(), 16000u * 1000u / 8000u + 1) << "no more than the file holds";
        } else {
            EXPECT_THROW(decode_audio(c.file), AudioError);
        }
    }
    // The fixtures that once asked the resampler for hundreds of gigabytes.
    for (const char* name : {"rate_2g.wav", "rate_1hz.wav"}) {
        const std::string bytes = testing::read_bytes(testing::whisper_fixtures() + "/../hostile/" + name);
        // read_bytes gives an empty string for a missing file, and decode_audio refuses that with
        // the same AudioError, so without this check a lost fixture would pass. 44 bytes is the
        // size of a plain PCM WAV header.
        ASSERT_GT(bytes.size(), 44u) << name;
        EXPECT_THROW(decode_audio(bytes), AudioError) << name;
    }
}

TEST(WhisperAudio, RefusesWhatIsNotAudioAndAcceptsZeroSamples) {
    EXPECT_THROW(decode_audio(""), AudioError);
    EXPECT_THROW(decode_audio("this is plainly not a sound file, just some text"), AudioError);
    std::string noise(4096, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    EXPECT_THROW(decode_audio(noise), AudioError);
    const auto empty_wav = encode({}, 1, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_TRUE(decode_audio(empty_wav).empty());
    int frames = 0;
    // No samples still give one frame of 80 mel values, so the features are not empty even when
    // the audio is.
    const auto features = log_mel_spectrogram({}, 80, &frames);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(features.size(), 80u);
}

TEST(WhisperVad, SegmentsLikeFasterWhisper) {
    for (const auto& c : testing::whisper_golden()["vad"]) {
        SCOPED_TRACE(c["name"].get<std::string>() + " " + std::to_string(c["min_silence_ms"].get<int>()));
        VadOptions options;
        options.min_silence_duration_ms = c["min_silence_ms"].get<int>();
        const auto chunks =
            speech_timestamps_from_probs(c["probs"].get<std::vector<float>>(), c["samples"].get<long long>(), options);
        ASSERT_EQ(chunks.size(), c["chunks"].size());
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].start, c["chunks"][i]["start"].get<long long>()) << i;
            EXPECT_EQ(chunks[i].end, c["chunks"][i]["end"].get<long long>()) << i;
        }
        // Each entry holds a time in the joined chunks, then the original time expected with the
        // flag false and with it true.
        for (const auto& t : c["times"]) {
            EXPECT_NEAR(original_time(chunks, t[0].get<double>(), false), t[1].get<double>(), 1e-9);
            EXPECT_NEAR(original_time(chunks, t[0].get<double>(), true), t[2].get<double>(), 1e-9);
        }
    }
}

TEST(WhisperVad, EnergyDetectorKeepsSpeechAndDropsSilence) {
    VadOptions options;
    std::vector<float> silence(16000 * 3, 0.0f);
    EXPECT_TRUE(get_speech_timestamps(silence, options).empty());
    // 1 s of quiet noise, 1 s of a loud "voice", 2 s of quiet, 1 s of voice.
    std::vector<float> audio;
    std::uint32_t x = 1;
    auto noise = [&](double seconds, double amplitude) {
        for (int i = 0; i < static_cast<int>(16000 * seconds); ++i) {
            x = 1664525u * x + 1013904223u;
            // The upper 24 bits over 2^24 lie in [0, 1), so the noise stays within half its
            // amplitude: 0.001 either way, against 0.3 for the voice.
            audio.push_back(static_cast<float>(amplitude * ((x >> 8) / 16777216.0 - 0.5)));
        }
    };
    auto voice = [&](double seconds) {
        const auto t = tone(16000, 300.0, seconds, 0.3);
        audio.insert(audio.end(), t.begin(), t.end());
    };
    noise(1.0, 0.002);
    voice(1.0);
    noise(2.0, 0.002);
    voice(1.0);
    const auto chunks = get_speech_timestamps(audio, options);
    ASSERT_EQ(chunks.size(), 2u);
    // The voice starts at sample 16000, but the chunk is expected 6400 samples (400 ms) earlier,
    // near 9600, because padding is kept before the onset.
    EXPECT_NEAR(static_cast<double>(chunks[0].start), 16000 - 6400, 600);
    // The second voice runs to the end of the audio, at 80000, so padding has no room after it.
    EXPECT_NEAR(static_cast<double>(chunks[1].end), static_cast<double>(audio.size()), 600);
    const auto kept = collect_chunks(audio, chunks);
    // More than a second must go. Of 80000 samples, 32000 of voice and 6400 of padding at each of
    // three inner edges make 51200, under the limit of 64000.
    EXPECT_LT(kept.size(), audio.size() - 16000);
}

}  // namespace
}  // namespace ombrel::whisper
