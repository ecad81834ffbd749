#include "ombrel/engines/whisper/audio.h"

#include <fmt/format.h>
#include <sndfile.h>

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "ombrel/base/sndfile_memory.h"
#include "ombrel/engines/whisper/kernels.h"
#include "ombrel/engines/whisper/whisper.h"

namespace ombrel::whisper {

namespace {

// Bytes per sample of the uncompressed encodings, whose frame count the file size bounds; 0 for
// the others.
int pcm_sample_bytes(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
            return 1;
        case SF_FORMAT_PCM_16:
            return 2;
        case SF_FORMAT_PCM_24:
            return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
            return 4;
        case SF_FORMAT_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

double bessel_i0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1e-12 * sum) {
            break;
        }
    }
    return sum;
}

// GCC 12's AVX-512 intrinsics start some results from _mm512_undefined_*(), which it then
// reports as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
// Outputs [first, last) (multiples of eight, each output's filter and the 32 inputs from its
// group's first one inside the input) of the polyphase filter, eight at a time: lane l holds
// output o + l with its phase's weights laid out lane by lane; its input, at most 31 past the
// group's first, is picked from a 32-input window by a two-register permute (gathers are far
// slower on CPUs with the gather microcode fix). Each lane adds its products in the scalar
// loop's order, a multiply then an add in round-to-nearest (never fused), so every output has
// the scalar loop's bits.
__attribute__((target("avx512f"))) void resample_groups_avx512(const float* in, const float* table, int up, int down,
                                                               int taps, int reach, std::size_t first, std::size_t last,
                                                               float* out) {
    constexpr int ROUND = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    // Phases repeat every `up` outputs: one lane-major weight block per group of eight in a period.
    const std::size_t period = std::lcm(static_cast<std::size_t>(up), std::size_t{8});
    const std::size_t groups = period / 8;
    std::vector<float> lanes(period * static_cast<std::size_t>(taps));
    for (std::size_t g = 0; g < groups; ++g) {
        for (int l = 0; l < 8; ++l) {
            const auto phase = static_cast<std::size_t>((static_cast<long long>(g * 8 + l) * down) % up);
            for (int j = 0; j < taps; ++j) {
                lanes[(g * taps + j) * 8 + l] = table[phase * taps + j];
            }
        }
    }
    for (std::size_t o = first; o < last; o += 8) {
        const long long start = static_cast<long long>(o) * down / up - reach;
        alignas(64) std::int32_t offset[16] = {};
        for (int l = 1; l < 8; ++l) {
            offset[l] = static_cast<std::int32_t>(static_cast<long long>(o + l) * down / up - reach - start);
        }
        const __m512i pick = _mm512_load_si512(offset);
        const float* x = in + start;
        const float* w = lanes.data() + (o % period) / 8 * static_cast<std::size_t>(taps) * 8;
        __m512 acc = _mm512_setzero_ps();
        for (int j = 0; j < taps; ++j) {
            const __m512 window = _mm512_permutex2var_ps(_mm512_loadu_ps(x + j), pick, _mm512_loadu_ps(x + j + 16));
            const __m512 weight = _mm512_castps256_ps512(_mm256_loadu_ps(w + static_cast<std::size_t>(j) * 8));
            acc = _mm512_add_round_ps(acc, _mm512_mul_round_ps(window, weight, ROUND), ROUND);
        }
        _mm256_storeu_ps(out + o, _mm512_castps512_ps256(acc));
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

std::vector<float> resample(const std::vector<float>& in, int from_rate, int to_rate) {
    if (from_rate == to_rate || in.empty()) {
        return in;
    }
    const int g = std::gcd(from_rate, to_rate);
    const int up = to_rate / g;
    const int down = from_rate / g;
    // Kaiser-windowed sinc low-pass at the lower Nyquist frequency.
    const double cutoff = 0.97 * std::min(1.0, static_cast<double>(to_rate) / from_rate);
    constexpr int HALF_TAPS = 32;  // zero crossings on each side, in input samples at the cutoff
    const double beta = 8.6;
    const double half_width = HALF_TAPS / cutoff;
    const auto out_len = static_cast<std::size_t>((static_cast<long long>(in.size()) * up + down - 1) / down);
    const double i0_beta = bessel_i0(beta);
    // One filter per phase: output o sits at input position base + phase / up.
    const int reach = static_cast<int>(std::ceil(half_width));
    const int taps = 2 * reach + 1;
    std::vector<float> table(static_cast<std::size_t>(up) * taps);
    for (int phase = 0; phase < up; ++phase) {
        const double frac = static_cast<double>(phase) / up;
        for (int j = 0; j < taps; ++j) {
            const double d = static_cast<double>(j - reach) - frac;
            const double xs = d * cutoff;
            const double sinc = xs == 0.0 ? 1.0 : std::sin(M_PI * xs) / (M_PI * xs);
            const double r = d / half_width;
            const double window = r * r >= 1.0 ? 0.0 : bessel_i0(beta * std::sqrt(1.0 - r * r)) / i0_beta;
            table[static_cast<std::size_t>(phase) * taps + j] = static_cast<float>(sinc * window * cutoff);
        }
    }
    std::vector<float> out(out_len);
    const auto size = static_cast<long long>(in.size());
    auto scalar = [&](std::size_t o) {
        const long long pos = static_cast<long long>(o) * down;
        const long long base = pos / up;
        const int phase = static_cast<int>(pos % up);
        const float* w = table.data() + static_cast<std::size_t>(phase) * taps;
        float acc = 0.0f;
        for (int j = 0; j < taps; ++j) {
            const long long i = base + j - reach;
            if (i >= 0 && i < size) {
                acc += in[static_cast<std::size_t>(i)] * w[j];
            }
        }
        out[o] = acc;
    };
    // The outputs whose whole filter lies inside the input, in groups of eight: [first, last).
    std::size_t first = 0;
    std::size_t last = 0;
    // Eight outputs span at most 7·down/up + 1 inputs, which the 32-input window must hold.
    if (!kernels::reference_kernels() && __builtin_cpu_supports("avx512f") && 7LL * down <= 30LL * up &&
        size < (1LL << 31) - taps - 64) {
        // Output o reads from input o·down/up - reach to o·down/up + reach; its group's window
        // reaches 32 inputs past the group's first read.
        first = static_cast<std::size_t>((static_cast<long long>(reach) * up + down - 1) / down + 7) / 8 * 8;
        const long long limit = size - taps - 32;  // o·down/up - reach must stay at or below it
        const long long end = limit + reach >= 0 ? ((limit + reach) * up) / down + 1 : 0;  // o < end holds it
        last = std::max(first, std::min(static_cast<std::size_t>(std::max(0LL, end - 8)), out_len) / 8 * 8);
    }
    for (std::size_t o = 0; o < first && o < out_len; ++o) {
        scalar(o);
    }
    if (last > first) {
        resample_groups_avx512(in.data(), table.data(), up, down, taps, reach, first, last, out.data());
    }
    for (std::size_t o = std::max(first, last); o < out_len; ++o) {
        scalar(o);
    }
    return out;
}

std::vector<float> decode_audio(std::string_view file_bytes) {
    if (file_bytes.empty()) {
        throw AudioError("audio could not be decoded: the file is empty");
    }
    sndfile_memory::MemoryFile file(file_bytes);
    SF_INFO info{};
    const sndfile_memory::SoundFile sound = file.open(SFM_READ, &info);
    SNDFILE* snd = sound.get();
    if (snd == nullptr) {
        throw AudioError(std::string("audio could not be decoded: ") + sf_strerror(nullptr));
    }
    if (info.channels <= 0 || info.samplerate <= 0) {
        throw AudioError("audio could not be decoded: no audio stream");
    }
    // The header is the file's word only: a rate outside what recorders write would make the
    // resampler's filter or output absurdly large, and a frame count larger than the bytes could
    // hold is a damaged or hostile header.
    if (info.samplerate < MIN_INPUT_RATE || info.samplerate > MAX_INPUT_RATE) {
        throw AudioError(fmt::format("audio could not be decoded: sample rate {} Hz is outside {}-{} Hz",
                                     info.samplerate, MIN_INPUT_RATE, MAX_INPUT_RATE));
    }
    if (info.channels > MAX_INPUT_CHANNELS) {
        throw AudioError(
            fmt::format("audio could not be decoded: {} channels (at most {})", info.channels, MAX_INPUT_CHANNELS));
    }
    if (const int width = pcm_sample_bytes(info.format);
        width > 0 && info.frames > static_cast<sf_count_t>(file_bytes.size()) / (info.channels * width)) {
        throw AudioError("audio could not be decoded: the header announces more frames than the file holds");
    }
    std::vector<float> mono;
    std::vector<float> block(static_cast<std::size_t>(4096) * info.channels);
    for (;;) {
        const sf_count_t frames = sf_readf_float(snd, block.data(), 4096);
        if (frames <= 0) {
            break;
        }
        if (mono.size() + static_cast<std::size_t>(frames) > MAX_INPUT_FRAMES) {
            throw AudioError("audio could not be decoded: longer than the recogniser accepts");
        }
        for (sf_count_t f = 0; f < frames; ++f) {
            float sum = 0.0f;
            for (int c = 0; c < info.channels; ++c) {
                sum += block[static_cast<std::size_t>(f) * info.channels + c];
            }
            mono.push_back(sum / static_cast<float>(info.channels));
        }
    }
    std::vector<float> out = resample(mono, info.samplerate, SAMPLE_RATE);
    for (float& s : out) {
        // Through 16-bit PCM, as faster-whisper's decoder does.
        const float clamped = std::clamp(std::nearbyint(s * 32768.0f), -32768.0f, 32767.0f);
        s = clamped / 32768.0f;
    }
    return out;
}

std::vector<float> mel_filters(int n_mels) {
    constexpr int BINS = N_FFT / 2 + 1;
    std::vector<double> fftfreqs(BINS);
    for (int i = 0; i < BINS; ++i) {
        fftfreqs[i] = i * (static_cast<double>(SAMPLE_RATE) / N_FFT);
    }
    const double max_mel = 45.245640471924965;
    const double f_sp = 200.0 / 3;
    const double min_log_hz = 1000.0;
    const double min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    std::vector<double> freqs(static_cast<std::size_t>(n_mels) + 2);
    for (int i = 0; i < n_mels + 2; ++i) {
        // numpy.linspace: start + i * step, with the last point exact.
        const double step = max_mel / (n_mels + 1);
        const double mel = i == n_mels + 1 ? max_mel : i * step;
        freqs[i] = mel >= min_log_mel ? min_log_hz * std::exp(logstep * (mel - min_log_mel)) : f_sp * mel;
    }
    std::vector<float> weights(static_cast<std::size_t>(n_mels) * BINS);
    for (int m = 0; m < n_mels; ++m) {
        const double fdiff_lo = freqs[m + 1] - freqs[m];
        const double fdiff_hi = freqs[m + 2] - freqs[m + 1];
        const double enorm = 2.0 / (freqs[m + 2] - freqs[m]);
        for (int b = 0; b < BINS; ++b) {
            const double lower = -(freqs[m] - fftfreqs[b]) / fdiff_lo;
            const double upper = (freqs[m + 2] - fftfreqs[b]) / fdiff_hi;
            const double w = std::max(0.0, std::min(lower, upper)) * enorm;
            weights[static_cast<std::size_t>(m) * BINS + b] = static_cast<float>(w);
        }
    }
    return weights;
}

std::vector<float> log_mel_spectrogram(const std::vector<float>& audio, int n_mels, int* frames_out) {
    constexpr int BINS = N_FFT / 2 + 1;
    constexpr int PAD = N_FFT / 2;
    std::vector<float> x(audio);
    x.resize(audio.size() + HOP_LENGTH, 0.0f);
    const long long n = static_cast<long long>(x.size());
    // numpy's "reflect" padding, repeated when the pad is longer than the signal.
    auto reflect = [n](long long i) {
        if (n == 1) {
            return 0LL;
        }
        const long long period = 2 * (n - 1);
        i %= period;
        if (i < 0) {
            i += period;
        }
        return i >= n ? period - i : i;
    };
    const long long padded = n + 2 * PAD;
    const int frames_all = static_cast<int>(1 + (padded - N_FFT) / HOP_LENGTH);
    const int frames = frames_all - 1;  // the last STFT frame is dropped
    *frames_out = frames;

    // Periodic Hann window in float32, windowed frames in float32 (as numpy multiplies them),
    // then a real DFT in double precision against a cos/sin basis.
    std::vector<float> window(N_FFT);
    for (int i = 0; i < N_FFT; ++i) {
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / N_FFT));
    }
    static const std::vector<double> basis = [] {
        std::vector<double> b(static_cast<std::size_t>(2 * BINS) * N_FFT);
        for (int k = 0; k < BINS; ++k) {
            for (int i = 0; i < N_FFT; ++i) {
                const double angle = 2.0 * M_PI * static_cast<double>((static_cast<long long>(k) * i) % N_FFT) / N_FFT;
                b[static_cast<std::size_t>(2 * k) * N_FFT + i] = std::cos(angle);
                b[static_cast<std::size_t>(2 * k + 1) * N_FFT + i] = -std::sin(angle);
            }
        }
        return b;
    }();
    // Blocks of frames keep the double-precision work buffers small for long recordings.
    constexpr int BLOCK = 2048;
    std::vector<float> power(static_cast<std::size_t>(BINS) * frames);
    std::vector<double> framed(static_cast<std::size_t>(std::min(frames, BLOCK)) * N_FFT);
    std::vector<double> spectrum(static_cast<std::size_t>(std::min(frames, BLOCK)) * 2 * BINS);
    for (int f0 = 0; f0 < frames; f0 += BLOCK) {
        const int count = std::min(BLOCK, frames - f0);
        for (int f = 0; f < count; ++f) {
            for (int i = 0; i < N_FFT; ++i) {
                const long long src = static_cast<long long>(f0 + f) * HOP_LENGTH + i - PAD;
                const float s = x[static_cast<std::size_t>(reflect(src))];
                framed[static_cast<std::size_t>(f) * N_FFT + i] = static_cast<double>(s * window[i]);
            }
        }
        kernels::dgemm_nt(count, 2 * BINS, N_FFT, framed.data(), N_FFT, basis.data(), N_FFT, spectrum.data(), 2 * BINS);
        // power[bin, frame] in float32 from the complex64 cast.
        for (int f = 0; f < count; ++f) {
            for (int k = 0; k < BINS; ++k) {
                const auto re = static_cast<float>(spectrum[static_cast<std::size_t>(f) * 2 * BINS + 2 * k]);
                const auto im = static_cast<float>(spectrum[static_cast<std::size_t>(f) * 2 * BINS + 2 * k + 1]);
                const float mag = std::hypot(re, im);
                power[static_cast<std::size_t>(k) * frames + f0 + f] = mag * mag;
            }
        }
    }
    const std::vector<float> filters = mel_filters(n_mels);
    std::vector<float> mel(static_cast<std::size_t>(n_mels) * frames);
    kernels::gemm_nn(n_mels, frames, BINS, filters.data(), BINS, power.data(), frames, mel.data(), frames);
    float mx = -std::numeric_limits<float>::infinity();
    for (float& v : mel) {
        v = std::log10(std::max(v, 1e-10f));
        mx = std::max(mx, v);
    }
    const float floor = mx - 8.0f;
    for (float& v : mel) {
        v = (std::max(v, floor) + 4.0f) / 4.0f;
    }
    return mel;
}

}  // namespace ombrel::whisper
