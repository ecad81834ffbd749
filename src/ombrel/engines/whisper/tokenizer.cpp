/*
 * Turns a model folder's vocabulary into lookup tables and converts between token ids and text.
 * Loading gathers the token strings and any merges, then indexes them once; the lookups, decoding
 * and encoding read those tables and do not change them. Token strings spell raw bytes in a
 * printable alphabet, so decoding maps them back to bytes and repairs the UTF-8 last, while
 * encoding starts from single bytes and merges upwards. The non-speech list is built by encoding
 * symbols, so its content depends on whether merges were found.
 */
#include "ombrel/engines/whisper/tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>
#include "ombrel/base/json.h"

#include "ombrel/base/utf8.h"
#include "ombrel/engines/whisper/model_bin.h"

namespace ombrel::whisper {

namespace {

// Printable bytes stand for themselves and the other 68 take the code points 256 to 323 in byte
// order, so no two bytes share one. Space (32) has 32 unprintable bytes before it and becomes 256
// + 32 = 288, or U+0120.
const std::array<char32_t, 256>& byte_table() {
    static const std::array<char32_t, 256> table = [] {
        std::array<char32_t, 256> t{};
        int n = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            // n advances only for unprintable bytes, so the loop must run in ascending byte order
            // to give the alphabet used by the vocabulary.
            t[b] = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
        }
        return t;
    }();
    return table;
}

// Inverse of byte_table(), built on first use. The forward mapping is one to one, so no entry
// overwrites another and the map holds 256 keys.
const std::unordered_map<char32_t, unsigned char>& unicode_to_byte() {
    static const std::unordered_map<char32_t, unsigned char> map = [] {
        std::unordered_map<char32_t, unsigned char> m;
        for (int b = 0; b < 256; ++b) {
            m[byte_table()[b]] = static_cast<unsigned char>(b);
        }
        return m;
    }();
    return map;
}

// Strict UTF-8 decoding of one code point at s[i]; returns the length, or 0 when invalid, and
// in `valid_prefix` the length of the longest valid start of a sequence.
std::size_t decode_one(const std::string& s, std::size_t i, char32_t& cp, std::size_t& valid_prefix) {
    const auto c0 = static_cast<unsigned char>(s[i]);
    valid_prefix = 0;
    if (c0 < 0x80) {
        cp = c0;
        return 1;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        len = 2;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        len = 3;
        cp = c0 & 0x0F;
        // The first continuation byte has a narrower range after some lead bytes: E0 and F0 would
        // otherwise allow overlong forms, ED the surrogates, and F4 values above U+10FFFF. Later
        // continuation bytes use the full 80 to BF.
        lo = c0 == 0xE0 ? 0xA0 : 0x80;
        hi = c0 == 0xED ? 0x9F : 0xBF;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        len = 4;
        cp = c0 & 0x07;
        lo = c0 == 0xF0 ? 0x90 : 0x80;
        hi = c0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // From here a failure reports how many bytes were still good. E2 82 41 stops at 41 with a
    // prefix of 2, so the callers emit one replacement for E2 82 and resume at 41.
    valid_prefix = 1;
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            return 0;
        }
        const auto c = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) {
            return 0;
        }
        cp = (cp << 6) | (c & 0x3F);
        valid_prefix = k + 1;
    }
    return len;
}

