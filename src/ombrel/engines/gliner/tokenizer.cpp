#include "ombrel/engines/gliner/tokenizer.h"

#include <fmt/format.h>
#include <sentencepiece_processor.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "ombrel/engines/gliner/safetensors.h"

namespace ombrel::gliner {

namespace {

// ---- The normaliser's character map -----------------------------------------------------------
// SentencePiece trusts the double-array trie inside the model's precompiled character map: one
// changed byte sends its lookups outside the array. So the map is walked here first, reading
// every unit the library's prefix search could read, from every node it could reach.

// A protobuf reader for the two levels needed; no recursion, every length checked.
class ProtoReader {
  public:
    explicit ProtoReader(std::string_view data) : d_(data) {}

    // The next field: its number, and its bytes for a length-delimited one. False at the end;
    // throws on damage.
    bool next(std::uint32_t& field, std::optional<std::string_view>& bytes) {
        bytes.reset();
        if (pos_ == d_.size()) {
            return false;
        }
        std::uint64_t key = varint();
        field = static_cast<std::uint32_t>(key >> 3);
        switch (key & 7) {
            case 0:
                varint();
                break;
            case 1:
                skip(8);
                break;
            case 2: {
                std::uint64_t n = varint();
                if (n > d_.size() - pos_) {
                    throw ModelError("a field runs past the end");
                }
                bytes = d_.substr(pos_, static_cast<std::size_t>(n));
                pos_ += static_cast<std::size_t>(n);
                break;
            }
            case 5:
                skip(4);
                break;
            default:
                throw ModelError("an unknown field encoding");
        }
        return true;
    }

  private:
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ == d_.size()) {
                throw ModelError("a number runs past the end");
            }
            auto c = static_cast<unsigned char>(d_[pos_++]);
            v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
            if (c < 0x80) {
                return v;
            }
        }
        throw ModelError("a number is too long");
    }
    void skip(std::size_t n) {
        if (n > d_.size() - pos_) {
            throw ModelError("a field runs past the end");
        }
        pos_ += n;
    }

    std::string_view d_;
    std::size_t pos_ = 0;
};

// The bit fields of a darts-clone unit, as the library reads them.
bool unit_has_leaf(std::uint32_t u) {
    return ((u >> 8) & 1) == 1;
}
std::uint32_t unit_value(std::uint32_t u) {
    return u & ((1U << 31) - 1);
}
std::uint32_t unit_label(std::uint32_t u) {
    return u & ((1U << 31) | 0xFF);
}
std::uint32_t unit_offset(std::uint32_t u) {
    return (u >> 10) << ((u & (1U << 9)) >> 6);
}

// Throws when a prefix search over the map could read outside the trie or outside the
// NUL-terminated replacement texts.
void check_charsmap(std::string_view blob) {
    if (blob.empty()) {
        return;  // no map: the library normalises nothing through it
    }
    std::uint32_t trie_bytes = 0;
    if (blob.size() <= sizeof trie_bytes) {
        throw ModelError("the character map is truncated");
    }
    std::memcpy(&trie_bytes, blob.data(), sizeof trie_bytes);
    if (trie_bytes >= blob.size() - sizeof trie_bytes) {
        throw ModelError("the character map's trie runs past its end");
    }
    const std::size_t n = trie_bytes / sizeof(std::uint32_t);
    std::vector<std::uint32_t> units(n);
    if (n > 0) {
        std::memcpy(units.data(), blob.data() + sizeof trie_bytes, n * sizeof(std::uint32_t));
    }
    const std::string_view texts = blob.substr(sizeof trie_bytes + trie_bytes);
    const std::size_t last_nul = texts.rfind('\0');
    if (n == 0) {
        throw ModelError("the character map's trie is empty");
    }
    std::vector<bool> seen(n, false);
    std::vector<std::uint32_t> bases{unit_offset(units[0])};
    while (!bases.empty()) {
        const std::uint32_t base = bases.back();
        bases.pop_back();
        for (std::uint32_t c = 0; c < 256; ++c) {
            const std::uint32_t at = base ^ c;
            if (at >= n) {
                throw ModelError("the character map's trie points outside itself");
            }
            const std::uint32_t unit = units[at];
            if (unit_label(unit) != c) {
                continue;
            }
            const std::uint32_t child = at ^ unit_offset(unit);
            if (unit_has_leaf(unit)) {
                if (child >= n) {
                    throw ModelError("the character map's trie points outside itself");
                }
                const std::uint32_t text = unit_value(units[child]);
                if (last_nul == std::string_view::npos || text > last_nul) {
                    throw ModelError("the character map points outside its replacement texts");
                }
            }
            if (child < n && !seen[child]) {
                seen[child] = true;
                bases.push_back(child);
            } else if (child >= n) {
                // Reading on from this node would touch units[child ^ c] for some c: out of range.
                throw ModelError("the character map's trie points outside itself");
            }
        }
    }
}

// The normaliser (field 3) and denormaliser (field 5) specs of a ModelProto, and in each its
// precompiled_charsmap (field 2).
void check_model_maps(std::string_view model) {
    ProtoReader top(model);
    std::uint32_t field = 0;
    std::optional<std::string_view> bytes;
    while (top.next(field, bytes)) {
        if ((field != 3 && field != 5) || !bytes) {
            continue;
        }
        ProtoReader spec(*bytes);
        std::uint32_t inner = 0;
        std::optional<std::string_view> inner_bytes;
        while (spec.next(inner, inner_bytes)) {
            if (inner == 2 && inner_bytes) {
                check_charsmap(*inner_bytes);
            }
        }
    }
}

}  // namespace

Tokenizer::Tokenizer() : sp_(std::make_unique<sentencepiece::SentencePieceProcessor>()) {}
Tokenizer::~Tokenizer() = default;

std::shared_ptr<const Tokenizer> Tokenizer::load(const std::filesystem::path& spm_model) {
    std::shared_ptr<Tokenizer> tok(new Tokenizer());
    auto status = tok->sp_->Load(spm_model.string());
    if (!status.ok()) {
        throw ModelError(fmt::format("cannot load tokenizer {}: {}", spm_model.string(), status.ToString()));
    }
    try {
        check_model_maps(tok->sp_->serialized_model_proto());
    } catch (const ModelError& e) {
        throw ModelError(fmt::format("cannot load tokenizer {}: {}", spm_model.string(), e.what()));
    }
    // A few encodings through every part the redaction uses: a model that cannot encode them
    // is refused here rather than at the first dictation.
    for (std::string_view probe : {"Hello world", "caf\xc3\xa9 \xef\xbc\xa1\xe2\x80\x8b 42", "\xe2\x96\x81"}) {
        std::vector<int> ids;
        auto encoded = tok->sp_->Encode(probe, &ids);
        if (!encoded.ok()) {
            throw ModelError(fmt::format("cannot load tokenizer {}: {}", spm_model.string(), encoded.ToString()));
        }
        for (int id : ids) {
            if (id < 0 || id >= tok->sp_->GetPieceSize()) {
                throw ModelError(
                    fmt::format("cannot load tokenizer {}: it encodes to ids it does not have", spm_model.string()));
            }
        }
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
