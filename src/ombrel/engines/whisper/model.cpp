/*
 * Loads a converted Whisper checkpoint into memory and runs its encoder and decoder on the CPU
 * kernels. Model::load opens model.bin through Loader, which checks the shape of what it reads and
 * turns weights into the chosen compute type, then adds the tokenizer and the id lists of
 * config.json. At run time encode turns mel features into audio states, start projects those into
 * per-layer cross-attention keys and values inside a DecoderState, and decode feeds tokens and
 * returns logits. Calls must follow that order, and decode grows the state on each call, so one
 * state belongs to one token sequence. The loaded weights are only read by these three calls.
 */
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include <sstream>
#include "ombrel/base/json.h"

#include "ombrel/engines/whisper/whisper.h"

#include "ombrel/engines/whisper/kernels.h"

namespace ombrel::whisper {

// A linear layer in the compute type: float32 weights or int8 rows with multipliers.
struct Linear {
    int out = 0;
    int in = 0;
    std::vector<float> w;        // [out, in] when float32
    kernels::QuantizedMatrix q;  // when int8
    kernels::HalfMatrix h;       // when float32 from float16 weights, for the decoder's steps
    std::vector<float> b;        // [out] or empty
    // Loader::linear sets at most one of the two flags. With both false the weight is in w;
    // otherwise w stays empty, so code that needs the values must go through row or apply rather
    // than read w.
    bool int8 = false;
    bool half = false;
    // Row r of the weight in float (the dequantized values when int8).
    void row(int r, float* out) const;
    // y[rows, out] = x[rows, in] · wᵀ + b
    void apply(const float* x, int rows, float* y) const;
};

// The per-column multiplier and offset of one normalisation, both loaded with exactly d_model
// elements.
struct LayerNorm {
    std::vector<float> gamma;
    std::vector<float> beta;
};

// A pre-norm block: each norm feeds its sublayer from a copy of x, and the sublayer's output is
// added back to x. qkv is [3·D, D], so each of its output rows holds query, key and value side by
// side.
struct EncoderLayer {
    LayerNorm attn_ln;
    Linear qkv;
    Linear attn_out;
    LayerNorm ffn_ln;
    Linear fc1;
    Linear fc2;
};

// Three sublayers in the order decode runs them: masked self-attention, attention over the audio,
// feed-forward. cross_kv is the exception: start applies it once to the whole encoder output, and
// decode reads only the stored result.
struct DecoderLayer {
    LayerNorm self_ln;
    Linear self_qkv;
    Linear self_out;
    LayerNorm cross_ln;
    Linear cross_q;
    Linear cross_kv;
    Linear cross_out;
    LayerNorm ffn_ln;
    Linear fc1;
    Linear fc2;
};

namespace {

// Used for error messages: {80, 3} becomes "[80, 3]" and a scalar's empty shape becomes "[]".
std::string shape_text(const std::vector<std::uint32_t>& shape) {
    return fmt::format("[{}]", fmt::join(shape, ", "));
}

bool is_float_type(DType t) {
    return t == DType::Float32 || t == DType::Float16 || t == DType::BFloat16;
}

// Gives load typed access to the file's variables; a missing name, a wrong shape or an unusable
// type becomes a ModelError naming the source and the variable. It keeps only a reference to the
// ModelBin, which therefore has to outlive it. The methods that convert a payload also release it,
// so each weight is meant to be fetched once, when its final form is built.
class Loader {
  public:
    Loader(const ModelBin& bin, ComputeType compute, std::string source)
        : bin_(bin), compute_(compute), source_(std::move(source)) {}

    // Turns the null that find gives for an absent name into an exception, so callers can use the
    // result unchecked. Ask has first when a variable is optional.
    const Variable& get(const std::string& name) const {
        const Variable* v = bin_.find(name);
        if (v == nullptr) {
            throw ModelError(fmt::format("{}: missing variable {}", source_, name));
        }
        return *v;
    }
    bool has(const std::string& name) const { return bin_.find(name) != nullptr; }

    // The whole shape must match, rank included: [D, 1] is refused where [D] is expected. The
    // products later index by the expected sizes without bounds checks, so this comparison is what
    // ties the file to them.
    const Variable& get_shaped(const std::string& name, const std::vector<std::uint32_t>& shape) const {
        const Variable& v = get(name);
        if (v.shape != shape) {
            throw ModelError(fmt::format("{}: variable {} has shape {}, expected {}", source_, name,
                                         shape_text(v.shape), shape_text(shape)));
        }
        return v;
    }

    std::vector<float> floats(const std::string& name, const std::vector<std::uint32_t>& shape) const {
        const Variable& v = get_shaped(name, shape);
        // An int8 variable is refused here because its values mean nothing without their
        // multipliers; weights that may be int8 go through weight_float or linear.
        if (!is_float_type(v.dtype)) {
            throw ModelError(
                fmt::format("{}: variable {} has type {}, expected a float type", source_, name, dtype_name(v.dtype)));
        }
        std::vector<float> out(v.elements());
        v.to_float_releasing(out.data());
        return out;
    }

    // The multipliers of an int8 weight: <name>_scale, following an alias of the weight.
    std::vector<float> scales_of(const std::string& weight_name, std::uint32_t rows) const {
        std::string scale_name = weight_name + "_scale";
        // An aliased weight has its multipliers under the target's name. If "a/weight" is an alias
        // of "b/weight", the name looked up is "b/weight_scale".
        auto alias = bin_.aliases.find(weight_name);
        if (alias != bin_.aliases.end()) {
            scale_name = alias->second + "_scale";
        }
        const Variable& s = get(scale_name);
        // Only the number of elements is compared, so the multipliers may be stored with another
        // rank as long as there is one per row.
        if (s.elements() != rows || !is_float_type(s.dtype)) {
            throw ModelError(fmt::format("{}: variable {} has shape {} and type {}, expected [{}] float", source_,
                                         scale_name, shape_text(s.shape), dtype_name(s.dtype), rows));
        }
        std::vector<float> scale = s.to_float();
        s.release();
        for (float& x : scale) {
            // Written as !(x > 0) so that NaN fails too, since each comparison with NaN is false;
            // isfinite then catches infinity. The values are divisors in the dequantization, where
            // a zero would give infinities or NaN.
            if (!(x > 0.0f) || !std::isfinite(x)) {
                throw ModelError(
                    fmt::format("{}: variable {} holds a multiplier that is not positive", source_, scale_name));
            }
        }
        return scale;
    }

