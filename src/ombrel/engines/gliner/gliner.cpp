/*
 * Loads a GLiNER model folder and finds labelled entities in text with it. Model::load checks the
 * configs, then asks for each tensor in the shape they imply, and keeps raw pointers to the
 * weights beside the file object they come from. predict_entities filters the labels, splits the
 * text into words and sends them through forward, whole or in the overlapping chunks of
 * plan_chunks. forward runs encoder, an optional projection, lstm and span_logits in that order,
 * each reading the buffer the one before filled. The logits then become spans, and the spans
 * code-point ranges of the text.
 */
#include "ombrel/engines/gliner/gliner.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>
#include <tuple>
#include "ombrel/base/json.h"

#include "ombrel/base/atomic_file.h"
#include "ombrel/base/log.h"
#include "ombrel/base/text.h"
#include "ombrel/engines/gliner/decode.h"
#include "ombrel/engines/gliner/kernels.h"
#include "ombrel/engines/gliner/tokenizer.h"

namespace ombrel::gliner {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Name prefix of the backbone tensors; the projection, LSTM, span and prompt layers lie outside it
// and are looked up by their full names.
constexpr const char* PREFIX = "token_rep_layer.bert_layer.model.";
const std::array<std::string_view, 8> RESERVED_LABELS = {"[PAD]",  "[CLS]",   "[SEP]",   "[UNK]",
                                                         "[MASK]", "[FLERT]", "<<ENT>>", "<<SEP>>"};

// An unreadable file, bad syntax, nesting beyond MAX_FILE_DEPTH and a top-level value that is no
// object all end in a ModelError naming the path, so callers can look up keys straight away.
json read_json(const fs::path& path) {
    auto content = read_file(path.string());
    if (!content) {
        throw ModelError(fmt::format("cannot read {}", path.string()));
    }
    try {
        json j = parse_json_limited<json>(*content, MAX_FILE_DEPTH);
        if (!j.is_object()) {
            throw ModelError(fmt::format("{}: not a JSON object", path.string()));
        }
        return j;
    } catch (const json::exception& e) {
        throw ModelError(fmt::format("{}: invalid JSON ({})", path.string(), e.what()));
    } catch (const JsonDepthError& e) {
        throw ModelError(fmt::format("{}: invalid JSON ({})", path.string(), e.what()));
    }
}

// A key set to null counts as absent and gives the fallback. A value of another type, such as the
// string "12" where an int is wanted, throws instead of falling back, so a mistyped setting does
// not pass unnoticed.
template <typename T>
T get_or(const json& j, const char* key, T fallback, const std::string& where) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        return fallback;
    }
    try {
        return it->get<T>();
    } catch (const json::exception&) {
        throw ModelError(fmt::format("{}: {} has the wrong type ({})", where, key, it->dump()));
    }
}

// The fallback goes through the same range check as a configured value. The default ceiling of
// 1048576 keeps int products such as 4 * hidden_size far from overflow.
int positive(const json& j, const char* key, int fallback, const std::string& where, int max_value = 1 << 20) {
    int v = get_or<int>(j, key, fallback, where);
    if (v <= 0 || v > max_value) {
        throw ModelError(fmt::format("{}: {} = {} is out of range", where, key, v));
    }
    return v;
}

// The folder below `dir` (itself first, then breadth-first) that holds `file`.
std::optional<fs::path> find_below(const fs::path& dir, const std::string& file, int max_depth = 6) {
    std::vector<fs::path> level{dir};
    for (int depth = 0; depth <= max_depth && !level.empty(); ++depth) {
        std::vector<fs::path> next;
        // Directory iteration has no fixed order; sorting makes the choice among several matching
        // folders of one depth the same on each run.
        std::sort(level.begin(), level.end());
        for (const auto& d : level) {
            std::error_code ec;
            if (fs::is_regular_file(d / file, ec)) {
                return d;
            }
            // A folder that cannot be listed adds nothing and the walk goes on. Links to folders
            // are not followed, so a link back to a parent cannot multiply the search.
            for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
                if (it->is_directory(ec) && !it->is_symlink(ec)) {
                    next.push_back(it->path());
                }
            }
        }
        level = std::move(next);
    }
    return std::nullopt;
}

// The whole word must equal the mark: "." matches, "end." does not. plan_chunks uses this both to
// end a chunk and to start the next one.
bool is_sentence_end(const std::string& w) {
    static const std::set<std::string, std::less<>> ends = {".", "!", "?", "…", "。", "！", "？", "؟", "।", "\n"};
    return ends.count(w) != 0;
}

// A view of one dense layer, owning nothing: w is row-major [out, in] and b has `out` floats.
// apply reads rows * in floats from x and writes rows * out to y.
struct Linear {
    const float* w = nullptr;
    const float* b = nullptr;
    int out = 0, in = 0;
    void apply(int rows, const float* x, float* y) const { kernels::linear(rows, out, in, x, w, b, y); }
};

struct Mlp {  // Linear(in, 4*out) -> ReLU -> Linear(4*out, out)
    Linear l0, l3;
    void apply(int rows, const float* x, float* y) const {
        // The scratch buffer is local to the call, so threads can share one const Mlp.
        std::vector<float> h(static_cast<std::size_t>(rows) * l0.out);
        l0.apply(rows, x, h.data());
        kernels::relu(h.data(), h.size());
        // No activation follows the last layer. span_logits applies a ReLU to the start and end
        // vectors itself, while the label vectors keep their sign.
        l3.apply(rows, h.data(), y);
    }
};

// Gain and bias of a layer norm, one float per column, filled by the norm lambda in load.
struct LayerNormW {
    const float* g = nullptr;
    const float* b = nullptr;
};

// One encoder block: attention (q, k, v, o) closed by ln_att, then the feed-forward pair ff1 and
// ff2 closed by ln_out. pos_q and pos_k are the only floats it owns; the rest points into the
// weights.
struct Layer {
    Linear q, k, v, o, ff1, ff2;
    LayerNormW ln_att, ln_out;
    std::vector<float> pos_q, pos_k;  // projections of the relative embeddings, [2*span, hidden]
};

// One direction of the LSTM. Each matrix and bias has 4 * HH rows, HH per gate, in the order
// input, forget, cell, output that Impl::lstm relies on.
struct LstmDir {
    const float *w_ih, *w_hh, *b_ih, *b_hh;
};

}  // namespace

