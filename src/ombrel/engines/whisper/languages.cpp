/*
 * Serves one fixed, read-only table of language codes, shared by reference among its callers.
 */
#include "ombrel/engines/whisper/languages.h"

namespace ombrel::whisper {

const std::vector<std::string_view>& language_codes() {
    // Built on the first call, which C++ makes thread-safe; the views point at string literals, so
    // they never dangle. Order matters: "en" sits at 0 and "yue" at 99, and inserting a code
    // shifts those after it.
    static const std::vector<std::string_view> codes = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv",  "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur",  "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et",  "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn",  "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk",  "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
    };
    return codes;
}

}  // namespace ombrel::whisper