    // A weight [rows, cols] (conv weights are flattened) in float32, dequantized when stored as int8.
    std::vector<float> weight_float(const std::string& name, const std::vector<std::uint32_t>& shape) const {
        const Variable& v = get_shaped(name, shape);
        const std::uint32_t rows = shape[0];
        if (v.dtype == DType::Int8) {
            const auto scale = scales_of(name, rows);
            std::vector<float> w(v.elements());
            v.to_float_releasing(w.data());
            // All dimensions after the first are folded into columns. A conv weight [4, 2, 3] has
            // 24 elements and 4 rows, hence 6 columns, and one multiplier covers a whole output
            // channel.
            const std::size_t cols = w.size() / rows;
            for (std::uint32_t r = 0; r < rows; ++r) {
                for (std::size_t c = 0; c < cols; ++c) {
                    // The multiplier maps floats to integers, so going back is a division: q = 64
                    // with scale 127 gives about 0.504.
                    w[r * cols + c] /= scale[r];
                }
            }
            return w;
        }
        if (!is_float_type(v.dtype)) {
            throw ModelError(
                fmt::format("{}: variable {} has unsupported type {}", source_, name, dtype_name(v.dtype)));
        }
        std::vector<float> out(v.elements());
        v.to_float_releasing(out.data());
        return out;
    }

    // With `keep_half`, float16 weights of a float32 model stay in float16 (for the products of
    // one decoder step, bound by the weights' memory traffic; the values are the same).
    Linear linear(const std::string& prefix, int out, int in, bool bias_required = true, bool keep_half = false) const {
        Linear l;
        l.out = out;
        l.in = in;
        const std::string wname = prefix + "/weight";
        const std::vector<std::uint32_t> shape{static_cast<std::uint32_t>(out), static_cast<std::uint32_t>(in)};
        // The shape is checked before any branch, so the raw copies below can size their buffers
        // from elements() and still be exactly out · in long.
        const Variable& v = get_shaped(wname, shape);
        // The stored type and the compute type together choose the form. Float16 stays half only
        // for Float32 compute with keep_half; under Int8 compute the same weight is quantized, and
        // an int8 weight under Float32 compute is dequantized by weight_float.
        if (compute_ == ComputeType::Float32 && keep_half && v.dtype == DType::Float16) {
            l.half = true;
            l.h.rows = out;
            l.h.cols = in;
            l.h.h.resize(v.elements());
            v.copy_releasing(l.h.h.data());
        } else if (compute_ == ComputeType::Int8) {
            l.int8 = true;
            // Weights already stored as int8 are taken as they are, with the file's own
            // multipliers. Going through float and quantizing again could round them a second
            // time.
            if (v.dtype == DType::Int8) {
                l.q.rows = out;
                l.q.cols = in;
                l.q.q.resize(v.elements());
                v.copy_releasing(l.q.q.data());
                l.q.scale = scales_of(wname, static_cast<std::uint32_t>(out));
            } else {
                l.q = quantize_streamed(v);
            }
        } else {
            l.w = weight_float(wname, shape);
        }
        // A stored bias is always loaded. When it is absent, bias_required makes floats throw for
        // the missing name; otherwise b stays empty, which apply takes as no bias.
        if (has(prefix + "/bias") || bias_required) {
            l.b = floats(prefix + "/bias", {static_cast<std::uint32_t>(out)});
        }
        return l;
    }

    // A float weight [rows, cols] quantized in blocks of rows straight from the file, so that no
    // float32 copy of the whole matrix (the embedding's is the largest) is ever held.
    kernels::QuantizedMatrix quantize_streamed(const Variable& v) const {
        if (!is_float_type(v.dtype)) {
            throw ModelError(
                fmt::format("{}: variable {} has unsupported type {}", source_, v.name, dtype_name(v.dtype)));
        }
        kernels::QuantizedMatrix q;
        q.rows = static_cast<int>(v.shape[0]);
        q.cols = static_cast<int>(v.shape[1]);
        const auto cols = static_cast<std::size_t>(q.cols);
        q.q.resize(static_cast<std::size_t>(q.rows) * cols);
        q.scale.resize(static_cast<std::size_t>(q.rows));
        // Blocks of rows: small enough to stay in the cache, large enough to split over the team.
        constexpr int BLOCK = 256;
        std::vector<float> block(static_cast<std::size_t>(std::min(BLOCK, q.rows)) * cols);
        // Each row has its own multiplier and depends on no other row, so cutting the matrix into
        // blocks doesn't change the result. 600 rows go through as 256, 256 and 88.
        for (int r0 = 0; r0 < q.rows; r0 += BLOCK) {
            const int n = std::min(BLOCK, q.rows - r0);
            // Offsets and counts are in elements, not rows or bytes. The range is released as soon
            // as it has been converted, so the file's pages don't pile up beside the growing int8
            // matrix.
            v.to_float(static_cast<std::size_t>(r0) * cols, static_cast<std::size_t>(n) * cols, block.data());
            v.release(static_cast<std::size_t>(r0) * cols, static_cast<std::size_t>(n) * cols);
            const auto part = kernels::quantize_rows(block.data(), n, q.cols);
            std::copy(part.q.begin(), part.q.end(), q.q.begin() + static_cast<std::ptrdiff_t>(r0 * cols));
            std::copy(part.scale.begin(), part.scale.end(), q.scale.begin() + r0);
        }
        return q;
    }