// Filled by load and only read afterwards: the inference methods are const and keep their buffers
// local. `weights` is held because the float pointers below come from it.
struct Model::Impl {
    ModelInfo info;
    std::shared_ptr<const SafetensorsFile> weights;
    std::shared_ptr<const Tokenizer> tokenizer;
    SpecialIds special;
    float eps = 1e-7f;
    int att_span = 0;      // relative positions reachable: 2*att_span rows
    int max_relative = 0;  // max_position of the log buckets
    const float* word_emb = nullptr;
    LayerNormW ln_emb;
    std::vector<Layer> layers;
    Linear projection;  // absent (w == nullptr) when the backbone width equals the hidden size
    LstmDir fwd{}, bwd{};
    Mlp start_mlp, end_mlp, out_mlp, prompt_mlp;

    int bucket(int rel) const;
    void encoder(const std::vector<std::int32_t>& ids, std::vector<float>& x) const;
    void lstm(const std::vector<float>& words, std::size_t n, std::vector<float>& out) const;
    void span_logits(const std::vector<float>& h, std::size_t n, const std::vector<float>& prompts, std::size_t c,
                     std::vector<float>& logits) const;
};

Model::Model() : impl_(std::make_unique<Impl>()) {}
Model::~Model() = default;
const ModelInfo& Model::info() const {
    return impl_->info;
}

