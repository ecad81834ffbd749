#pragma once
// GLiNER zero-shot named-entity recogniser (the span model of urchade/gliner_multi-v2.1: an
// mDeBERTa-v3 encoder, a BiLSTM over words and a span head scored against label prompts),
// run by our own inference code. Loads from a model folder; predicts flat, non-overlapping
// entities with code-point offsets.
//
// Thread safety: a loaded Model is immutable; predict_entities() keeps all its state on the
// calling thread and may run on several threads at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/engines/gliner/safetensors.h"
#include "ombrel/engines/gliner/words.h"

namespace ombrel::gliner {

struct Entity {
    std::size_t start = 0;  // code-point offset into the text
    std::size_t end = 0;    // exclusive
    std::string text;       // the covered text, UTF-8
    std::string label;      // one of the given labels
    float score = 0.0f;
};

struct LoadOptions {
    // Threads of one prediction (process-wide). 0 takes the engines' budget, the team the speech
    // recogniser runs on too (engines::thread_budget).
    int threads = 0;
};

struct PredictOptions {
    // Texts longer than the model's word limit are cut into overlapping chunks at sentence or
    // word boundaries, predicted chunk by chunk and merged, so that no word goes unexamined.
    // Off: the words past the limit are dropped, as the reference library does (parity tests).
    bool chunk_long_text = true;
};

// The intermediate results of one forward pass, for parity tests against the reference.
struct Trace {
    std::vector<std::int32_t> input_ids;
    std::vector<std::int32_t> words_mask;
    std::size_t tokens = 0, words = 0, labels = 0;
    std::vector<float> backbone;   // [tokens, backbone hidden]
    std::vector<float> projected;  // [tokens, hidden]
    std::vector<float> lstm;       // [words, hidden]
    std::vector<float> logits;     // [words, max_width, labels]
};

struct ModelInfo {
    std::filesystem::path folder;  // where gliner_config.json and the weights are
    int backbone_hidden = 0, layers = 0, heads = 0, intermediate = 0;
    int hidden = 0, max_width = 0, max_len = 0;
    int vocab = 0, position_buckets = 0;
};

class Model {
  public:
    // Loads the model below `dir`: the folder itself, or the first folder below it (such as a
    // hub snapshot) that holds gliner_config.json. Needs gliner_config.json, model.safetensors
    // (memory-mapped) or else pytorch_model.bin (read into memory),
    // the tokenizer spm.model and the backbone configuration (gliner_config.json's
    // encoder_config, or a config.json beside the weights or beside spm.model). Every tensor is
    // checked before use. Throws ModelError with a message that names the file and the value.
    static std::shared_ptr<const Model> load(const std::filesystem::path& dir, const LoadOptions& options = {});
    ~Model();

    // Entities of `text` for `labels` with a probability above `threshold`. Labels are
    // deduplicated (first occurrence wins); empty labels and labels that spell a special token
    // of the tokenizer are skipped. Empty or blank text gives no entities.
    std::vector<Entity> predict_entities(std::string_view text, const std::vector<std::string>& labels,
                                         float threshold = 0.5f, const PredictOptions& options = {}) const;

    // One forward pass over `words` (at most max_len of them), with its intermediate results.
    Trace forward(const std::vector<std::string>& labels, const std::vector<Word>& words) const;

    const ModelInfo& info() const;

  private:
    Model();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// False for labels the model cannot be prompted with: blank ones, and those that spell a
// special token of the tokenizer ("[MASK]", "<<ENT>>", ...), which the reference tokenizer
// would turn into that token. predict_entities skips them with a warning in the log.
bool is_usable_label(std::string_view label);

// Splits words [0, n) into the windows that predict_entities uses for long text: at most
// `max_words` each, ending at sentence ends where possible, consecutive windows overlapping.
struct Chunk {
    std::size_t begin = 0, end = 0;  // word indices, end exclusive
    bool cut_before = false;         // begins inside a sentence: spans starting here are dropped
    bool cut_after = false;          // ends inside a sentence: spans ending here are dropped
};
std::vector<Chunk> plan_chunks(const std::vector<Word>& words, std::size_t max_words, std::size_t max_width);

}  // namespace ombrel::gliner