    LayerNorm layer_norm(const std::string& prefix, int d) const {
        return LayerNorm{floats(prefix + "/gamma", {static_cast<std::uint32_t>(d)}),
                         floats(prefix + "/beta", {static_cast<std::uint32_t>(d)})};
    }

    const std::string& source() const { return source_; }

  private:
    // Not owned: in load both objects live in the same block, with the ModelBin declared first and
    // so destroyed last.
    const ModelBin& bin_;
    ComputeType compute_;
    std::string source_;
};

// Reads the whole file as bytes, without newline translation. A file that can't be opened gives an
// empty string rather than an exception.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Only a stored value that differs is refused; a file that lacks the setting passes. The
// comparison is exact, which suits the small whole numbers it is called with.
void check_scalar(const ModelBin& bin, const std::string& name, double expected, const std::string& source) {
    const Variable* v = bin.find(name);
    if (v != nullptr && v->scalar() != expected) {
        throw ModelError(fmt::format("{}: {} is {}, this engine supports {}", source, name, v->scalar(), expected));
    }
}

// The file need not state its depth: layers are probed from 0 until the first gap, with the first
// feed-forward weight standing for the layer. Layers 0, 1 and 3 would count as 2.
int count_layers(const ModelBin& bin, const std::string& prefix) {
    int n = 0;
    while (bin.find(fmt::format("{}/layer_{}/ffn/linear_0/weight", prefix, n)) != nullptr) {
        ++n;
    }
    return n;
}

// Adds the sinusoid/learned position rows and the bias of the decoder's attention etc.
void add_inplace(float* x, const float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        x[i] += y[i];
    }
}

// out may be x itself, as in the encoder's final norm, because the kernel works in place.
void norm_rows(const float* x, int rows, int d, const LayerNorm& ln, float eps, float* out) {
    kernels::layer_norm(x, rows, d, ln.gamma.data(), ln.beta.data(), eps, out);
}

// Multi-head attention of q [nq, ·] (row stride ldq) over k, v [nk, ·] (strides ldk, ldv),
// head h's keys and values starting h · kv_head_stride elements in; with `causal_offset` >= 0,
// query i sees keys 0 .. causal_offset + i only. The team takes (head, block of queries)
// pairs, so each score block stays in the cache between its product, its softmax and its
// product with v.
void attention(const float* q, int ldq, const float* k, int ldk, const float* v, int ldv, std::size_t kv_head_stride,
               int nq, int nk, int heads, int head_dim, int causal_offset, float* ctx, int ldc) {
    constexpr int BLOCK = 256;
    // The usual 1/√d of scaled dot-product attention, handed to the product as alpha so that no
    // extra pass over the scores is needed. A head of 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    // Rounded up: 1500 queries make 6 blocks, the last with 220 rows, and a single query makes one
    // block.
    const int blocks = (nq + BLOCK - 1) / BLOCK;
    // Each task writes its own rows and its own head's columns of ctx, so tasks never overlap and
    // need no lock.
    kernels::parallel_for(static_cast<std::size_t>(heads) * blocks, 1, [&](std::size_t begin, std::size_t end) {
        // One buffer per thread, kept between calls to spare an allocation each time. Its old
        // contents don't matter, since the product below runs with beta 0 and overwrites the
        // scores it uses.
        thread_local std::vector<float> scores;
        scores.resize(static_cast<std::size_t>(std::min(nq, BLOCK)) * nk);
        for (std::size_t task = begin; task < end; ++task) {
            // Tasks are numbered head by head. With 6 blocks, task 8 is head 1, block 2, so its
            // queries start at row 512.
            const std::size_t head = task / blocks;
            const std::size_t off = head * head_dim;
            // Queries and output always have their heads side by side within a row, but keys and
            // values may be laid out otherwise. A stride of head_dim means side by side, as in
            // self-attention; a larger one means whole heads stored one after another, as start
            // builds them.
            const std::size_t kv_off = head * kv_head_stride;
            const int i0 = static_cast<int>(task % blocks) * BLOCK;
            const int rows = std::min(BLOCK, nq - i0);
            kernels::gemm_nt(rows, nk, head_dim, q + static_cast<std::size_t>(i0) * ldq + off, ldq, k + kv_off, ldk,
                             scores.data(), nk, 0.0f, scale);
            for (int i = 0; i < rows; ++i) {
                float* row = scores.data() + static_cast<std::size_t>(i) * nk;
                // i0 + i is the query's index in the whole call, not in the block. With
                // causal_offset 4, the first query sees keys 0 to 4, five in all; min guards the
                // end of the key range.
                const int visible = causal_offset >= 0 ? std::min(nk, causal_offset + i0 + i + 1) : nk;
                kernels::softmax(row, visible);
                // The softmax covers only the visible keys, so the rest of the row still holds raw
                // scores. They must be zeroed because the next product runs over all nk keys and
                // would mix future values in.
                std::fill(row + visible, row + nk, 0.0f);
            }
            // beta is left at 0, so ctx is overwritten and callers can reuse it from layer to
            // layer without clearing it.
            kernels::gemm_nn(rows, head_dim, nk, scores.data(), nk, v + kv_off, ldv,
                             ctx + static_cast<std::size_t>(i0) * ldc + off, ldc);
        }
    });
}

}  // namespace

// The weights and settings of a loaded model.
struct Model::Impl {
    std::vector<float> encode(const std::vector<float>& features, int frames) const;
    DecoderState start(const std::vector<float>& encoder_out, int audio_frames) const;
    std::vector<float> decode(DecoderState& state, const std::vector<int>& tokens,
                              const std::vector<int>& logit_rows) const;