// The order of the steps matters: the sizes must be known before a tensor is asked for by shape,
// the tokenizer before the vocabulary is checked against it, and the relative embeddings
// normalised before the layers project them.
std::shared_ptr<const Model> Model::load(const fs::path& dir, const LoadOptions& options) {
    // The probes below pass this error code, so a path that cannot be examined counts as missing
    // rather than throwing a filesystem error.
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        throw ModelError(fmt::format("model folder {} does not exist", dir.string()));
    }
    auto folder = find_below(dir, "gliner_config.json");
    if (!folder) {
        throw ModelError(fmt::format("no gliner_config.json in {}", dir.string()));
    }
    // Built through a non-const pointer and returned as shared_ptr<const Model>, so callers cannot
    // change a loaded model.
    std::shared_ptr<Model> model(new Model());
    Impl& m = *model->impl_;
    m.info.folder = *folder;
    const kernels::SerialLibraries serial_libraries;  // the load's products run on the team too
    // Zero or less leaves the current thread count alone. The call names no model: the count
    // belongs to the kernels, not to the model being loaded.
    if (options.threads > 0) {
        kernels::set_threads(options.threads);
    }

    const fs::path config_path = *folder / "gliner_config.json";
    const std::string cfg_where = config_path.string();
    json cfg = read_json(config_path);
    // An absent key means markerV0, the one span layer span_logits computes.
    std::string span_mode = get_or<std::string>(cfg, "span_mode", "markerV0", cfg_where);
    if (span_mode != "markerV0") {
        throw ModelError(fmt::format("{}: span_mode {} is not supported (markerV0 only)", cfg_where, span_mode));
    }
    for (const char* key : {"labels_encoder", "labels_decoder", "relations_layer"}) {
        // A key that is present but null is accepted; only a real value marks a model kind that
        // needs layers this code does not run.
        if (cfg.contains(key) && !cfg[key].is_null()) {
            throw ModelError(fmt::format("{}: {} models are not supported", cfg_where, key));
        }
    }
    // The lstm weights are read under the _l0 names alone, so further layers would be left out
    // without notice if this let them through.
    if (get_or<int>(cfg, "num_rnn_layers", 1, cfg_where) != 1) {
        throw ModelError(fmt::format("{}: num_rnn_layers must be 1", cfg_where));
    }
    // An absent embed_ent_token counts as true, which forward depends on: it takes a label's
    // vector from the <<ENT>> token itself, not from the label's words.
    if (!get_or<bool>(cfg, "embed_ent_token", true, cfg_where) || get_or<bool>(cfg, "fuse_layers", false, cfg_where) ||
        !get_or<std::string>(cfg, "post_fusion_schema", "", cfg_where).empty() ||
        get_or<std::string>(cfg, "words_splitter_type", "whitespace", cfg_where) != "whitespace") {
        throw ModelError(fmt::format("{}: unsupported prompt, fusion or word splitter settings", cfg_where));
    }
    m.info.hidden = positive(cfg, "hidden_size", 512, cfg_where);
    // The logits hold words * max_width * labels floats and the block buffer grows with the width
    // too, hence a much lower ceiling than for the other sizes.
    m.info.max_width = positive(cfg, "max_width", 12, cfg_where, 64);
    m.info.max_len = positive(cfg, "max_len", 384, cfg_where);
    // Each LSTM direction yields hidden_size / 2 floats and the two halves must fill a row: 512
    // gives 256 + 256, while 513 would leave a column unset.
    if (m.info.hidden % 2 != 0) {
        throw ModelError(fmt::format("{}: hidden_size {} must be even", cfg_where, m.info.hidden));
    }

    // Tokenizer: spm.model beside the weights, or anywhere below the folder we were given.
    auto spm_dir = fs::is_regular_file(*folder / "spm.model", ec) ? std::optional<fs::path>(*folder)
                                                                  : find_below(dir, "spm.model");
    if (!spm_dir) {
        throw ModelError(fmt::format("no tokenizer spm.model in {}", dir.string()));
    }
    m.tokenizer = Tokenizer::load(*spm_dir / "spm.model");

    // Backbone configuration.
    json backbone;
    std::string bb_where;
    // An encoder_config object inside the GLiNER config wins; otherwise config.json is taken from
    // beside that config, and failing that from beside the tokenizer.
    if (cfg.contains("encoder_config") && cfg["encoder_config"].is_object()) {
        backbone = cfg["encoder_config"];
        bb_where = cfg_where + " encoder_config";
    } else {
        fs::path p =
            fs::is_regular_file(*folder / "config.json", ec) ? *folder / "config.json" : *spm_dir / "config.json";
        backbone = read_json(p);
        bb_where = p.string();
    }
    // The empty fallback makes a backbone config without model_type fail the check below.
    std::string model_type = get_or<std::string>(backbone, "model_type", "", bb_where);
    if (model_type != "deberta-v2") {
        throw ModelError(
            fmt::format("{}: backbone model_type '{}' is not supported (deberta-v2 only)", bb_where, model_type));
    }
    m.info.backbone_hidden = positive(backbone, "hidden_size", 768, bb_where);
    m.info.layers = positive(backbone, "num_hidden_layers", 12, bb_where, 256);
    m.info.heads = positive(backbone, "num_attention_heads", 12, bb_where, 256);
    m.info.intermediate = positive(backbone, "intermediate_size", 3072, bb_where);
    m.eps = static_cast<float>(get_or<double>(backbone, "layer_norm_eps", 1e-7, bb_where));
    const int max_pos = positive(backbone, "max_position_embeddings", 512, bb_where);
    int max_rel = get_or<int>(backbone, "max_relative_positions", -1, bb_where);
    // The fallback of -1, like any value below 1, means that max_position_embeddings sets the
    // reach.
    if (max_rel < 1) {
        max_rel = max_pos;
    }
    int buckets = get_or<int>(backbone, "position_buckets", -1, bb_where);
    std::string pos_att = get_or<std::string>(backbone, "pos_att_type", "", bb_where);
    std::string norm_rel = get_or<std::string>(backbone, "norm_rel_ebd", "none", bb_where);
    // These are the choices encoder has built in: no absolute position or token-type embedding is
    // added, and the positions reuse the query and key projections. The fallbacks decide what a
    // missing key means: without relative_attention, share_att_key, position_biased_input,
    // pos_att_type or norm_rel_ebd the model is refused, while a missing hidden_act,
    // type_vocab_size, conv_kernel_size or embedding_size passes.
    bool supported =
        get_or<bool>(backbone, "relative_attention", false, bb_where) &&
        get_or<bool>(backbone, "share_att_key", false, bb_where) &&
        !get_or<bool>(backbone, "position_biased_input", true, bb_where) &&
        get_or<int>(backbone, "type_vocab_size", 0, bb_where) == 0 &&
        get_or<std::string>(backbone, "hidden_act", "gelu", bb_where) == "gelu" &&
        get_or<int>(backbone, "conv_kernel_size", 0, bb_where) == 0 &&
        get_or<int>(backbone, "embedding_size", m.info.backbone_hidden, bb_where) == m.info.backbone_hidden &&
        (pos_att == "p2c|c2p" || pos_att == "c2p|p2c") && norm_rel.find("layer_norm") != std::string::npos;
    if (!supported) {
        throw ModelError(
            fmt::format("{}: backbone settings not supported (needs relative attention with shared keys, "
                        "c2p and p2c, layer-normed relative embeddings, exact gelu)",
                        bb_where));
    }
    // encoder gives each head backbone_hidden / heads adjacent columns; with a remainder the last
    // columns would belong to no head.
    if (m.info.backbone_hidden % m.info.heads != 0) {
        throw ModelError(fmt::format("{}: hidden_size {} is not a multiple of {} heads", bb_where,
                                     m.info.backbone_hidden, m.info.heads));
    }
    // bucket divides by buckets / 2 and by the log of (max_rel - 1) / (buckets / 2), so that
    // quotient must exceed 1. With 32 buckets the half is 16 and max_rel must be at least 18,
    // giving 17 / 16; 17 would give log 1 = 0.
    if (buckets > 0 && (buckets < 4 || max_rel <= buckets / 2 + 1)) {
        throw ModelError(
            fmt::format("{}: position_buckets {} do not fit max_relative_positions {}", bb_where, buckets, max_rel));
    }
    // The relative table has 2 * att_span rows with distance 0 at row att_span: 256 buckets mean
    // 512 rows and row 256 for a token and itself. Without buckets, plain distances are used up to
    // max_rel.
    m.att_span = buckets > 0 ? buckets : max_rel;
    m.max_relative = max_rel;
    m.info.position_buckets = buckets;

    // Weights.
    fs::path weights_path = *folder / "model.safetensors";
    // model.safetensors wins when both weight files are there.
    if (fs::is_regular_file(weights_path, ec)) {
        m.weights = SafetensorsFile::open(weights_path);
    } else if (fs::is_regular_file(*folder / "pytorch_model.bin", ec)) {
        weights_path = *folder / "pytorch_model.bin";
        m.weights = SafetensorsFile::open_torch(weights_path);
    } else {
        throw ModelError(fmt::format("no model.safetensors or pytorch_model.bin in {}", folder->string()));
    }
    const SafetensorsFile& w = *m.weights;
    const std::int64_t H = m.info.backbone_hidden;
    const std::int64_t D = m.info.hidden;
    const std::int64_t FF = m.info.intermediate;

    // Found by hand rather than through f32 with a known shape, because the number of rows, the
    // vocabulary size, is learnt from the table itself.
    auto emb_it = w.tensors().find(std::string(PREFIX) + "embeddings.word_embeddings.weight");
    if (emb_it == w.tensors().end() || emb_it->second.shape.size() != 2) {
        throw ModelError(fmt::format("{}: word embedding table missing or not 2-D", weights_path.string()));
    }
    const std::int64_t V = emb_it->second.shape[0];
    // Token ids are int32 and info.vocab is an int, so the row count has to fit before it is
    // narrowed.
    if (V > std::numeric_limits<std::int32_t>::max()) {
        throw ModelError(fmt::format("{}: vocabulary of {} rows is too large", weights_path.string(), V));
    }
    m.info.vocab = static_cast<int>(V);
    m.word_emb = w.f32(emb_it->first, {V, H});
    const std::int64_t pieces = m.tokenizer->piece_count();
    int cls_index = get_or<int>(cfg, "class_token_index", -1, cfg_where);
    if (cls_index < 0) {
        // Old-format config: the library adds [FLERT], <<ENT>>, <<SEP>> after [MASK].
        if (V != pieces + 4) {
            throw ModelError(fmt::format("{}: embedding table has {} rows, the tokenizer's {} pieces need {}",
                                         weights_path.string(), V, pieces, pieces + 4));
        }
        // With 1000 pieces the table has 1004 rows: [MASK] at 1000, [FLERT] at 1001, <<ENT>> at
        // 1002 and <<SEP>> at 1003, so V - 2 is <<ENT>>.
        cls_index = static_cast<int>(V - 2);
    }
    // Both markers must lie past the tokenizer's own pieces and inside the table: with 1000 pieces
    // and 1004 rows, 1000 to 1002 pass. Passing also proves that the table has more rows than
    // there are pieces, which matters because encoder uses ids as row numbers directly.
    if (cls_index < pieces || cls_index + 1 >= V) {
        throw ModelError(fmt::format("{}: class_token_index {} outside the added tokens of a {}-row table", cfg_where,
                                     cls_index, V));
    }
    m.special.ent = cls_index;
    m.special.ent_sep = cls_index + 1;
    m.special.cls = m.tokenizer->piece_id("[CLS]");
    m.special.sep = m.tokenizer->piece_id("[SEP]");
    if (m.special.cls < 0 || m.special.sep < 0) {
        throw ModelError(fmt::format("{}: tokenizer has no [CLS] or [SEP] piece", (*spm_dir / "spm.model").string()));
    }

    // Weights are asked for as [out, in], the layout Linear and the direct products in span_logits
    // expect; swapping the two would break both.
    auto lin = [&](const std::string& name, std::int64_t out, std::int64_t in) {
        Linear l;
        l.w = w.f32(name + ".weight", {out, in});
        l.b = w.f32(name + ".bias", {out});
        l.out = static_cast<int>(out);
        l.in = static_cast<int>(in);
        return l;
    };
    auto norm = [&](const std::string& name, std::int64_t n) {
        return LayerNormW{w.f32(name + ".weight", {n}), w.f32(name + ".bias", {n})};
    };
    // The hidden width is four times the output, not the input: out_mlp takes 2 * D floats, widens
    // to 4 * D and returns D. The suffixes 0 and 3 are the positions of the two linear layers in
    // the stored sequence.
    auto mlp = [&](const std::string& name, std::int64_t in, std::int64_t out) {
        return Mlp{lin(name + ".0", out * 4, in), lin(name + ".3", out, out * 4)};
    };
    const std::string P = PREFIX;
    m.ln_emb = norm(P + "embeddings.LayerNorm", H);
    const std::int64_t rel_rows = 2 * static_cast<std::int64_t>(m.att_span);
    const float* rel = w.f32(P + "encoder.rel_embeddings.weight", {rel_rows, H});
    // A copy, because layer_norm works in place and the weights are read-only.
    std::vector<float> rel_norm(rel, rel + rel_rows * H);
    LayerNormW ln_rel = norm(P + "encoder.LayerNorm", H);
    kernels::layer_norm(rel_norm.data(), static_cast<int>(rel_rows), static_cast<int>(H), ln_rel.g, ln_rel.b, m.eps);
    for (int l = 0; l < m.info.layers; ++l) {
        const std::string base = fmt::format("{}encoder.layer.{}.", P, l);
        Layer layer;
        layer.q = lin(base + "attention.self.query_proj", H, H);
        layer.k = lin(base + "attention.self.key_proj", H, H);
        layer.v = lin(base + "attention.self.value_proj", H, H);
        layer.o = lin(base + "attention.output.dense", H, H);
        layer.ln_att = norm(base + "attention.output.LayerNorm", H);
        layer.ff1 = lin(base + "intermediate.dense", FF, H);
        layer.ff2 = lin(base + "output.dense", H, FF);
        layer.ln_out = norm(base + "output.LayerNorm", H);
        // The relative-position projections do not depend on the input: computed once here.
        layer.pos_q.resize(static_cast<std::size_t>(rel_rows * H));
        layer.pos_k.resize(static_cast<std::size_t>(rel_rows * H));
        // The same query and key layers that project the tokens, biases included, project the
        // relative embeddings; this is the key sharing the config check asks for.
        layer.q.apply(static_cast<int>(rel_rows), rel_norm.data(), layer.pos_q.data());
        layer.k.apply(static_cast<int>(rel_rows), rel_norm.data(), layer.pos_k.data());
        m.layers.push_back(std::move(layer));
    }
    // A stored projection is used even when the two widths agree. When they differ it has to
    // exist, since the LSTM reads rows of D floats.
    if (w.contains("token_rep_layer.projection.weight") || H != D) {
        m.projection = lin("token_rep_layer.projection", D, H);
    }
    const std::int64_t hh = D / 2;
    // PyTorch names the backward direction with the suffix _reverse. The input weights are D wide
    // because the LSTM runs on projected rows; the recurrent ones are hh wide.
    auto lstm_dir = [&](const std::string& suffix) {
        return LstmDir{
            w.f32("rnn.lstm.weight_ih_l0" + suffix, {4 * hh, D}), w.f32("rnn.lstm.weight_hh_l0" + suffix, {4 * hh, hh}),
            w.f32("rnn.lstm.bias_ih_l0" + suffix, {4 * hh}), w.f32("rnn.lstm.bias_hh_l0" + suffix, {4 * hh})};
    };
    m.fwd = lstm_dir("");
    m.bwd = lstm_dir("_reverse");
    const std::string S = "span_rep_layer.span_rep_layer.";
    m.start_mlp = mlp(S + "project_start", D, D);
    m.end_mlp = mlp(S + "project_end", D, D);
    // Takes the start and end vectors joined end to end, hence 2 * D inputs.
    m.out_mlp = mlp(S + "out_project", 2 * D, D);
    m.prompt_mlp = mlp("prompt_rep_layer", D, D);
    return model;
}

