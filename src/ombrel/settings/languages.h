#pragma once
// The language catalogue: the 99 languages of the speech recogniser with the names and flags
// that the menus show, in menu order (the 22 popular ones first, then the rest by English name).
// Codes are compared exactly: "auto", "off" and codes in capitals are not in the catalogue.
// Immutable, so thread-safe.
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::languages {

struct Language {
    std::string_view code;
    std::string_view native_name;   // the menu label, in the language's own script
    std::string_view english_name;  // also searched by the pin dialog
    std::string_view flag;          // a regional-indicator pair, or U+1F310 (globe)
};

// All 99 records in stored (menu) order.
const std::vector<Language>& ALL_LANGUAGES();
// The 22 popular codes, English first and Vietnamese second.
const std::vector<std::string_view>& POPULAR_LANGUAGES();

// The record of a code; nullptr when it is not in the catalogue.
const Language* find(std::string_view code);

// Each falls back to the code itself (flag_emoji to the globe) for an unknown code.
std::string native_name(std::string_view code);
std::string english_name(std::string_view code);
std::string flag_emoji(std::string_view code);
// The native name, or the flag, a space and the native name.
std::string display_label(std::string_view code, bool include_flag = false);

// The catalogue in stored order without the given codes.
std::vector<Language> sorted_all(const std::vector<std::string>& exclude_codes = {});

bool is_valid_code(std::string_view code);

}  // namespace ombrel::languages