    ModelDims dims_;
    ComputeType compute_ = ComputeType::Float32;
    // Passed to kernels::set_threads again at the start of encode, start and decode, because that
    // setting belongs to the kernels and not to a model.
    int threads_ = 0;
    Tokenizer tokenizer_;
    std::vector<int> suppress_ids_begin_;
    std::vector<int> lang_ids_;
    float epsilon_ = 1e-5f;

    std::vector<float> conv1_w, conv1_b, conv2_w, conv2_b;  // [D, M*3], [D], [D, D*3], [D]
    // [audio_ctx, D]; encode adds its first rows, one per output position.
    std::vector<float> enc_pos;
    std::vector<EncoderLayer> enc_layers;
    LayerNorm enc_ln;

    Linear projection;  // [V, D], the embedding too when tied (rows are looked up with Linear::row)
    Linear embedding;   // [V, D] when a separate output layer is stored
    // Tells decode which table to look tokens up in: embedding when true, projection when false,
    // in which case embedding stays empty.
    bool untied = false;
    // [text_ctx, D], indexed by absolute position in the sequence, counting the tokens already in
    // the state.
    std::vector<float> dec_pos;
    std::vector<DecoderLayer> dec_layers;
    LayerNorm dec_ln;
};

Model::Model() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because destroying impl_ needs the full type.
Model::~Model() = default;

const ModelDims& Model::dims() const {
    return impl_->dims_;
}
const Tokenizer& Model::tokenizer() const {
    return impl_->tokenizer_;
}
ComputeType Model::compute() const {
    return impl_->compute_;
}
int Model::threads() const {
    return impl_->threads_;
}
bool Model::multilingual() const {
    return impl_->tokenizer_.multilingual();
}
const std::vector<int>& Model::suppress_ids_begin() const {
    return impl_->suppress_ids_begin_;
}
const std::vector<int>& Model::lang_ids() const {
    return impl_->lang_ids_;
}

std::vector<float> Model::encode(const std::vector<float>& features, int frames) const {
    return impl_->encode(features, frames);
}
DecoderState Model::start(const std::vector<float>& encoder_out, int audio_frames) const {
    return impl_->start(encoder_out, audio_frames);
}
std::vector<float> Model::decode(DecoderState& state, const std::vector<int>& tokens,
                                 const std::vector<int>& logit_rows) const {
    return impl_->decode(state, tokens, logit_rows);
}

// Picks the kernel by the stored form of the weight; the result is y = x·wᵀ + b in each case. y
// needs room for rows · out floats and must not overlap x. The int8 and half kernels take the bias
// as an optional pointer, so an empty b has to become null.
void Linear::apply(const float* x, int rows, float* y) const {
    if (int8) {
        kernels::int8_gemm(rows, x, q, y, b.empty() ? nullptr : b.data());
        return;
    }
    if (half) {
        kernels::half_gemm(rows, x, h, y, b.empty() ? nullptr : b.data());
        return;
    }
    // Without a bias the product runs with beta 0, so y may hold anything beforehand.
    if (b.empty()) {
        kernels::gemm_nt(rows, out, in, x, in, w.data(), in, y, out);
        return;
    }
    // The bias rows as the product's initial value (beta 1) instead of a pass after it.
    for (int r = 0; r < rows; ++r) {
        std::copy(b.begin(), b.end(), y + static_cast<std::size_t>(r) * out);
    }
    // beta 1 adds the product onto the bias rows just written; with the default 0 they would be
    // lost.
    kernels::gemm_nt(rows, out, in, x, in, w.data(), in, y, out, 1.0f);
}

// The embedding lookup of decode: one row in float from whichever form is stored, so a single
// table can serve both as lookup and as output layer. r isn't checked here; decode checks token
// ids first.
void Linear::row(int r, float* out) const {
    const auto start = static_cast<std::size_t>(r) * in;
    if (int8) {
        const float scale = q.scale[r];
        for (int c = 0; c < in; ++c) {
            out[c] = static_cast<float>(q.q[start + c]) / scale;
        }
    } else if (half) {
        for (int c = 0; c < in; ++c) {
            out[c] = half_to_float(h.h[start + c]);
        }
    } else {
        std::copy_n(w.data() + start, in, out);
    }
}