// Maps a signed distance to a signed bucket; encoder adds att_span and clamps the sum to get a
// table row.
int Model::Impl::bucket(int rel) const {
    // DeBERTa's log buckets, in float32 as the reference computes them.
    if (info.position_buckets <= 0) {
        return rel;
    }
    // Distances up to half the buckets keep their own bucket, larger ones share logarithmic ones.
    // With att_span 256 and max_relative 512, mid is 128: distance 100 stays 100, while 200 gives
    // ceil(0.3224 * 127) + 128 = 169, and -200 gives -169.
    const int mid = att_span / 2;
    const int abs_rel = rel < 0 ? -rel : rel;
    if (abs_rel <= mid) {
        return rel;
    }
    const float ratio = static_cast<float>(abs_rel) / static_cast<float>(mid);
    // The quotient is formed in double and narrowed before the log. Since ceil can turn a tiny
    // rounding difference into the next bucket, the precision of each step is part of the result.
    const float scale = std::log(static_cast<float>(static_cast<double>(max_relative - 1) / mid));
    const float log_pos = std::ceil(std::log(ratio) / scale * static_cast<float>(mid - 1)) + static_cast<float>(mid);
    const int b = static_cast<int>(log_pos);
    return rel < 0 ? -b : b;
}

// Turns T token ids into x, [T, H], which each layer then updates in place. It needs at least one
// id, because the distance table has 2T - 1 entries, and each id must be a row of word_emb.
void Model::Impl::encoder(const std::vector<std::int32_t>& ids, std::vector<float>& x) const {
    const int T = static_cast<int>(ids.size());
    const int H = info.backbone_hidden;
    const int NH = info.heads;
    const int HD = H / NH;
    const int R = 2 * att_span;
    x.assign(static_cast<std::size_t>(T) * H, 0.0f);
    for (int t = 0; t < T; ++t) {
        const float* row = word_emb + static_cast<std::size_t>(ids[static_cast<std::size_t>(t)]) * H;
        std::copy(row, row + H, x.begin() + static_cast<std::ptrdiff_t>(t) * H);
    }
    kernels::layer_norm(x.data(), T, H, ln_emb.g, ln_emb.b, eps);

    // delta[i*T + j]: the relative-embedding row for query i and key j; it depends on i - j only.
    std::vector<int> row_of(2 * static_cast<std::size_t>(T) - 1);
    // Distances from -(T - 1) to T - 1 are stored shifted by T - 1, so T = 3 uses indices 0 to 4.
    // The clamp sends far distances to the outermost rows: with the numbers in bucket, 600 gives
    // 270 + 256 = 526 and lands on row 511.
    for (int r = -(T - 1); r <= T - 1; ++r) {
        row_of[static_cast<std::size_t>(r + T - 1)] = std::clamp(bucket(r) + att_span, 0, R - 1);
    }
    std::vector<int> delta(static_cast<std::size_t>(T) * T);
    // Started the wrong way round so that the first row seen sets both.
    int lo = R, hi = -1;
    for (int i = 0; i < T; ++i) {
        for (int j = 0; j < T; ++j) {
            const int d = row_of[static_cast<std::size_t>(i - j + T - 1)];
            delta[static_cast<std::size_t>(i) * T + j] = d;
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
    }
    const int width = hi - lo + 1;  // only these rows of the position projections are reachable
    // A score sums three dot products of HD terms (token with token, query with position, key with
    // position), hence the factor 3. With HD = 64 the scale is 1 / sqrt(192), about 0.072.
    const float scale = 1.0f / std::sqrt(static_cast<float>(HD * 3));

    // Allocated once and reused by the layers; tmp takes the attention output first and the
    // feed-forward output later.
    std::vector<float> q(x.size()), k(x.size()), v(x.size()), ctx(x.size()), tmp(x.size());
    std::vector<float> ff(static_cast<std::size_t>(T) * info.intermediate);
    for (const Layer& layer : layers) {
        layer.q.apply(T, x.data(), q.data());
        layer.k.apply(T, x.data(), k.data());
        layer.v.apply(T, x.data(), v.data());
        // Heads side by side on the team; each range of heads has its own score buffers.
        kernels::parallel_for(static_cast<std::size_t>(NH), 1, [&](std::size_t h0, std::size_t h1) {
            std::vector<float> scores(static_cast<std::size_t>(T) * T), c2p(static_cast<std::size_t>(T) * width),
                p2c(static_cast<std::size_t>(T) * width);
            for (std::size_t h = h0; h < h1; ++h) {
                // A head is a slice of HD columns within rows of H floats. Passing H as the stride
                // lets the products read and write the slice in place, without gathering it first.
                const int off = static_cast<int>(h) * HD;
                kernels::gemm_nt(T, T, HD, q.data() + off, H, k.data() + off, H, scores.data(), T);
                kernels::gemm_nt(T, width, HD, q.data() + off, H,
                                 layer.pos_k.data() + static_cast<std::size_t>(lo) * H + off, H, c2p.data(), width);
                kernels::gemm_nt(T, width, HD, k.data() + off, H,
                                 layer.pos_q.data() + static_cast<std::size_t>(lo) * H + off, H, p2c.data(), width);
                for (int i = 0; i < T; ++i) {
                    float* srow = scores.data() + static_cast<std::size_t>(i) * T;
                    const int* drow = delta.data() + static_cast<std::size_t>(i) * T;
                    const float* crow = c2p.data() + static_cast<std::size_t>(i) * width;
                    for (int j = 0; j < T; ++j) {
                        const int d = drow[j] - lo;
                        // c2p is read at the query's row i but p2c at the key's row j, because p2c
                        // was computed from the keys. Both use the column for i - j, less lo since
                        // the narrowed products start at that row.
                        srow[j] = (srow[j] + crow[d] + p2c[static_cast<std::size_t>(j) * width + d]) * scale;
                    }
                    kernels::softmax_row(srow, T);
                }
                // Each head writes its own columns of ctx, so ranges on different threads need no
                // lock.
                kernels::gemm_nn(T, HD, T, scores.data(), T, v.data() + off, H, ctx.data() + off, H);
            }
        });
        // The o layer mixes the joined heads. Its output is added to the x the layer started from,
        // and the norm comes after the sum; moving it before would give other numbers than the
        // weights were trained for.
        layer.o.apply(T, ctx.data(), tmp.data());
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] += tmp[i];
        }
        kernels::layer_norm(x.data(), T, H, layer.ln_att.g, layer.ln_att.b, eps);
        layer.ff1.apply(T, x.data(), ff.data());
        kernels::gelu(ff.data(), ff.size());
        layer.ff2.apply(T, ff.data(), tmp.data());
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] += tmp[i];
        }
        kernels::layer_norm(x.data(), T, H, layer.ln_out.g, layer.ln_out.b, eps);
    }
}