std::vector<char32_t> code_points(const std::string& s) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t prefix = 0;
        const std::size_t n = decode_one(s, i, cp, prefix);
        if (n == 0) {
            out.push_back(0xFFFD);
            // A byte that cannot start a sequence reports a prefix of 0; stepping by at least 1
            // keeps the loop from standing still.
            i += std::max<std::size_t>(prefix, 1);
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

// Binary mode keeps '\r' bytes as they are on disk, which the line-ending test in load() depends
// on.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

char32_t byte_to_unicode(unsigned char b) {
    return byte_table()[b];
}

// Copies valid sequences unchanged and writes the three bytes of U+FFFD for each invalid piece,
// with the same stepping as code_points().
std::string utf8_lossy(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        std::size_t prefix = 0;
        const std::size_t n = decode_one(bytes, i, cp, prefix);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += std::max<std::size_t>(prefix, 1);
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

// A token's position in the list is its id, so callers must pass the tokens complete and in order.
// Throws ModelError through index() when a required special token is missing.
Tokenizer Tokenizer::from_tokens(std::vector<std::string> tokens, const std::vector<std::string>& merges) {
    Tokenizer t;
    t.tokens_ = std::move(tokens);
    int rank = 0;
    for (const auto& m : merges) {
        // The first space separates the two halves. Neither half can contain one in the byte
        // alphabet, where a space is written as U+0120. Entries without a space are skipped and
        // use up no rank.
        const auto space = m.find(' ');
        if (space == std::string::npos) {
            continue;
        }
        // Rank is the order in the list, and a lower rank merges first. A repeated pair keeps its
        // first, lower rank because emplace does not overwrite.
        t.merge_ranks_.emplace(std::make_pair(m.substr(0, space), m.substr(space + 1)), rank++);
    }
    t.has_merges_ = !merges.empty();
    // Must come after tokens_ is filled, since the ids and special tokens are derived from it.
    t.index();
    return t;
}

// The vocabulary is required, while tokenizer.json is optional and only adds merges. JSON errors
// are rethrown as ModelError with the file's path, so callers have one exception type to handle.
Tokenizer Tokenizer::load(const std::string& model_dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> tokens;
    const std::string json_path = model_dir + "/vocabulary.json";
    const std::string txt_path = model_dir + "/vocabulary.txt";
    if (fs::exists(json_path)) {
        try {
            const auto j = parse_json_limited<nlohmann::json>(read_text(json_path), MAX_FILE_DEPTH);
            if (!j.is_array()) {
                throw ModelError(fmt::format("{}: not a JSON array", json_path));
            }
            for (const auto& e : j) {
                // A non-string entry makes get() throw, which becomes a ModelError below. Skipping
                // it instead would shift the id of each later token.
                tokens.push_back(e.get<std::string>());
            }
        } catch (const nlohmann::json::exception& e) {
            throw ModelError(fmt::format("{}: {}", json_path, e.what()));
        } catch (const JsonDepthError& e) {
            throw ModelError(fmt::format("{}: {}", json_path, e.what()));
        }
    } else if (fs::exists(txt_path)) {
        const std::string text = read_text(txt_path);
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Blank lines are kept because the line number is the token id and an empty token marks a
        // multilingual vocabulary. A final newline adds no extra entry: "a\n\nb\n" gives "a", ""
        // and "b".
        while (start <= text.size()) {
            const auto nl = text.find('\n', start);
            if (nl == std::string::npos) {
                if (start < text.size()) {
                    lines.push_back(text.substr(start));
                }
                break;
            }
            lines.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        // A trailing '\r' is a line end only when every line has one.
        const bool crlf = !lines.empty() && std::all_of(lines.begin(), lines.end(), [](const std::string& l) {
            return !l.empty() && l.back() == '\r';
        });
        for (auto& l : lines) {
            if (crlf) {
                l.pop_back();
            }
            tokens.push_back(std::move(l));
        }
    } else {
        throw ModelError(fmt::format("{}: no vocabulary.json or vocabulary.txt", model_dir));
    }
    std::vector<std::string> merges;
    const std::string tok_path = model_dir + "/tokenizer.json";
    if (fs::exists(tok_path)) {
        try {
            const auto j = parse_json_limited<nlohmann::json>(read_text(tok_path), MAX_FILE_DEPTH);
            if (j.contains("model") && j["model"].contains("merges")) {
                // Merges come either as "a b" strings or as two-element arrays. Arrays are joined
                // with a space so that from_tokens() can split both the same way; other shapes are
                // ignored.
                for (const auto& m : j["model"]["merges"]) {
                    if (m.is_string()) {
                        merges.push_back(m.get<std::string>());
                    } else if (m.is_array() && m.size() == 2) {
                        merges.push_back(m[0].get<std::string>() + " " + m[1].get<std::string>());
                    }
                }
            }
        } catch (const nlohmann::json::exception& e) {
            throw ModelError(fmt::format("{}: {}", tok_path, e.what()));
        } catch (const JsonDepthError& e) {
            throw ModelError(fmt::format("{}: {}", tok_path, e.what()));
        }
    }
    return from_tokens(std::move(tokens), merges);
}

// Builds the string-to-id map first, because the special tokens are then looked up through it.
void Tokenizer::index() {
    ids_.clear();
    for (int i = 0; i < size(); ++i) {
        // When a string occurs twice the first id wins, as emplace leaves an existing entry alone.
        ids_.emplace(tokens_[static_cast<std::size_t>(i)], i);
        if (tokens_[static_cast<std::size_t>(i)].empty()) {
            multilingual_ = true;
        }
    }
    auto need = [&](const std::string& name) {
        const auto id = id_of(name);
        if (!id) {
            throw ModelError(fmt::format("vocabulary: missing token {}", name));
        }
        return *id;
    };
    special_.eot = need("<|endoftext|>");
    special_.sot = need("<|startoftranscript|>");
    special_.translate = need("<|translate|>");
    special_.transcribe = need("<|transcribe|>");
    special_.sot_lm = need("<|startoflm|>");
    special_.sot_prev = need("<|startofprev|>");
    // Vocabularies name this token in one of two ways; the error is raised only when both are
    // absent, and then names the second.
    if (auto ns = id_of("<|nospeech|>")) {
        special_.no_speech = *ns;
    } else {
        special_.no_speech = need("<|nocaptions|>");
    }
    special_.no_timestamps = need("<|notimestamps|>");
    // Timestamp tokens are taken to be everything after no_timestamps up to the last vocabulary
    // entry.
    special_.timestamp_begin = special_.no_timestamps + 1;
    special_.timestamp_end = size() - 1;
    special_.first_language = special_.sot + 1;
    // Assumes the ids run sot, the languages, four task and prompt tokens, then no_speech. With
    // sot at 10 and no_speech at 20 the count is 20 - 10 - 5 = 5: languages at 11 to 15 and the
    // four others at 16 to 19.
    special_.language_count = special_.no_speech - special_.sot - 5;
    // The first test also fails when no_timestamps is the last entry, which would leave no
    // timestamp tokens.
    if (special_.timestamp_begin > special_.timestamp_end || special_.language_count < 0) {
        throw ModelError("vocabulary: special tokens are out of order");
    }
}

std::optional<int> Tokenizer::id_of(const std::string& token) const {
    auto it = ids_.find(token);
    if (it == ids_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The range check matters because other special tokens have the same form: "translate" finds
// <|translate|>, but its id lies past the languages and gives nullopt.
std::optional<int> Tokenizer::language_token(const std::string& code) const {
    auto id = id_of("<|" + code + "|>");
    if (id && *id >= special_.first_language && *id < special_.first_language + special_.language_count) {
        return id;
    }
    return std::nullopt;
}

// Cuts two characters from each end, so "<|en|>" of length 6 yields the 2 characters at offset 2.
// A token without the opening mark comes back whole, and an id outside the vocabulary throws from
// token().
std::string Tokenizer::language_code(int token_id) const {
    const std::string& t = token(token_id);
    if (t.size() > 4 && t.rfind("<|", 0) == 0) {
        return t.substr(2, t.size() - 4);
    }
    return t;
}

std::string Tokenizer::decode(const std::vector<int>& ids) const {
    const auto& table = unicode_to_byte();
    // Bytes are collected across tokens before UTF-8 is checked, because one character may be
    // split between two tokens. Converting token by token would turn both halves into U+FFFD.
    std::string bytes;
    for (int id : ids) {
        // Skips special and timestamp tokens, which sit at eot or above. Since eot is itself a
        // valid id, the check also keeps the index below within bounds.
        if (id < 0 || id >= special_.eot) {
            continue;
        }
        const std::string& t = tokens_[static_cast<std::size_t>(id)];
        const auto cps = code_points(t);
        std::string token_bytes;
        bool mapped = true;
        for (char32_t cp : cps) {
            auto it = table.find(cp);
            if (it == table.end()) {
                mapped = false;
                break;
            }
            token_bytes += static_cast<char>(it->second);
        }
        // A token with even one code point outside the byte alphabet is used literally, and its
        // partly mapped bytes are dropped.
        bytes += mapped ? token_bytes : t;
    }
    return utf8_lossy(bytes);
}

// Returns an empty list when the text cannot be fully expressed in the vocabulary, so callers
// never get a partial encoding.
std::vector<int> Tokenizer::encode_pretoken(const std::string& text) const {
    std::vector<std::string> parts;
    // Starts from one symbol per byte, not per character, so a two-byte character begins as two
    // parts.
    for (unsigned char b : text) {
        std::string s;
        utf8::append(s, byte_to_unicode(b));
        parts.push_back(std::move(s));
    }
    // Without merges there is no way to split the text, so it must match one entry as a whole.
    if (!has_merges_) {
        std::string joined;
        for (const auto& p : parts) {
            joined += p;
        }
        if (auto id = id_of(joined)) {
            return {*id};
        }
        return {};
    }
    // Each round joins the lowest-ranked adjacent pair, the leftmost on a tie. With "a b" at rank
    // 0 and "b c" at rank 1, "abc" becomes "ab", "c" and stops there unless "ab c" is also a
    // merge.
    while (parts.size() > 1) {
        int best_rank = std::numeric_limits<int>::max();
        std::size_t best = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            auto it = merge_ranks_.find({parts[i], parts[i + 1]});
            if (it != merge_ranks_.end() && it->second < best_rank) {
                best_rank = it->second;
                best = i;
            }
        }
        if (best_rank == std::numeric_limits<int>::max()) {
            break;
        }
        parts[best] += parts[best + 1];
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    std::vector<int> ids;
    for (const auto& p : parts) {
        auto id = id_of(p);
        if (!id) {
            return {};
        }
        ids.push_back(*id);
    }
    return ids;
}

std::vector<int> Tokenizer::non_speech_tokens() const {
    static const char* const SYMBOLS[] = {"\"",
                                          "#",
                                          "(",
                                          ")",
                                          "*",
                                          "+",
                                          "/",
                                          ":",
                                          ";",
                                          "<",
                                          "=",
                                          ">",
                                          "@",
                                          "[",
                                          "\\",
                                          "]",
                                          "^",
                                          "_",
                                          "`",
                                          "{",
                                          "|",
                                          "}",
                                          "~",
                                          "\u300c",
                                          "\u300d",
                                          "\u300e",
                                          "\u300f",
                                          "<<",
                                          ">>",
                                          "<<<",
                                          ">>>",
                                          "--",
                                          "---",
                                          "-(",
                                          "-[",
                                          "('",
                                          "(\"",
                                          "((",
                                          "))",
                                          "(((",
                                          ")))",
                                          "[[",
                                          "]]",
                                          "{{",
                                          "}}",
                                          "\u266a\u266a",
                                          "\u266a\u266a\u266a"};
    static const char* const MISCELLANEOUS[] = {"\u2669", "\u266a", "\u266b", "\u266c", "\u266d", "\u266e", "\u266f"};
    std::set<int> result;
    // Hyphen and apostrophe are added only in their form with a leading space, so that they remain
    // available inside words.
    for (const char* s : {" -", " '"}) {
        const auto ids = encode_pretoken(s);
        if (!ids.empty()) {
            result.insert(ids[0]);
        }
    }
    auto consider = [&](const std::string& symbol, bool misc) {
        // A symbol after a space usually has a different token from the bare symbol, so both are
        // tried.
        for (const std::string& variant : {symbol, " " + symbol}) {
            const auto ids = encode_pretoken(variant);
            // A symbol that splits into several tokens is skipped, as its first token may also
            // begin ordinary text. The musical signs accept that and contribute their first token
            // anyway.
            if (ids.size() == 1 || (misc && !ids.empty())) {
                result.insert(ids[0]);
            }
        }
    };
    for (const char* s : SYMBOLS) {
        consider(s, false);
    }
    for (const char* s : MISCELLANEOUS) {
        consider(s, true);
    }
    // The set has already removed duplicates and sorted the ids in ascending order.
    return {result.begin(), result.end()};
}

}  // namespace ombrel::whisper