// Builds the model in a fixed order: the tokenizer first, because the embedding is checked against
// its size, then the weights, then config.json, whose ids are checked against the vocabulary. An
// exception on the way drops the half-built model, so a caller gets either a complete one or none.
std::shared_ptr<const Model> Model::load(const std::string& dir, const ModelOptions& options) {
    namespace fs = std::filesystem;
    const std::string bin_path = dir + "/model.bin";
    if (!fs::exists(bin_path)) {
        throw ModelError(fmt::format("{}: no model.bin", dir));
    }
    std::shared_ptr<Model> model(new Model());
    Impl& m = *model->impl_;
    m.compute_ = options.compute;
    m.threads_ = options.threads > 0 ? options.threads : kernels::threads();
    kernels::set_threads(options.threads);

    m.tokenizer_ = Tokenizer::load(dir);
    ModelDims& d = m.dims_;
    {
        // Local to this block, so the file's data is gone before the heap is trimmed below.
        // Everything the model keeps has been copied or converted by then.
        const ModelBin bin = read_model_bin(bin_path);
        // The spec name is compared only from version 2 on; an older file is judged by its
        // variables alone.
        if (bin.version >= 2 && bin.spec_name != "WhisperSpec") {
            throw ModelError(fmt::format("{}: a {} model, not a Whisper model", bin_path, bin.spec_name));
        }
        if (bin.spec_revision > 3) {
            throw ModelError(fmt::format("{}: Whisper model revision {} is newer than this engine (3)", bin_path,
                                         bin.spec_revision));
        }
        // decode has these choices built in: it normalises before each sublayer, uses embedding
        // rows unscaled and adds positions from a table. A model stored with other settings could
        // load with matching shapes and still compute something else, so it is refused here.
        check_scalar(bin, "decoder/activation", 3, bin_path);
        check_scalar(bin, "decoder/pre_norm", 1, bin_path);
        check_scalar(bin, "decoder/scale_embeddings", 0, bin_path);
        check_scalar(bin, "decoder/alibi", 0, bin_path);
        Loader ld(bin, options.compute, bin_path);
        const Variable& conv1 = ld.get("encoder/conv1/weight");
        const Variable& emb = ld.get("decoder/embeddings/weight");
        if (conv1.shape.size() != 3 || conv1.shape[2] != 3 || emb.shape.size() != 2) {
            throw ModelError(fmt::format("{}: encoder/conv1/weight has shape {}, expected [d_model, n_mels, 3]",
                                         bin_path, shape_text(conv1.shape)));
        }
        // The sizes come from the weights themselves: conv1 [1280, 128, 3] means d_model 1280 and
        // 128 mel bands, and the embedding's rows give the vocabulary. Later shapes are checked
        // against these.
        d.d_model = static_cast<int>(conv1.shape[0]);
        d.n_mels = static_cast<int>(conv1.shape[1]);
        d.vocab = static_cast<int>(emb.shape[0]);
        // Weight shapes don't reveal the number of heads, since [D, D] looks the same for each
        // split, so it is read from the file, with 8 when it isn't stored.
        d.encoder_heads = ld.has("encoder/num_heads") ? static_cast<int>(ld.get("encoder/num_heads").scalar()) : 8;
        d.decoder_heads = ld.has("decoder/num_heads") ? static_cast<int>(ld.get("decoder/num_heads").scalar()) : 8;
        d.encoder_layers = count_layers(bin, "encoder");
        d.decoder_layers = count_layers(bin, "decoder");
        const int D = d.d_model;
        // The heads must divide D exactly: attention works on D / H columns per head, and a
        // remainder would leave the last columns of each row out of the computation.
        if (D <= 0 || d.encoder_heads <= 0 || d.decoder_heads <= 0 || D % d.encoder_heads != 0 ||
            D % d.decoder_heads != 0 || d.encoder_layers == 0 || d.decoder_layers == 0) {
            throw ModelError(fmt::format("{}: inconsistent dimensions (d_model {}, heads {}/{}, layers {}/{})",
                                         bin_path, D, d.encoder_heads, d.decoder_heads, d.encoder_layers,
                                         d.decoder_layers));
        }
        // Token ids index both the embedding rows and the logits, so the two files must agree on
        // the count.
        if (d.vocab != m.tokenizer_.size()) {
            throw ModelError(fmt::format("{}: the embedding has {} rows but the vocabulary {} tokens", bin_path,
                                         d.vocab, m.tokenizer_.size()));
        }
        const auto uD = static_cast<std::uint32_t>(D);
        const auto uM = static_cast<std::uint32_t>(d.n_mels);
        m.conv1_w = ld.weight_float("encoder/conv1/weight", {uD, uM, 3});
        m.conv1_b = ld.floats("encoder/conv1/bias", {uD});
        m.conv2_w = ld.weight_float("encoder/conv2/weight", {uD, uD, 3});
        m.conv2_b = ld.floats("encoder/conv2/bias", {uD});
        const Variable& epos = ld.get("encoder/position_encodings/encodings");
        if (epos.shape.size() != 2 || epos.shape[1] != uD || epos.shape[0] == 0) {
            throw ModelError(fmt::format("{}: encoder/position_encodings/encodings has shape {}, expected [1500, {}]",
                                         bin_path, shape_text(epos.shape), D));
        }
        // Taken from the table rather than fixed, so a model with another context length loads as
        // well. It bounds encode to 2 · audio_ctx frames, because conv2 halves the length.
        d.audio_ctx = static_cast<int>(epos.shape[0]);
        m.enc_pos = ld.floats("encoder/position_encodings/encodings", epos.shape);
        for (int i = 0; i < d.encoder_layers; ++i) {
            const std::string p = fmt::format("encoder/layer_{}", i);
            EncoderLayer l;
            l.attn_ln = ld.layer_norm(p + "/self_attention/layer_norm", D);
            l.qkv = ld.linear(p + "/self_attention/linear_0", 3 * D, D);
            l.attn_out = ld.linear(p + "/self_attention/linear_1", D, D);
            l.ffn_ln = ld.layer_norm(p + "/ffn/layer_norm", D);
            // The feed-forward width is read from the first weight's row count, and fc2 must then
            // be [D, F]. A scalar here gives F = 0 and is refused by linear's shape check.
            const Variable& fc1 = ld.get(p + "/ffn/linear_0/weight");
            const int F = fc1.shape.empty() ? 0 : static_cast<int>(fc1.shape[0]);
            l.fc1 = ld.linear(p + "/ffn/linear_0", F, D);
            l.fc2 = ld.linear(p + "/ffn/linear_1", D, F);
            m.enc_layers.push_back(std::move(l));
            // Reading a payload maps its neighbours' pages too (the kernel's fault-around), and
            // the file is not read in its own order: let every page go after each layer.
            bin.release();
        }
        m.enc_ln = ld.layer_norm("encoder/layer_norm", D);

        const Variable& dpos = ld.get("decoder/position_encodings/encodings");
        if (dpos.shape.size() != 2 || dpos.shape[1] != uD || dpos.shape[0] == 0) {
            throw ModelError(fmt::format("{}: decoder/position_encodings/encodings has shape {}, expected [448, {}]",
                                         bin_path, shape_text(dpos.shape), D));
        }
        d.text_ctx = static_cast<int>(dpos.shape[0]);
        m.dec_pos = ld.floats("decoder/position_encodings/encodings", dpos.shape);
        for (int i = 0; i < d.decoder_layers; ++i) {
            const std::string p = fmt::format("decoder/layer_{}", i);
            DecoderLayer l;
            l.self_ln = ld.layer_norm(p + "/self_attention/layer_norm", D);
            // The final true keeps float16 weights in half precision. The same is asked for the
            // other layers that decode applies at each step.
            l.self_qkv = ld.linear(p + "/self_attention/linear_0", 3 * D, D, true, true);
            l.self_out = ld.linear(p + "/self_attention/linear_1", D, D, true, true);
            l.cross_ln = ld.layer_norm(p + "/attention/layer_norm", D);
            l.cross_q = ld.linear(p + "/attention/linear_0", D, D, true, true);
            // Not kept in half precision: start applies it to all audio positions at once, not to
            // one row per step.
            l.cross_kv = ld.linear(p + "/attention/linear_1", 2 * D, D);
            l.cross_out = ld.linear(p + "/attention/linear_2", D, D, true, true);
            l.ffn_ln = ld.layer_norm(p + "/ffn/layer_norm", D);
            const Variable& fc1 = ld.get(p + "/ffn/linear_0/weight");
            const int F = fc1.shape.empty() ? 0 : static_cast<int>(fc1.shape[0]);
            l.fc1 = ld.linear(p + "/ffn/linear_0", F, D, true, true);
            l.fc2 = ld.linear(p + "/ffn/linear_1", D, F, true, true);
            m.dec_layers.push_back(std::move(l));
            bin.release();
        }
        m.dec_ln = ld.layer_norm("decoder/layer_norm", D);
        // The output layer: the tied embedding unless a separate projection is stored.
        const std::string proj = ld.has("decoder/projection/weight") ? "decoder/projection" : "decoder/embeddings";
        // The bias is optional here: a projection stored with one uses it, a tied embedding
        // without one loads with b empty.
        m.projection = ld.linear(proj, d.vocab, D, false, true);
        // A projection that is listed as an alias counts as tied, since loading the embedding
        // again would hold the same table twice.
        if (proj != "decoder/embeddings" && bin.aliases.count("decoder/projection/weight") == 0) {
            // Untied: the embedding keeps its own table for the lookup, in the compute type
            // (CTranslate2 looks rows up in the int8 table in int8 mode).
            m.embedding = ld.linear("decoder/embeddings", d.vocab, D, false, true);
            m.untied = true;
        }
    }
    // The converted weights were allocated among the file's temporaries: hand the freed pages
    // back rather than keep them as the heap's spare.
    ::malloc_trim(0);

    // config.json: the begin-suppression list and the language ids.
    const auto& sp = m.tokenizer_.special();
    const std::string config_path = dir + "/config.json";
    if (fs::exists(config_path)) {
        try {
            const auto j = parse_json_limited<nlohmann::json>(read_text(config_path), MAX_FILE_DEPTH);
            // A list in the file is taken as it is, even when empty, which then means that nothing
            // is suppressed; the defaults below apply only when config.json doesn't exist.
            if (j.contains("suppress_ids_begin") && j["suppress_ids_begin"].is_array()) {
                m.suppress_ids_begin_ = j["suppress_ids_begin"].get<std::vector<int>>();
            }
            if (j.contains("lang_ids") && j["lang_ids"].is_array()) {
                m.lang_ids_ = j["lang_ids"].get<std::vector<int>>();
            }
        } catch (const nlohmann::json::exception& e) {
            throw ModelError(fmt::format("{}: {}", config_path, e.what()));
        } catch (const JsonDepthError& e) {
            throw ModelError(fmt::format("{}: {}", config_path, e.what()));
        }
    } else {
        // A vocabulary without this token is accepted, and the list is then sp.eot alone.
        if (auto blank = m.tokenizer_.id_of("\xC4\xA0")) {
            m.suppress_ids_begin_.push_back(*blank);
        }
        m.suppress_ids_begin_.push_back(sp.eot);
    }
    // Also reached when config.json exists but has no language list or an empty one. Ids are
    // consecutive: first_language 100 with a count of 3 gives 100, 101, 102.
    if (m.lang_ids_.empty()) {
        for (int i = 0; i < sp.language_count; ++i) {
            m.lang_ids_.push_back(sp.first_language + i);
        }
    }
    // Both lists are checked whatever their origin, so their ids can index a logits row of vocab
    // floats.
    for (int id : m.suppress_ids_begin_) {
        if (id < 0 || id >= d.vocab) {
            throw ModelError(fmt::format("{}: suppress_ids_begin holds {} outside the vocabulary", config_path, id));
        }
    }
    for (int id : m.lang_ids_) {
        if (id < 0 || id >= d.vocab) {
            throw ModelError(fmt::format("{}: lang_ids holds {} outside the vocabulary", config_path, id));
        }
    }
    return model;
}