// Fills out as [n, D], the forward state in the first HH columns of a word's row and the backward
// state in the rest. The products with the words do not depend on the state, so they are done for
// all words at once; only the recurrent product has to go step by step.
void Model::Impl::lstm(const std::vector<float>& words, std::size_t n, std::vector<float>& out) const {
    const int D = info.hidden;
    const int HH = D / 2;
    out.assign(n * static_cast<std::size_t>(D), 0.0f);
    const std::size_t G = 4 * static_cast<std::size_t>(HH);
    // Two blocks of n * G floats, the forward direction first; the loop finds its row at (dir * n
    // + t) * G.
    std::vector<float> gates_in(2 * n * G);
    kernels::linear(static_cast<int>(n), 4 * HH, D, words.data(), fwd.w_ih, fwd.b_ih, gates_in.data());
    kernels::linear(static_cast<int>(n), 4 * HH, D, words.data(), bwd.w_ih, bwd.b_ih, gates_in.data() + n * G);
    // The two directions are independent recurrences: one per team thread.
    kernels::parallel_for(2, 1, [&](std::size_t dir0, std::size_t dir1) {
        std::vector<float> gates(G), h(static_cast<std::size_t>(HH)), c(static_cast<std::size_t>(HH));
        for (std::size_t dir = dir0; dir < dir1; ++dir) {
            const LstmDir& p = dir == 0 ? fwd : bwd;
            // Cleared per direction, not per range: when one thread runs both, the backward pass
            // must not start from the forward pass's last state.
            std::fill(h.begin(), h.end(), 0.0f);
            std::fill(c.begin(), c.end(), 0.0f);
            for (std::size_t step = 0; step < n; ++step) {
                // The backward pass begins at word n - 1, but its state is stored under the word
                // it has just read, so both halves of a row describe the same word.
                const std::size_t t = dir == 0 ? step : n - 1 - step;
                kernels::linear(1, 4 * HH, HH, h.data(), p.w_hh, p.b_hh, gates.data());
                const float* gi = gates_in.data() + (dir * n + t) * G;
                for (int u = 0; u < HH; ++u) {
                    const float ig = kernels::sigmoid(gi[u] + gates[static_cast<std::size_t>(u)]);
                    const float fg = kernels::sigmoid(gi[HH + u] + gates[static_cast<std::size_t>(HH + u)]);
                    const float gg = std::tanh(gi[2 * HH + u] + gates[static_cast<std::size_t>(2 * HH + u)]);
                    const float og = kernels::sigmoid(gi[3 * HH + u] + gates[static_cast<std::size_t>(3 * HH + u)]);
                    c[static_cast<std::size_t>(u)] = fg * c[static_cast<std::size_t>(u)] + ig * gg;
                    // gates was computed from the complete old h before this loop, so overwriting
                    // h unit by unit does not disturb the units still to come.
                    h[static_cast<std::size_t>(u)] = og * std::tanh(c[static_cast<std::size_t>(u)]);
                }
                // With D = 512, the backward half of word 3 starts at 3 * 512 + 256 = 1792.
                float* dst = out.data() + t * static_cast<std::size_t>(D) + dir * static_cast<std::size_t>(HH);
                std::copy(h.begin(), h.end(), dst);
            }
        }
    });
}

