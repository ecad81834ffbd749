#include "ombrel/engines/gliner/tokenizer.h"

#include <fmt/format.h>
#include <sentencepiece_processor.h>

#include "ombrel/engines/gliner/safetensors.h"

namespace ombrel::gliner {

Tokenizer::Tokenizer() : sp_(std::make_unique<sentencepiece::SentencePieceProcessor>()) {}
Tokenizer::~Tokenizer() = default;

std::shared_ptr<const Tokenizer> Tokenizer::load(const std::filesystem::path& spm_model) {
    std::shared_ptr<Tokenizer> tok(new Tokenizer());
    auto status = tok->sp_->Load(spm_model.string());
    if (!status.ok()) {
        throw ModelError(fmt::format("cannot load tokenizer {}: {}", spm_model.string(), status.ToString()));
    }
    return tok;
}

std::int32_t Tokenizer::piece_count() const {
    return sp_->GetPieceSize();
}

std::int32_t Tokenizer::piece_id(std::string_view piece) const {
    int id = sp_->PieceToId(piece);
    if (id == sp_->unk_id() && sp_->IdToPiece(id) != piece) {
        return -1;
    }
    return id;
}

std::vector<std::int32_t> Tokenizer::encode_word(std::string_view word) const {
    std::vector<int> ids;
    auto status = sp_->Encode(word, &ids);
    if (!status.ok()) {
        // Encoding a loaded model only fails on internal errors; treat the word as unknown.
        return {static_cast<std::int32_t>(sp_->unk_id())};
    }
    if (ids.empty() && !word.empty()) {
        // A word that normalises to nothing (U+200B, U+FEFF ...) still yields the bare word-start
        // piece in the reference tokenizer, so it keeps its place in the word count.
        std::int32_t bare = piece_id("\xe2\x96\x81");
        return {bare >= 0 ? bare : static_cast<std::int32_t>(sp_->unk_id())};
    }
    return {ids.begin(), ids.end()};
}

Encoding Tokenizer::encode(const std::vector<std::string>& labels, const std::vector<std::string>& words,
                           const SpecialIds& special) const {
    Encoding out;
    out.ids.push_back(special.cls);
    out.word_of_token.push_back(-1);
    std::int32_t word = 0;
    auto add_word = [&](const std::vector<std::int32_t>& ids) {
        for (auto id : ids) {
            out.ids.push_back(id);
            out.word_of_token.push_back(word);
        }
        ++word;
    };
    for (const auto& label : labels) {
        add_word({special.ent});
        add_word(encode_word(label));
    }
    add_word({special.ent_sep});
    for (const auto& w : words) {
        add_word(encode_word(w));
    }
    out.ids.push_back(special.sep);
    out.word_of_token.push_back(-1);
    return out;
}

}  // namespace ombrel::gliner