// Takes features as [mels, frames], one band after another, and returns [T, D], one row per
// position, with T half of frames rounded up. The two convolutions are written as matrix products,
// and the layers then update x in place.
std::vector<float> Model::Impl::encode(const std::vector<float>& features, int frames) const {
    const int D = dims_.d_model;
    const int M = dims_.n_mels;
    // frames <= 0 is tested first, so the cast to an unsigned size never sees a negative number.
    // The upper limit keeps T within the rows of enc_pos.
    if (frames <= 0 || static_cast<std::size_t>(M) * frames != features.size() || frames > 2 * dims_.audio_ctx) {
        throw std::invalid_argument(fmt::format("encode: features [{} x {}] do not fit the model ({} mels, {} frames)",
                                                features.size() / std::max(frames, 1), frames, M, 2 * dims_.audio_ctx));
    }
    kernels::set_threads(threads_);
    // conv1 (stride 1, pad 1) through im2col: cols[t, c*3+k] = x[c, t+k-1].
    std::vector<float> cols(static_cast<std::size_t>(frames) * M * 3);
    for (int t = 0; t < frames; ++t) {
        float* row = cols.data() + static_cast<std::size_t>(t) * M * 3;
        for (int c = 0; c < M; ++c) {
            for (int k = 0; k < 3; ++k) {
                const int src = t + k - 1;
                // Indices outside the input read as 0, which is the padding: at t = 0, k = 0 asks
                // for frame -1. The order c·3 + k matches the flattened kernel [D, M, 3], so the
                // product of a row with a kernel row is the convolution at t.
                row[c * 3 + k] = src >= 0 && src < frames ? features[static_cast<std::size_t>(c) * frames + src] : 0.0f;
            }
        }
    }
    std::vector<float> h1(static_cast<std::size_t>(frames) * D);
    kernels::gemm_nt(frames, D, M * 3, cols.data(), M * 3, conv1_w.data(), M * 3, h1.data(), D);
    for (int t = 0; t < frames; ++t) {
        add_inplace(h1.data() + static_cast<std::size_t>(t) * D, conv1_b.data(), D);
    }
    kernels::gelu(h1.data(), h1.size());
    // conv2 (stride 2, pad 1).
    const int T = (frames - 1) / 2 + 1;
    // Must be zero-filled, not just resized: the loop skips sources outside the input, and those
    // cells are the padding.
    cols.assign(static_cast<std::size_t>(T) * D * 3, 0.0f);
    for (int t = 0; t < T; ++t) {
        float* row = cols.data() + static_cast<std::size_t>(t) * D * 3;
        for (int k = 0; k < 3; ++k) {
            // The window is centred on 2t: t = 0 covers -1, 0, 1 and t = 1 covers 1, 2, 3. h1
            // already has one row per frame, unlike the features, so channels are read along the
            // row.
            const int src = 2 * t + k - 1;
            if (src < 0 || src >= frames) {
                continue;
            }
            const float* in = h1.data() + static_cast<std::size_t>(src) * D;
            for (int c = 0; c < D; ++c) {
                row[c * 3 + k] = in[c];
            }
        }
    }
    std::vector<float> x(static_cast<std::size_t>(T) * D);
    kernels::gemm_nt(T, D, D * 3, cols.data(), D * 3, conv2_w.data(), D * 3, x.data(), D);
    cols.clear();
    // clear alone would keep the capacity; this lets the buffer go before the layers allocate
    // theirs.
    cols.shrink_to_fit();
    for (int t = 0; t < T; ++t) {
        float* row = x.data() + static_cast<std::size_t>(t) * D;
        add_inplace(row, conv2_b.data(), D);
    }
    kernels::gelu(x.data(), x.size());
    for (int t = 0; t < T; ++t) {
        add_inplace(x.data() + static_cast<std::size_t>(t) * D, enc_pos.data() + static_cast<std::size_t>(t) * D, D);
    }
    const int H = dims_.encoder_heads;
    // Work buffers shared by all layers; each is fully overwritten before it is read.
    std::vector<float> h(x.size());
    std::vector<float> qkv(static_cast<std::size_t>(T) * 3 * D);
    std::vector<float> ctx(x.size());
    std::vector<float> out(x.size());
    for (const auto& layer : enc_layers) {
        norm_rows(x.data(), T, D, layer.attn_ln, epsilon_, h.data());
        layer.qkv.apply(h.data(), T, qkv.data());
        // Query, key and value start at columns 0, D and 2·D of the same rows, hence the common
        // stride 3·D. The offset -1 turns the causal mask off: each audio position sees all
        // others.
        attention(qkv.data(), 3 * D, qkv.data() + D, 3 * D, qkv.data() + 2 * D, 3 * D, D / H, T, T, H, D / H, -1,
                  ctx.data(), D);
        layer.attn_out.apply(ctx.data(), T, out.data());
        add_inplace(x.data(), out.data(), x.size());
        norm_rows(x.data(), T, D, layer.ffn_ln, epsilon_, h.data());
        // Allocated per layer because its width comes from that layer's fc1.
        std::vector<float> f(static_cast<std::size_t>(T) * layer.fc1.out);
        layer.fc1.apply(h.data(), T, f.data());
        kernels::gelu(f.data(), f.size());
        layer.fc2.apply(f.data(), T, out.data());
        add_inplace(x.data(), out.data(), x.size());
    }
    norm_rows(x.data(), T, D, enc_ln, epsilon_, x.data());
    return x;
}