// The logit of a cell is the dot product of its span vector and a label vector, laid out as [n,
// max_width, c]. hw holds n rows of D floats and prompts must hold c such rows. Both routes below
// fill the same layout.
void Model::Impl::span_logits(const std::vector<float>& hw, std::size_t n, const std::vector<float>& prompts,
                              std::size_t c, std::vector<float>& logits) const {
    const int D = info.hidden;
    const std::size_t K = static_cast<std::size_t>(info.max_width);
    const int N = static_cast<int>(n);
    const int C = static_cast<int>(c);
    std::vector<float> s(n * D), e(n * D), q(c * D);
    start_mlp.apply(N, hw.data(), s.data());
    end_mlp.apply(N, hw.data(), e.data());
    prompt_mlp.apply(C, prompts.data(), q.data());
    // The activation between the start and end layers and out_mlp; it must come before either
    // route reads s and e.
    kernels::relu(s.data(), s.size());
    kernels::relu(e.data(), e.size());
    logits.assign(n * K * c, 0.0f);
    // Spans past the last word are computed as the span (0, 0), as the reference does.
    auto span_end = [&](std::size_t i, std::size_t k) { return i + k < n ? i + k : std::size_t{0}; };
    // Start and end fall back together. With 5 words, the cell i = 4, k = 2 is computed as span
    // (0, 0); decode_flat and the chunk loop pass over such cells, so no entity comes from them.
    auto span_start = [&](std::size_t i, std::size_t k) { return i + k < n ? i : std::size_t{0}; };

    // Under the reference kernels each span is joined and run through out_mlp on its own, and the
    // function ends here.
    if (kernels::reference_kernels()) {
        std::vector<float> cat(2 * static_cast<std::size_t>(D)), rep(static_cast<std::size_t>(D));
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < K; ++k) {
                const std::size_t a = span_start(i, k), b = span_end(i, k);
                std::copy(s.begin() + static_cast<std::ptrdiff_t>(a * D),
                          s.begin() + static_cast<std::ptrdiff_t>((a + 1) * D), cat.begin());
                std::copy(e.begin() + static_cast<std::ptrdiff_t>(b * D),
                          e.begin() + static_cast<std::ptrdiff_t>((b + 1) * D), cat.begin() + D);
                out_mlp.apply(1, cat.data(), rep.data());
                for (std::size_t ci = 0; ci < c; ++ci) {
                    float dot = 0.0f;
                    for (int d = 0; d < D; ++d) {
                        dot += rep[static_cast<std::size_t>(d)] * q[ci * D + d];
                    }
                    logits[(i * K + k) * c + ci] = dot;
                }
            }
        }
        return;
    }
    // Fast path, same maths: W0·ReLU([s‖e]) = W0a·ReLU(s) + W0b·ReLU(e), computed per word; and the
    // last layer folded into the prompts: logit = hidden·(W3ᵀq) + b3·q.
    const int F = out_mlp.l0.out;  // 4*D
    std::vector<float> u(n * F), v(n * F), g(c * F), bq(c, 0.0f);
    // A row of the first weight matrix has 2 * D columns: the first D meet the start vector, the
    // next D the end vector, hence the + D below. The stride of 2 * D steps over the other half.
    kernels::gemm_nt(N, F, D, s.data(), D, out_mlp.l0.w, 2 * D, u.data(), F);
    kernels::gemm_nt(N, F, D, e.data(), D, out_mlp.l0.w + D, 2 * D, v.data(), F);
    // l3.w is [D, F], so this gives one vector of F floats per label. A span then needs one dot
    // product per label instead of a pass through the last layer.
    kernels::gemm_nn(C, F, D, q.data(), D, out_mlp.l3.w, F, g.data(), F);
    // The last layer's bias gives each label a constant that does not depend on the span, so it is
    // worked out once and added at the end.
    for (std::size_t ci = 0; ci < c; ++ci) {
        for (int d = 0; d < D; ++d) {
            bq[ci] += out_mlp.l3.b[d] * q[ci * D + d];
        }
    }
    // Per block of start words: the hidden layer of its spans, then their logits, on the team.
    constexpr std::size_t WORDS_PER_BLOCK = 8;
    // Rounded up so that the remainder gets a block: 20 words make 3 blocks, the last with 4
    // words.
    const std::size_t blocks = (n + WORDS_PER_BLOCK - 1) / WORDS_PER_BLOCK;
    kernels::parallel_for(blocks, 1, [&](std::size_t b0, std::size_t b1) {
        // One buffer per range, reused by its blocks. With max_width 12 and D = 512 it holds 8 *
        // 12 * 2048 = 196608 floats.
        std::vector<float> hidden(WORDS_PER_BLOCK * K * F);
        for (std::size_t b = b0; b < b1; ++b) {
            const std::size_t i0 = b * WORDS_PER_BLOCK, i1 = std::min(n, i0 + WORDS_PER_BLOCK);
            for (std::size_t i = i0; i < i1; ++i) {
                for (std::size_t k = 0; k < K; ++k) {
                    const float* ua = u.data() + span_start(i, k) * F;
                    const float* vb = v.data() + span_end(i, k) * F;
                    const float* b0w = out_mlp.l0.b;
                    float* hrow = hidden.data() + ((i - i0) * K + k) * F;
                    for (int f = 0; f < F; ++f) {
                        // The bias is added here, once, because u and v are bare products; adding
                        // it in each would count it twice. The max is the ReLU, which can be
                        // applied only to the full sum.
                        hrow[f] = std::max(ua[f] + vb[f] + b0w[f], 0.0f);
                    }
                }
            }
            // A block writes just the logits of its own start words, so the blocks can run in any
            // order and at once.
            float* out = logits.data() + i0 * K * c;
            kernels::gemm_nt(static_cast<int>((i1 - i0) * K), C, F, hidden.data(), F, g.data(), F, out, C);
            for (std::size_t r = 0; r < (i1 - i0) * K; ++r) {
                for (std::size_t ci = 0; ci < c; ++ci) {
                    out[r * c + ci] += bq[ci];
                }
            }
        }
    });
}

