#pragma once
// Our Whisper engine for CTranslate2-format model folders (the folders faster-whisper uses:
// model.bin, config.json, vocabulary.json/.txt, tokenizer.json, preprocessor_config.json).
//
// Layers: model_bin (file format) -> kernels (GEMM, int8, norms) -> Model (weights, encoder,
// decoder with KV cache) -> generate (greedy decoding with CTranslate2's logits processors) ->
// transcribe (faster-whisper's windows, prompts, fallback, segments, VAD).
//
// Thread-safety: a loaded Model is immutable and may serve several threads at once; every call
// keeps its own state (DecoderState).
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ombrel/engines/whisper/model_bin.h"
#include "ombrel/engines/whisper/tokenizer.h"

namespace ombrel::whisper {

// Audio that cannot be decoded.
class SileroVad;

class AudioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class ComputeType { Float32, Int8 };

struct ModelDims {
    int d_model = 0;
    int encoder_heads = 0;
    int decoder_heads = 0;
    int encoder_layers = 0;
    int decoder_layers = 0;
    int n_mels = 0;
    int vocab = 0;
    int audio_ctx = 0;  // rows of the encoder position table (1500)
    int text_ctx = 0;   // rows of the decoder position table (448)
};

// The decoder's per-call state: the self-attention cache per layer and the cross-attention
// keys/values of one encoder output.
struct DecoderState {
    int length = 0;  // tokens fed so far
    std::vector<std::vector<float>> self_k;
    std::vector<std::vector<float>> self_v;
    // Per layer [2, heads, audio_frames, head_dim]: the keys, then the values, head by head.
    std::vector<std::vector<float>> cross_kv;

    int audio_frames = 0;
};

struct ModelOptions {
    ComputeType compute = ComputeType::Int8;
    int threads = 0;  // 0: the engines' budget (engines::thread_budget)
};

// A loaded model: an opaque handle to its weights, immutable once loaded.
class Model {
  public:
    // Loads and validates a model folder. Throws ModelError naming the file and the variable.
    static std::shared_ptr<const Model> load(const std::string& dir, const ModelOptions& options = {});
    ~Model();

    const ModelDims& dims() const;
    const Tokenizer& tokenizer() const;
    ComputeType compute() const;
    int threads() const;
    bool multilingual() const;
    const std::vector<int>& suppress_ids_begin() const;
    const std::vector<int>& lang_ids() const;

    // features [n_mels, frames] (frames <= 3000, faster-whisper passes 3000) -> [frames/2, d_model].
    std::vector<float> encode(const std::vector<float>& features, int frames) const;

    // Starts a decoder state on an encoder output (computes the cross-attention keys/values).
    DecoderState start(const std::vector<float>& encoder_out, int audio_frames) const;
    // Feeds `tokens` at positions state.length...; returns the logits [tokens.size(), vocab] of
    // the rows listed in `logit_rows` (indices into tokens), in that order.
    std::vector<float> decode(DecoderState& state, const std::vector<int>& tokens,
                              const std::vector<int>& logit_rows) const;

  private:
    Model();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- generation (CTranslate2's Whisper generate with beam size 1) ----

struct GenerateOptions {
    int max_length = 448;
    std::vector<int> suppress_tokens;  // explicit ids (faster-whisper passes its own list)
    bool suppress_blank = true;
    int max_initial_timestamp_index = 50;
    float temperature = 0.0f;  // 0: greedy; otherwise sampling from the full distribution
    int num_hypotheses = 1;    // sampling candidates (best_of)
    std::uint64_t seed = 0;
    bool keep_logits = false;  // record the processed logits of each step (tests)
};

struct GenerateResult {
    std::vector<int> tokens;   // without the final eot
    double cum_logprob = 0.0;  // including the eot's log-prob
    double score = 0.0;        // cum_logprob / len(tokens)
    float no_speech_prob = 0.0f;
    std::vector<std::vector<float>> logits;
};

// Decodes from `prompt` (which must contain <|startoftranscript|>) on one encoder output.
GenerateResult generate(const Model& model, const std::vector<float>& encoder_out, int audio_frames,
                        const std::vector<int>& prompt, const GenerateOptions& options);

// Language probabilities from one decoder step on [sot], best first.
std::vector<std::pair<std::string, float>> detect_language(const Model& model, const std::vector<float>& encoder_out,
                                                           int audio_frames);

// ---- transcription (faster-whisper's transcribe with the options we use) ----

struct VadOptions {
    float threshold = 0.5f;
    float neg_threshold = -1.0f;  // < 0: max(threshold - 0.15, 0.01)
    int min_speech_duration_ms = 0;
    int min_silence_duration_ms = 500;
    int speech_pad_ms = 400;
};

struct TranscribeOptions {
    std::optional<std::string> language;  // none: detect (multilingual models), "en" otherwise
    std::string task = "transcribe";
    std::vector<float> temperatures = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    int best_of = 5;
    float compression_ratio_threshold = 2.4f;
    float log_prob_threshold = -1.0f;
    float no_speech_threshold = 0.6f;
    bool condition_on_previous_text = true;
    float prompt_reset_on_temperature = 0.5f;
    bool without_timestamps = false;
    float max_initial_timestamp = 1.0f;
    bool suppress_blank = true;
    bool vad_filter = false;
    VadOptions vad;
    // The network that rates speech for the filter; none: the energy detector.
    std::shared_ptr<const SileroVad> vad_model;
    std::uint64_t seed = 0;
};

struct Segment {
    int id = 0;
    int seek = 0;
    double start = 0.0;
    double end = 0.0;
    std::string text;
    std::vector<int> tokens;
    double avg_logprob = 0.0;
    double compression_ratio = 0.0;
    float no_speech_prob = 0.0f;
    float temperature = 0.0f;
};

struct Transcription {
    std::vector<Segment> segments;
    std::string language;
    float language_probability = 1.0f;
    double duration_s = 0.0;  // of the input
    double duration_after_vad_s = 0.0;
};

Transcription transcribe(const Model& model, const std::vector<float>& audio, const TranscribeOptions& options);

// zlib compression ratio of a text (faster-whisper's repetition test).
double compression_ratio(const std::string& text);

}  // namespace ombrel::whisper
