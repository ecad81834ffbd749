/*
 * Cuts text into words and single symbols, each with its half-open range of code-point offsets.
 * One left-to-right scan skips spaces, extends a run of word characters over inner hyphens, and
 * turns any other character into a piece of its own. Character classes come from binary searches
 * in range tables, so the tables' order matters to each step.
 */
#include "ombrel/engines/gliner/words.h"

#include <algorithm>

#include "ombrel/base/text.h"

namespace ombrel::gliner {

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "ombrel/engines/gliner/unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t c) {
    // Finds the first range starting after c, so only the one before it can hold c; the ranges
    // must be sorted and disjoint. With {48,57} and {65,90}, 60 lands on the second, and 57 < 60
    // rejects it.
    auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                               [](char32_t v, const CodePointRange& r) { return v < r.first; });
    return it != std::begin(ranges) && c <= std::prev(it)->last;
}

std::string utf8_of(const std::u32string& text, std::size_t a, std::size_t b) {
    std::string out;
    for (std::size_t i = a; i < b; ++i) {
        out += text::encode_utf8(text[i]);
    }
    return out;
}

}  // namespace

bool is_word_char(char32_t c) {
    return in_ranges(WORD_RANGES, c);
}
bool is_space_char(char32_t c) {
    return in_ranges(SPACE_RANGES, c);
}

std::vector<Word> split_words(const std::u32string& text) {
    std::vector<Word> words;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (is_space_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        if (is_word_char(text[i])) {
            while (j < n && is_word_char(text[j])) {
                ++j;
            }
            // (?:[-_]\w+)*: '_' is itself a word character, so only '-' can join here.
            while (j + 1 < n && (text[j] == U'-' || text[j] == U'_') && is_word_char(text[j + 1])) {
                // Takes the joiner and the character after it, already checked: "a-b" gives one
                // word [0,3), while "a-" gives "a" and "-".
                j += 2;
                while (j < n && is_word_char(text[j])) {
                    ++j;
                }
            }
        }
        words.push_back(Word{utf8_of(text, i, j), i, j});
        i = j;
    }
    return words;
}

std::vector<Word> split_words(std::string_view utf8_text) {
    auto cps = text::to_code_points(utf8_text);
    return split_words(std::u32string(cps.begin(), cps.end()));
}

}  // namespace ombrel::gliner