// Runs one text through the network and keeps the stages in the Trace. It neither filters the
// labels nor cuts the words to max_len; predict_entities does both beforehand.
Trace Model::forward(const std::vector<std::string>& labels, const std::vector<Word>& words) const {
    const Impl& m = *impl_;
    const kernels::SerialLibraries serial_libraries;
    Trace tr;
    std::vector<std::string> word_texts;
    word_texts.reserve(words.size());
    for (const auto& w : words) {
        word_texts.push_back(w.text);
    }
    Encoding enc = m.tokenizer->encode(labels, word_texts, m.special);
    tr.input_ids = enc.ids;
    tr.tokens = enc.ids.size();
    tr.words = words.size();
    tr.labels = labels.size();

    // words_mask as the reference builds it: the n-th distinct word that produced tokens gets n,
    // and the prompt's 2C+1 words are skipped.
    const std::int32_t prompt_words = static_cast<std::int32_t>(2 * labels.size() + 1);
    tr.words_mask.assign(enc.ids.size(), 0);
    std::int32_t seen = 0, prev = -1;
    for (std::size_t t = 0; t < enc.ids.size(); ++t) {
        const std::int32_t wid = enc.word_of_token[t];
        // Only the first token of a word passes this test, so it alone gets the word's number;
        // later pieces keep 0, as do tokens with a negative word id.
        if (wid >= 0 && wid != prev) {
            ++seen;
            if (seen > prompt_words) {
                tr.words_mask[t] = seen - prompt_words;
            }
        }
        prev = wid;
    }

    m.encoder(enc.ids, tr.backbone);
    const int D = m.info.hidden;
    const int T = static_cast<int>(tr.tokens);
    if (m.projection.w != nullptr) {
        tr.projected.resize(static_cast<std::size_t>(T) * D);
        m.projection.apply(T, tr.backbone.data(), tr.projected.data());
    } else {
        tr.projected = tr.backbone;
    }
    std::vector<float> prompts;
    // Starts as zeros, so a word that no token is numbered for enters the LSTM as a zero vector.
    std::vector<float> word_emb(tr.words * D, 0.0f);
    for (std::size_t t = 0; t < tr.tokens; ++t) {
        const float* row = tr.projected.data() + t * D;
        // Label vectors are gathered in token order, and span_logits takes row ci as label ci, so
        // the labels must stand in the prompt in the order given.
        if (enc.ids[t] == m.special.ent) {
            prompts.insert(prompts.end(), row, row + D);
        }
        const std::int32_t wm = tr.words_mask[t];
        // The mask counts from 1, so word 1 goes to row 0; 0 means that the token stands for no
        // word.
        if (wm > 0 && static_cast<std::size_t>(wm) <= tr.words) {
            std::copy(row, row + D, word_emb.begin() + static_cast<std::ptrdiff_t>((wm - 1) * D));
        }
    }
    // Without words or labels there is nothing to score: lstm and logits stay empty while the
    // earlier stages are still filled in.
    if (tr.words == 0 || tr.labels == 0) {
        return tr;
    }
    m.lstm(word_emb, tr.words, tr.lstm);
    m.span_logits(tr.lstm, tr.words, prompts, tr.labels, tr.logits);
    return tr;
}

// Labels share the prompt with the marker tokens, so one that equals a marker is refused, as is
// one of white space alone.
bool is_usable_label(std::string_view label) {
    return !text::strip(label).empty() &&
           std::find(RESERVED_LABELS.begin(), RESERVED_LABELS.end(), label) == RESERVED_LABELS.end();
}

