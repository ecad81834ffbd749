/*
 * Filters and trims the entries in one pass and puts the separator before each kept word but the
 * first, so skipped entries leave no stray comma: ["a", 5, " ", "b"] gives "a, b.".
 */
#include "ombrel/dictation/custom_words.h"

#include "ombrel/base/text.h"

namespace ombrel::custom_words {

std::string build_prompt(const Json& custom_words) {
    if (!custom_words.is_array()) {
        return "";
    }
    std::string prompt;
    for (const auto& entry : custom_words) {
        if (!entry.is_string()) {
            continue;
        }
        std::string word = text::strip(entry.get<std::string>());
        if (word.empty()) {
            continue;
        }
        if (!prompt.empty()) {
            prompt += ", ";
        }
        prompt += word;
    }
    return prompt.empty() ? prompt : prompt + ".";
}

}  // namespace ombrel::custom_words
