/*
 * Loads the weights of a small fixed speech-detection network and runs it over audio, giving one
 * speech probability per window of VAD_WINDOW samples. load accepts only a file whose tensors
 * match a built-in list in order, name and shape, then rearranges the LSTM weights for the
 * inference loop. speech_probs takes magnitudes of short-time Fourier frames, passes them through
 * four convolutions and an LSTM, and ends in a sigmoid. Everything before the recurrence is
 * computed for all windows in one batch; the LSTM then walks them in time order, starting from a
 * zero state on each call.
 */
#include "ombrel/engines/whisper/silero.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "ombrel/engines/whisper/kernels.h"
#include "ombrel/engines/whisper/model_bin.h"
#include "ombrel/engines/whisper/vad.h"

namespace ombrel::whisper {

namespace {

constexpr std::string_view MAGIC = "OMBRVAD1";
constexpr int CONTEXT = 64;
constexpr int INPUT = VAD_WINDOW + CONTEXT;  // 576
// Samples mirrored onto each end of the input before framing, making 576 + 2 * 128 = 832.
constexpr int PAD = 128;
constexpr int FFT = 256;
constexpr int HOP = 128;
constexpr int FRAMES = 4;  // of (576 + 2·128 - 256) / 128 + 1 = 5, the first is dropped
constexpr int BINS = FFT / 2 + 1;
constexpr int HIDDEN = 128;
// Upper bound on the file size, 8 MB, which also bounds the buffer load allocates.
constexpr std::size_t MAX_FILE = 8u << 20;

// One convolution layer with a fixed width of 3. Each output channel's in * 3 weights lie
// together, so conv_relu can use them as one matrix row.
struct Conv {
    int out = 0;
    int in = 0;
    int stride = 1;
    std::vector<float> w;  // [out, in, 3]
    std::vector<float> b;  // [out]
};

// Sequential reader over the file's bytes; every failure names the file.
class Reader {
  public:
    Reader(const std::string& data, const std::string& path) : data_(data), path_(path) {}
    template <typename T>
    T get(const char* what) {
        T v;
        bytes(&v, sizeof v, what);
        return v;
    }
    void bytes(void* out, std::size_t n, const char* what) {
        // Compares with the bytes left rather than adding to pos_, so a large n cannot wrap past
        // the check.
        if (n > data_.size() - pos_) {
            throw ModelError(fmt::format("{}: truncated reading {}", path_, what));
        }
        std::memcpy(out, data_.data() + pos_, n);
        pos_ += n;
    }
    bool at_end() const { return pos_ == data_.size(); }