// Covers the words with chunks of at most max_words that overlap. The cut flags tell
// predict_entities which edges fell inside a sentence. With limits of 384 and 12 and no sentence
// ends, 1000 words give 0-384, 360-744 and 720-1000, ends exclusive.
std::vector<Chunk> plan_chunks(const std::vector<Word>& words, std::size_t max_words, std::size_t max_width) {
    const std::size_t n = words.size();
    std::vector<Chunk> chunks;
    if (n == 0) {
        return chunks;
    }
    // With at least 2 words a chunk can overlap the next by one and still move on.
    max_words = std::max<std::size_t>(max_words, 2);
    // Twice the widest span leaves room for one that touches a cut edge to lie well inside the
    // neighbour: words 372-383, dropped at the end of 0-384, are inner words of 360-744. The cap
    // at half a chunk keeps the next start past the current one.
    const std::size_t overlap = std::max<std::size_t>(1, std::min(2 * max_width, max_words / 2));
    std::size_t begin = 0;
    bool cut_before = false;
    while (true) {
        if (begin + max_words >= n) {
            chunks.push_back(Chunk{begin, n, cut_before, false});
            break;
        }
        const std::size_t limit = begin + max_words;
        std::size_t end = limit;
        bool cut_after = true;
        // Looks back from the last word of the chunk to its middle and takes the first sentence
        // end met, so the chunk stays as long as possible. For begin 0 and 384 words it tests 383
        // down to 192.
        for (std::size_t e = limit; e-- > begin + max_words / 2;) {
            if (is_sentence_end(words[e].text)) {
                end = e + 1;
                cut_after = false;
                break;
            }
        }
        chunks.push_back(Chunk{begin, end, cut_before, cut_after});
        std::size_t next = end - overlap;
        bool next_cut = true;
        // Takes the earliest sentence start within the overlap, which keeps the most shared words;
        // if there is none, the chunk begins mid-sentence and is flagged as cut.
        for (std::size_t s = end - overlap; s < end; ++s) {
            if (s > begin && is_sentence_end(words[s - 1].text)) {
                next = s;
                next_cut = false;
                break;
            }
        }
        // begin has to grow in each round, or the loop would not end.
        begin = std::max(next, begin + 1);
        cut_before = next_cut;
    }
    return chunks;
}

// Returns entities ordered by their first word, with start and end counted in code points, not
// bytes. Blank text, no usable label or no words gives an empty list without running the network.
std::vector<Entity> Model::predict_entities(std::string_view text, const std::vector<std::string>& labels,
                                            float threshold, const PredictOptions& options) const {
    const Impl& m = *impl_;
    std::vector<Entity> out;
    if (text::strip(text).empty()) {
        return out;
    }
    std::vector<std::string> uniq;
    for (const auto& l : labels) {
        if (!is_usable_label(l)) {
            log::warning("GLiNER: label '{}' skipped", l);
            continue;
        }
        // The first of equal labels is kept, so an index into uniq names one label and the prompt
        // does not ask for it twice.
        if (std::find(uniq.begin(), uniq.end(), l) == uniq.end()) {
            uniq.push_back(l);
        }
    }
    if (uniq.empty()) {
        return out;
    }
    // The code points are kept until the end, because the entity texts are cut from them by the
    // word offsets.
    auto cps = text::to_code_points(text);
    std::u32string u32(cps.begin(), cps.end());
    std::vector<Word> words = split_words(u32);
    if (words.empty()) {
        return out;
    }
    const std::size_t max_len = static_cast<std::size_t>(m.info.max_len);
    const std::size_t K = static_cast<std::size_t>(m.info.max_width);

    std::vector<WordSpan> spans;
    // Text within max_len takes one pass. With chunking switched off, longer text is cut to its
    // first max_len words and entities after them are not found.
    if (words.size() <= max_len || !options.chunk_long_text) {
        if (words.size() > max_len) {
            log::warning("GLiNER: text of {} words cut to {}", words.size(), max_len);
            words.resize(max_len);
        }
        Trace tr = forward(uniq, words);
        spans = decode_flat(tr.logits, tr.words, K, tr.labels, threshold);
    } else {
        // Chunks: keep every span a chunk is sure of, deduplicate, then decode the union greedily.
        std::map<std::tuple<std::size_t, std::size_t, std::size_t>, float> best;
        for (const Chunk& ch : plan_chunks(words, max_len, K)) {
            std::vector<Word> part(words.begin() + static_cast<std::ptrdiff_t>(ch.begin),
                                   words.begin() + static_cast<std::ptrdiff_t>(ch.end));
            Trace tr = forward(uniq, part);
            const std::size_t n = part.size();
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t k = 0; k < K && i + k < n; ++k) {
                    // At an edge inside a sentence the entity may go on in the neighbouring chunk,
                    // so a span touching that edge is left to the neighbour, which sees more of
                    // its surroundings.
                    if ((ch.cut_before && i == 0) || (ch.cut_after && i + k == n - 1)) {
                        continue;
                    }
                    for (std::size_t c = 0; c < tr.labels; ++c) {
                        float p = kernels::sigmoid(tr.logits[(i * K + k) * tr.labels + c]);
                        if (p > threshold) {
                            // Chunk positions are shifted to positions in the whole text, so the
                            // same span found in two chunks meets under one key. Scores of 0.62
                            // and 0.71 leave 0.71.
                            auto key = std::make_tuple(ch.begin + i, ch.begin + i + k, c);
                            auto [it, fresh] = best.emplace(key, p);
                            if (!fresh) {
                                it->second = std::max(it->second, p);
                            }
                        }
                    }
                }
            }
        }
        std::vector<WordSpan> candidates;
        // The map yields its keys by start, end and label, which is the row-major order
        // decode_flat produces, so equal scores are settled the same way in both paths.
        for (const auto& [key, p] : best) {
            candidates.push_back(WordSpan{std::get<0>(key), std::get<1>(key), std::get<2>(key), p});
        }
        spans = greedy_flat(std::move(candidates));
    }
    for (const auto& s : spans) {
        Entity e;
        // A span's end is its last word, inclusive, while a word's end offset is one past its last
        // character, so the two offsets form a half-open range.
        e.start = words[s.start].start;
        e.end = words[s.end].end;
        e.text = text::from_code_points(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(e.start),
                                                              cps.begin() + static_cast<std::ptrdiff_t>(e.end)));
        e.label = uniq[s.label];
        e.score = s.score;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace ombrel::gliner
