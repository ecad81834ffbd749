#pragma once
// The GLiNER word splitter: the regex \w+(?:[-_]\w+)*|\S with Python's Unicode classes (the
// tables in unicode_tables.inc are generated from Python itself), so that words and their
// offsets are exactly those the model was trained and evaluated with.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::gliner {

struct Word {
    std::string text;       // UTF-8
    std::size_t start = 0;  // code-point offset into the text
    std::size_t end = 0;    // exclusive
};

bool is_word_char(char32_t c);
bool is_space_char(char32_t c);

std::vector<Word> split_words(const std::u32string& text);
std::vector<Word> split_words(std::string_view utf8_text);

}  // namespace ombrel::gliner