  private:
    // Both members are references, so the file's bytes and its path must outlive the reader.
    const std::string& data_;
    const std::string& path_;
    std::size_t pos_ = 0;
};

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

// in [windows, t_in, c] -> out [windows, t_out, conv.out], 3 wide, padding 1, then ReLU.
std::vector<float> conv_relu(const std::vector<float>& in, std::size_t windows, int t_in, const Conv& conv,
                             int* t_out_ret) {
    // One step of padding at each end and a width of 3 give (t_in - 1) / stride + 1. From 4
    // frames, strides 1, 2, 2, 1 give 4, 2, 1 and 1 steps.
    const int t_out = (t_in + 2 - 3) / conv.stride + 1;
    const int k = conv.in * 3;
    const std::size_t rows = windows * static_cast<std::size_t>(t_out);
    // Columns in the weight's (channel, tap) order.
    std::vector<float> cols(rows * static_cast<std::size_t>(k), 0.0f);
    // Gathers the inputs under each output position into one row, which turns the convolution into
    // a single matrix product over all windows.
    for (std::size_t w = 0; w < windows; ++w) {
        for (int t = 0; t < t_out; ++t) {
            float* col = cols.data() + (w * static_cast<std::size_t>(t_out) + static_cast<std::size_t>(t)) * k;
            for (int tap = 0; tap < 3; ++tap) {
                const int src = conv.stride * t + tap - 1;
                // Positions in the padding keep the zero that cols was filled with. At t = 0 the
                // first tap looks at step -1 and is skipped.
                if (src < 0 || src >= t_in) {
                    continue;
                }
                const float* x = in.data() + (w * static_cast<std::size_t>(t_in) + static_cast<std::size_t>(src)) *
                                                 static_cast<std::size_t>(conv.in);
                for (int c = 0; c < conv.in; ++c) {
                    col[c * 3 + tap] = x[c];
                }
            }
        }
    }
    std::vector<float> out(rows * static_cast<std::size_t>(conv.out));
    // The biases go in first, so the product that follows has to add to out rather than overwrite
    // it.
    for (std::size_t r = 0; r < rows; ++r) {
        std::copy(conv.b.begin(), conv.b.end(), out.begin() + static_cast<std::ptrdiff_t>(r * conv.out));
    }
    kernels::gemm_nt(static_cast<int>(rows), conv.out, k, cols.data(), k, conv.w.data(), k, out.data(), conv.out, 1.0f);
    for (float& v : out) {
        v = std::max(v, 0.0f);
    }
    *t_out_ret = t_out;
    return out;
}

}  // namespace

// The network's parameters in the layout speech_probs reads. Only load fills them; inference sees
// them as const.
struct SileroVad::Weights {
    std::vector<float> stft;  // [2·129, 256]: the real rows, then the imaginary rows
    std::array<Conv, 4> convs;
    std::vector<float> lstm_w;   // [4·128, 128], gates i, o, f, c
    std::vector<float> lstm_rt;  // the recurrent weight transposed: [128, 4·128]
    std::vector<float> lstm_b;   // [4·128]: input and recurrent biases summed
    std::vector<float> out_w;    // [128]
    float out_b = 0.0f;
};

SileroVad::SileroVad() : w_(std::make_unique<Weights>()) {}
// Defined after Weights because destroying it needs the complete type, which exists only in this
// file.
SileroVad::~SileroVad() = default;

std::shared_ptr<const SileroVad> SileroVad::load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw ModelError(fmt::format("cannot open {}", path));
    }
    std::string data;
    // Asks for one byte more than the limit, so a file that is too large shows up without reading
    // it whole. A shorter file ends the read early and gcount gives its real length.
    data.resize(MAX_FILE + 1);
    file.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(file.gcount()));
    if (data.size() > MAX_FILE) {
        throw ModelError(fmt::format("{}: larger than a speech filter's weights", path));
    }
    Reader r(data, path);
    std::string magic(MAGIC.size(), '\0');
    r.bytes(magic.data(), magic.size(), "the file type");
    if (magic != MAGIC) {
        throw ModelError(fmt::format("{}: not a speech filter weights file", path));
    }
    // One entry of the file's required layout. The into pointer names the vector to fill, so those
    // vectors must stay in place until the reading loop ends.
    struct Expected {
        const char* name;
        std::vector<std::uint32_t> shape;
        std::vector<float>* into;
    };
    std::shared_ptr<SileroVad> vad(new SileroVad());
    Weights& w = *vad->w_;
    // Pairs of output and input channels. Each layer's input matches the output before it, from
    // the 129 frequency bins to the 128 values the LSTM takes.
    const std::array<std::pair<int, int>, 4> conv_dims{{{128, BINS}, {64, 128}, {64, 64}, {128, 64}}};
    const std::array<int, 4> strides{1, 2, 2, 1};
    for (std::size_t i = 0; i < w.convs.size(); ++i) {
        w.convs[i].out = conv_dims[i].first;
        w.convs[i].in = conv_dims[i].second;
        w.convs[i].stride = strides[i];
    }
    std::vector<float> lstm_r;
    std::vector<float> out_b;
    // The order here is the order in the file: the transform, a weight and a bias for each of four
    // convolutions, then five more tensors, 14 in all.
    std::vector<Expected> expected{{"stft", {2 * BINS, FFT}, &w.stft}};
    for (std::size_t i = 0; i < w.convs.size(); ++i) {
        auto& c = w.convs[i];
        const auto out = static_cast<std::uint32_t>(c.out);
        expected.push_back({nullptr, {out, static_cast<std::uint32_t>(c.in), 3}, &c.w});
        expected.push_back({nullptr, {out}, &c.b});
    }
    expected.push_back({"lstm.w", {4 * HIDDEN, HIDDEN}, &w.lstm_w});
    expected.push_back({"lstm.r", {4 * HIDDEN, HIDDEN}, &lstm_r});
    expected.push_back({"lstm.b", {8 * HIDDEN}, &w.lstm_b});
    expected.push_back({"out.weight", {HIDDEN}, &w.out_w});
    expected.push_back({"out.bias", {1}, &out_b});
    const auto count = r.get<std::uint32_t>("the tensor count");
    if (count != expected.size()) {
        throw ModelError(fmt::format("{}: {} tensors, expected {}", path, count, expected.size()));
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Entries without a name are the convolutions at indices 1 to 8. Index 3 gives (3 - 1) / 2
        // = 1 and is odd, so it is conv1.weight; index 4 gives conv1.bias.
        const std::string name = expected[i].name != nullptr
                                     ? expected[i].name
                                     : fmt::format("conv{}.{}", (i - 1) / 2, i % 2 == 1 ? "weight" : "bias");
        const auto length = r.get<std::uint16_t>("a tensor name");
        std::string got(length, '\0');
        r.bytes(got.data(), got.size(), "a tensor name");
        std::vector<std::uint32_t> shape(r.get<std::uint8_t>("a rank"));
        for (auto& d : shape) {
            d = r.get<std::uint32_t>("a dimension");
        }
        // Checked before any values are allocated, so the size computed below is a product of
        // known small dimensions and not of numbers the file chose.
        if (got != name || shape != expected[i].shape) {
            throw ModelError(fmt::format("{}: tensor {} is {} [{}], expected {} [{}]", path, i, got,
                                         fmt::join(shape, ", "), name, fmt::join(expected[i].shape, ", ")));
        }
        std::size_t n = 1;
        for (auto d : shape) {
            n *= d;
        }
        auto& values = *expected[i].into;
        values.resize(n);
        r.bytes(values.data(), n * sizeof(float), "tensor values");
        // A single NaN would enter the LSTM state and spread to the following windows, so it is
        // refused at load.
        if (!std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) {
            throw ModelError(fmt::format("{}: tensor {} holds a value that is not finite", path, name));
        }
    }
    if (!r.at_end()) {
        throw ModelError(fmt::format("{}: unexpected bytes after the last tensor", path));
    }
    w.out_b = out_b[0];
    // ONNX keeps the input and the recurrent biases apart; they are always added together.
    for (int i = 0; i < 4 * HIDDEN; ++i) {
        w.lstm_b[i] += w.lstm_b[4 * HIDDEN + i];
    }
    w.lstm_b.resize(4 * HIDDEN);
    w.lstm_rt.resize(lstm_r.size());
    // Transposed so that the weights fed by one hidden value lie side by side, letting the
    // recurrence add them in one pass. Row 5, column 2 moves from index 5 * 128 + 2 = 642 to 2 *
    // 512 + 5 = 1029.
    for (int r_ = 0; r_ < 4 * HIDDEN; ++r_) {
        for (int c = 0; c < HIDDEN; ++c) {
            w.lstm_rt[static_cast<std::size_t>(c) * 4 * HIDDEN + r_] =
                lstm_r[static_cast<std::size_t>(r_) * HIDDEN + c];
        }
    }
    return vad;
}

