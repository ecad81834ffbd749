#pragma once
// Small text helpers shared by the modules: Python-like strip and case folding, UTF-8 code points.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::text {

// Removes leading and trailing white space (ASCII blanks, tabs, line ends, and the Unicode
// spaces that Python's str.strip removes).
std::string strip(std::string_view s);
// Removes trailing white space only (Python's str.rstrip()).
std::string rstrip(std::string_view s);
std::string lower_ascii(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);

// UTF-8 decoding to code points; invalid bytes decode as U+FFFD one byte at a time.
std::vector<char32_t> to_code_points(std::string_view s);
std::string from_code_points(const std::vector<char32_t>& cps);
std::string encode_utf8(char32_t cp);
// Number of code points in a UTF-8 text.
std::size_t code_point_count(std::string_view s);
// True when `s` is well-formed UTF-8: no stray or truncated sequences, overlong forms,
// surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Two hexadecimal digits per byte, lower case unless `upper_case` (percent-encoding wants upper).
std::string hex(std::span<const unsigned char> bytes, bool upper_case = false);

// Python's str.split() with no separator: runs of white space separate, none at the ends.
std::vector<std::string> split_whitespace(std::string_view s);

}  // namespace ombrel::text
