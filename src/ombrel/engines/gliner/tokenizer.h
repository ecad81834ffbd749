#pragma once
// Word-level tokenizer of the prompt and text words: each word through SentencePiece on its own
// (as the Hugging Face tokenizer does for pre-split words), the entity and separator markers
// inserted as their own ids and never passed through SentencePiece, [CLS] and [SEP] around it.
// Immutable once loaded; encode() may be called from several threads at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace ombrel::gliner {

struct SpecialIds {
    std::int32_t cls = 1;
    std::int32_t sep = 2;
    std::int32_t unk = 3;
    std::int32_t ent = -1;      // <<ENT>>
    std::int32_t ent_sep = -1;  // <<SEP>>
};

// The token sequence of one model input, with the word each token came from.
struct Encoding {
    std::vector<std::int32_t> ids;
    // For each token: the index of the input word it belongs to (prompt words first), or -1
    // for [CLS] and [SEP].
    std::vector<std::int32_t> word_of_token;
};

class Tokenizer {
  public:
    // Loads spm.model. Throws ModelError.
    static std::shared_ptr<const Tokenizer> load(const std::filesystem::path& spm_model);
    ~Tokenizer();

    // Number of SentencePiece pieces (ids 0 .. size-1).
    std::int32_t piece_count() const;
    std::int32_t piece_id(std::string_view piece) const;  // -1 when absent

    // Sub-token ids of one word; empty only for the empty word.
    std::vector<std::int32_t> encode_word(std::string_view word) const;

    // [CLS] (<<ENT>> label)* <<SEP>> words... [SEP]; word indices count the prompt's 2C+1 words
    // first, then the text words.
    Encoding encode(const std::vector<std::string>& labels, const std::vector<std::string>& words,
                    const SpecialIds& special) const;

  private:
    Tokenizer();
    std::unique_ptr<sentencepiece::SentencePieceProcessor> sp_;
};

}  // namespace ombrel::gliner