// Opens a decoding of one audio: the cross-attention keys and values depend only on the encoder
// output, so they are computed once here and reused by each decode call. The self-attention caches
// start with one empty entry per layer and grow in decode.
DecoderState Model::Impl::start(const std::vector<float>& encoder_out, int audio_frames) const {
    const int D = dims_.d_model;
    if (audio_frames <= 0 || static_cast<std::size_t>(audio_frames) * D != encoder_out.size()) {
        throw std::invalid_argument("decoder: the encoder output does not match the model");
    }
    kernels::set_threads(threads_);
    DecoderState s;
    s.audio_frames = audio_frames;
    s.self_k.resize(dec_layers.size());
    s.self_v.resize(dec_layers.size());
    s.cross_kv.resize(dec_layers.size());
    // Each head's keys and values contiguous: a step's attention then streams them in order.
    const int H = dims_.decoder_heads;
    const int hd = D / H;
    std::vector<float> kv(static_cast<std::size_t>(audio_frames) * 2 * D);
    for (std::size_t l = 0; l < dec_layers.size(); ++l) {
        dec_layers[l].cross_kv.apply(encoder_out.data(), audio_frames, kv.data());
        auto& cross = s.cross_kv[l];
        cross.resize(kv.size());
        for (int t = 0; t < audio_frames; ++t) {
            const float* row = kv.data() + static_cast<std::size_t>(t) * 2 * D;
            // Parts 0 to H-1 are the heads' keys, H to 2H-1 their values, and each part becomes
            // one [audio_frames, hd] block. With D = 4, H = 2 and 3 frames, part 3 of frame 1
            // moves from elements 6-7 of its row to offset (3·3 + 1)·2 = 20.
            for (int part = 0; part < 2 * H; ++part) {
                std::copy_n(row + static_cast<std::size_t>(part) * hd, hd,
                            cross.data() + (static_cast<std::size_t>(part) * audio_frames + t) * hd);
            }
        }
    }
    return s;
}