std::vector<float> SileroVad::speech_probs(const std::vector<float>& audio) const {
    const Weights& w = *w_;
    // The remainder gets a window of its own, filled up with zeros. 1000 samples give 2 windows,
    // 1024 give 3 and empty audio gives 1.
    const std::size_t windows = audio.size() / VAD_WINDOW + 1;
    const auto sample = [&](std::size_t i) { return i < audio.size() ? audio[i] : 0.0f; };

    // The STFT frames of every window: [windows · 4, 256].
    std::vector<float> frames(windows * FRAMES * FFT);
    std::array<float, INPUT + 2 * PAD> padded{};
    for (std::size_t win = 0; win < windows; ++win) {
        const std::size_t first = win * VAD_WINDOW;
        for (int j = 0; j < INPUT; ++j) {
            // Each window is preceded by the 64 samples before it: window 1 covers samples 448 to
            // 1023. For the first window there are none, and the test against CONTEXT also keeps
            // the unsigned subtraction from wrapping.
            const std::size_t at = first + static_cast<std::size_t>(j);
            padded[PAD + j] = at >= CONTEXT ? sample(at - CONTEXT) : 0.0f;
        }
        // Reflection without repeating the edge sample.
        for (int j = 0; j < PAD; ++j) {
            // With the input at 128 to 703, index 0 takes 256 and 127 takes 129, while 704 takes
            // 702 and 831 takes 575. Every entry of padded is rewritten for each window, so
            // nothing carries over.
            padded[j] = padded[2 * PAD - j];
            padded[PAD + INPUT + j] = padded[PAD + INPUT - 2 - j];
        }
        for (int f = 0; f < FRAMES; ++f) {
            // Frames start at 128, 256, 384 and 512; the f + 1 skips the dropped frame at 0.
            std::copy_n(padded.begin() + (f + 1) * HOP, FFT,
                        frames.begin() + static_cast<std::ptrdiff_t>((win * FRAMES + f) * FFT));
        }
    }
    const int rows = static_cast<int>(windows * FRAMES);
    std::vector<float> spectrum(static_cast<std::size_t>(rows) * 2 * BINS);
    kernels::gemm_nt(rows, 2 * BINS, FFT, frames.data(), FFT, w.stft.data(), FFT, spectrum.data(), 2 * BINS);
    std::vector<float> x(static_cast<std::size_t>(rows) * BINS);
    for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r) {
        const float* s = spectrum.data() + r * 2 * BINS;
        for (int b = 0; b < BINS; ++b) {
            // Each spectrum row holds 129 real parts followed by 129 imaginary parts, so bin b
            // pairs with BINS + b.
            x[r * BINS + b] = std::sqrt(s[b] * s[b] + s[BINS + b] * s[BINS + b]);
        }
    }
    int t = FRAMES;
    for (const Conv& conv : w.convs) {
        // t is passed by value as the input length and by address for the new one, so each layer
        // sees the length the previous layer produced.
        x = conv_relu(x, windows, t, conv, &t);
    }
    // x: [windows, 128]. The LSTM's input products for all windows at once, then the recurrence.
    std::vector<float> gates(windows * 4 * HIDDEN);
    // Each window's row starts from the summed biases; the product then adds the input's share,
    // which does not depend on earlier windows.
    for (std::size_t win = 0; win < windows; ++win) {
        std::copy(w.lstm_b.begin(), w.lstm_b.end(), gates.begin() + static_cast<std::ptrdiff_t>(win * 4 * HIDDEN));
    }
    kernels::gemm_nt(static_cast<int>(windows), 4 * HIDDEN, HIDDEN, x.data(), HIDDEN, w.lstm_w.data(), HIDDEN,
                     gates.data(), 4 * HIDDEN, 1.0f);
    // Hidden and cell state carry over from window to window, so the loop below must run in time
    // order.
    std::vector<float> h(HIDDEN, 0.0f);
    std::vector<float> c(HIDDEN, 0.0f);
    std::vector<float> probs(windows);
    for (std::size_t win = 0; win < windows; ++win) {
        float* g = gates.data() + win * 4 * HIDDEN;
        // Adds the previous window's hidden state to all four gates. This has to finish before the
        // next loop, which overwrites h.
        for (int k = 0; k < HIDDEN; ++k) {
            const float hk = h[k];
            const float* rt = w.lstm_rt.data() + static_cast<std::size_t>(k) * 4 * HIDDEN;
            for (int j = 0; j < 4 * HIDDEN; ++j) {
                g[j] += rt[j] * hk;
            }
        }
        float logit = w.out_b;
        for (int k = 0; k < HIDDEN; ++k) {
            const float in = sigmoid(g[k]);
            const float out = sigmoid(g[HIDDEN + k]);
            const float forget = sigmoid(g[2 * HIDDEN + k]);
            const float cell = std::tanh(g[3 * HIDDEN + k]);
            // The old cell value is scaled by the forget gate before being replaced, and h[k] is
            // then derived from the new one.
            c[k] = forget * c[k] + in * cell;
            h[k] = out * std::tanh(c[k]);
            // The output layer sees only the positive part of the hidden state, while h itself
            // keeps its sign for the next window.
            logit += w.out_w[k] * std::max(h[k], 0.0f);
        }
        probs[win] = sigmoid(logit);
    }
    return probs;
}

}  // namespace ombrel::whisper
