#pragma once
// Whisper's token vocabulary: the id-ordered token strings of vocabulary.json/.txt, the special
// token ids found by name (never hard-coded), byte-level BPE decoding to text, and BPE encoding
// with the merges of tokenizer.json (for the non-speech suppression list).
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ombrel::whisper {

struct SpecialTokens {
    int eot = -1;
    int sot = -1;
    int translate = -1;
    int transcribe = -1;
    int sot_lm = -1;
    int sot_prev = -1;
    int no_speech = -1;
    int no_timestamps = -1;
    int timestamp_begin = -1;
    int timestamp_end = -1;
    int first_language = -1;
    int language_count = 0;
};

class Tokenizer {
  public:
    // Reads vocabulary.json (preferred) or vocabulary.txt, and tokenizer.json when present.
    // Throws ModelError.
    static Tokenizer load(const std::string& model_dir);
    // From token strings (and optional BPE merges "a b").
    static Tokenizer from_tokens(std::vector<std::string> tokens, const std::vector<std::string>& merges = {});

    int size() const { return static_cast<int>(tokens_.size()); }
    const std::string& token(int id) const { return tokens_.at(static_cast<std::size_t>(id)); }
    std::optional<int> id_of(const std::string& token) const;
    const SpecialTokens& special() const { return special_; }
    // Multilingual vocabularies hold the empty-string token (CTranslate2's own test).
    bool multilingual() const { return multilingual_; }
    // "<|en|>" -> "en" for the language token ids.
    std::optional<int> language_token(const std::string& code) const;
    std::string language_code(int token_id) const;

    // Text of the ids below eot, decoded as one byte string with lossy UTF-8.
    std::string decode(const std::vector<int>& ids) const;
    // Byte-level BPE of one pre-token (no regex splitting); empty when tokenizer.json was absent
    // and the text is not one vocabulary entry.
    std::vector<int> encode_pretoken(const std::string& text) const;
    // faster-whisper's non_speech_tokens list, sorted.
    std::vector<int> non_speech_tokens() const;

  private:
    void index();

    std::vector<std::string> tokens_;
    std::unordered_map<std::string, int> ids_;
    std::map<std::pair<std::string, std::string>, int> merge_ranks_;
    bool has_merges_ = false;
    SpecialTokens special_;
    bool multilingual_ = false;
};

// The GPT-2 byte <-> printable code point mapping of byte-level BPE.
char32_t byte_to_unicode(unsigned char b);
// Lossy UTF-8: every maximal invalid subpart becomes U+FFFD.
std::string utf8_lossy(const std::string& bytes);

}  // namespace ombrel::whisper