// Feeds tokens at the positions after those already in the state and returns one row of vocab
// logits for each entry of logit_rows. A whole prompt and a single next token take the same path;
// only the cached keys and values link one call to the next.
std::vector<float> Model::Impl::decode(DecoderState& state, const std::vector<int>& tokens,
                                       const std::vector<int>& logit_rows) const {
    const int D = dims_.d_model;
    const int n = static_cast<int>(tokens.size());
    const int p0 = state.length;
    // No tokens means no work: the state stays as it is and the result is empty, whatever
    // logit_rows holds.
    if (n == 0) {
        return {};
    }
    // Each position needs a row of dec_pos. With a context of 448 and 446 tokens cached, two more
    // fit and three are refused, before the state is touched.
    if (p0 + n > dims_.text_ctx) {
        throw std::invalid_argument(
            fmt::format("decoder: {} tokens exceed the text context of {}", p0 + n, dims_.text_ctx));
    }
    kernels::set_threads(threads_);
    std::vector<float> x(static_cast<std::size_t>(n) * D);
    for (int i = 0; i < n; ++i) {
        const int id = tokens[i];
        if (id < 0 || id >= dims_.vocab) {
            throw std::invalid_argument(fmt::format("decoder: token {} outside the vocabulary", id));
        }
        float* row = x.data() + static_cast<std::size_t>(i) * D;
        (untied ? embedding : projection).row(id, row);
        // The position counts from the start of the sequence, so a token gets the same row whether
        // it is fed alone or within a prompt.
        add_inplace(row, dec_pos.data() + static_cast<std::size_t>(p0 + i) * D, D);
    }
    const int H = dims_.decoder_heads;
    const int total = p0 + n;
    std::vector<float> h(x.size());
    std::vector<float> qkv(static_cast<std::size_t>(n) * 3 * D);
    std::vector<float> ctx(x.size());
    std::vector<float> out(x.size());
    for (std::size_t l = 0; l < dec_layers.size(); ++l) {
        const auto& layer = dec_layers[l];
        norm_rows(x.data(), n, D, layer.self_ln, epsilon_, h.data());
        layer.self_qkv.apply(h.data(), n, qkv.data());
        auto& k = state.self_k[l];
        auto& v = state.self_v[l];
        // resize keeps the first p0 rows, which earlier calls filled, and the loop writes the n
        // new ones behind them. This may move the storage, so the pointers for attention are taken
        // afterwards.
        k.resize(static_cast<std::size_t>(total) * D);
        v.resize(static_cast<std::size_t>(total) * D);
        for (int i = 0; i < n; ++i) {
            const float* row = qkv.data() + static_cast<std::size_t>(i) * 3 * D;
            std::copy(row + D, row + 2 * D, k.data() + static_cast<std::size_t>(p0 + i) * D);
            std::copy(row + 2 * D, row + 3 * D, v.data() + static_cast<std::size_t>(p0 + i) * D);
        }
        // Queries come only from the new tokens, keys and values from the whole cache. Passing p0
        // as the causal offset lets new token i see the cached tokens, itself and the new ones
        // before it: three tokens with p0 = 0 see 1, 2 and 3 keys.
        attention(qkv.data(), 3 * D, k.data(), D, v.data(), D, D / H, n, total, H, D / H, p0, ctx.data(), D);
        layer.self_out.apply(ctx.data(), n, out.data());
        add_inplace(x.data(), out.data(), x.size());

        norm_rows(x.data(), n, D, layer.cross_ln, epsilon_, h.data());
        // qkv is reused as a plain [n, D] buffer for the cross queries, hence the stride D below.
        // The self-attention keys and values in it have already been copied to the cache.
        layer.cross_q.apply(h.data(), n, qkv.data());
        const float* cross = state.cross_kv[l].data();
        const int hd = D / H;
        // Must match the layout start wrote: H key blocks, then H value blocks. With D = 8, H = 2
        // and 1500 audio frames a block is 6000 floats, so the values start at 12000.
        const std::size_t per_head = static_cast<std::size_t>(state.audio_frames) * hd;
        attention(qkv.data(), D, cross, hd, cross + per_head * H, hd, per_head, n, state.audio_frames, H, hd, -1,
                  ctx.data(), D);
        layer.cross_out.apply(ctx.data(), n, out.data());
        add_inplace(x.data(), out.data(), x.size());

        norm_rows(x.data(), n, D, layer.ffn_ln, epsilon_, h.data());
        std::vector<float> f(static_cast<std::size_t>(n) * layer.fc1.out);
        layer.fc1.apply(h.data(), n, f.data());
        kernels::gelu(f.data(), f.size());
        layer.fc2.apply(f.data(), n, out.data());
        add_inplace(x.data(), out.data(), x.size());
    }
    // Advanced once all layers have cached the new positions; the next call takes it as its p0.
    state.length = total;
    const int rows = static_cast<int>(logit_rows.size());
    std::vector<float> sel(static_cast<std::size_t>(rows) * D);
    for (int r = 0; r < rows; ++r) {
        // Counts within the tokens of this call, not within the sequence: after a one-token step
        // the only valid row is 0.
        const int i = logit_rows[r];
        if (i < 0 || i >= n) {
            throw std::invalid_argument("decoder: logit row outside the fed tokens");
        }
        // The final norm and the projection to the vocabulary run only on the requested rows, so a
        // long prompt needn't pay for logits nobody reads.
        norm_rows(x.data() + static_cast<std::size_t>(i) * D, 1, D, dec_ln, epsilon_,
                  sel.data() + static_cast<std::size_t>(r) * D);
    }
    std::vector<float> logits(static_cast<std::size_t>(rows) * dims_.vocab);
    projection.apply(sel.data(), rows, logits.data());
    return logits;
}

}  // namespace ombrel::whisper
