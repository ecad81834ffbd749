/*
 * Holds a fixed table of languages and answers lookups by code from it. The table is one static
 * vector whose order is the menu order; a hash index built from it on first use maps each code to
 * its record. The name, flag, label and validity functions all go through find, and differ only in
 * what they return when it yields nullptr. Listing functions walk the vector instead, because the
 * index has no useful order. Nothing changes after the first use, so pointers and views into the
 * table stay good for the life of the program.
 */
#include "ombrel/settings/languages.h"

#include <algorithm>
#include <unordered_map>

namespace ombrel::languages {

namespace {

// Code, native name, English name, flag; the comment names the flag's country.
const std::vector<Language>& catalogue() {
    // The order of the rows is what the menus show, so a new language belongs at its place in that
    // order and not simply at the end. A flag is spelled with the two letters of a country code,
    // each written as U+1F1E6 plus its distance from A: for GB, G is 6 further (U+1F1EC) and B is
    // 1 further (U+1F1E7). The country is a choice made per language and need not resemble the
    // code: "pt" has the flag of BR and "ar" that of SA.
    static const std::vector<Language> languages = {
        {"en", "English", "English", "\U0001F1EC\U0001F1E7"},                // GB
        {"vi", "Tiếng Việt", "Vietnamese", "\U0001F1FB\U0001F1F3"},          // VN
        {"zh", "中文", "Chinese", "\U0001F1E8\U0001F1F3"},                   // CN
        {"ja", "日本語", "Japanese", "\U0001F1EF\U0001F1F5"},                // JP
        {"ko", "한국어", "Korean", "\U0001F1F0\U0001F1F7"},                  // KR
        {"es", "Español", "Spanish", "\U0001F1EA\U0001F1F8"},                // ES
        {"pt", "Português", "Portuguese", "\U0001F1E7\U0001F1F7"},           // BR
        {"fr", "Français", "French", "\U0001F1EB\U0001F1F7"},                // FR
        {"de", "Deutsch", "German", "\U0001F1E9\U0001F1EA"},                 // DE
        {"ru", "Русский", "Russian", "\U0001F1F7\U0001F1FA"},                // RU
        {"tr", "Türkçe", "Turkish", "\U0001F1F9\U0001F1F7"},                 // TR
        {"it", "Italiano", "Italian", "\U0001F1EE\U0001F1F9"},               // IT
        {"ar", "العربية", "Arabic", "\U0001F1F8\U0001F1E6"},                 // SA
        {"hi", "हिन्दी", "Hindi", "\U0001F1EE\U0001F1F3"},                    // IN
        {"th", "ไทย", "Thai", "\U0001F1F9\U0001F1ED"},                       // TH
        {"id", "Bahasa Indonesia", "Indonesian", "\U0001F1EE\U0001F1E9"},    // ID
        {"tl", "Filipino", "Filipino/Tagalog", "\U0001F1F5\U0001F1ED"},      // PH
        {"pl", "Polski", "Polish", "\U0001F1F5\U0001F1F1"},                  // PL
        {"nl", "Nederlands", "Dutch", "\U0001F1F3\U0001F1F1"},               // NL
        {"uk", "Українська", "Ukrainian", "\U0001F1FA\U0001F1E6"},           // UA
        {"ne", "नेपाली", "Nepali", "\U0001F1F3\U0001F1F5"},                   // NP
        {"ur", "اردو", "Urdu", "\U0001F1F5\U0001F1F0"},                      // PK
        {"af", "Afrikaans", "Afrikaans", "\U0001F1FF\U0001F1E6"},            // ZA
        {"sq", "Shqip", "Albanian", "\U0001F1E6\U0001F1F1"},                 // AL
        {"am", "አማርኛ", "Amharic", "\U0001F1EA\U0001F1F9"},                   // ET
        {"as", "অসমীয়া", "Assamese", "\U0001F1EE\U0001F1F3"},                // IN
        {"az", "Azərbaycan", "Azerbaijani", "\U0001F1E6\U0001F1FF"},         // AZ
        {"ba", "Башҡорт", "Bashkir", "\U0001F1F7\U0001F1FA"},                // RU
        {"eu", "Euskara", "Basque", "\U0001F1EA\U0001F1F8"},                 // ES
        {"be", "Беларуская", "Belarusian", "\U0001F1E7\U0001F1FE"},          // BY
        {"bn", "বাংলা", "Bengali", "\U0001F1E7\U0001F1E9"},                  // BD
        {"bs", "Bosanski", "Bosnian", "\U0001F1E7\U0001F1E6"},               // BA
        {"br", "Brezhoneg", "Breton", "\U0001F1EB\U0001F1F7"},               // FR
        {"bg", "Български", "Bulgarian", "\U0001F1E7\U0001F1EC"},            // BG
        {"my", "မြန်မာ", "Burmese", "\U0001F1F2\U0001F1F2"},                  // MM
        {"yue", "粵語", "Cantonese", "\U0001F1ED\U0001F1F0"},                // HK
        {"ca", "Català", "Catalan", "\U0001F1EA\U0001F1F8"},                 // ES
        {"hr", "Hrvatski", "Croatian", "\U0001F1ED\U0001F1F7"},              // HR
        {"cs", "Čeština", "Czech", "\U0001F1E8\U0001F1FF"},                  // CZ
        {"da", "Dansk", "Danish", "\U0001F1E9\U0001F1F0"},                   // DK
        {"et", "Eesti", "Estonian", "\U0001F1EA\U0001F1EA"},                 // EE
        {"fo", "Føroyskt", "Faroese", "\U0001F1EB\U0001F1F4"},               // FO
        {"fi", "Suomi", "Finnish", "\U0001F1EB\U0001F1EE"},                  // FI
        {"gl", "Galego", "Galician", "\U0001F1EA\U0001F1F8"},                // ES
        {"ka", "ქართული", "Georgian", "\U0001F1EC\U0001F1EA"},               // GE
        {"el", "Ελληνικά", "Greek", "\U0001F1EC\U0001F1F7"},                 // GR
        {"gu", "ગુજરાતી", "Gujarati", "\U0001F1EE\U0001F1F3"},                // IN
        {"ht", "Kreyòl ayisyen", "Haitian Creole", "\U0001F1ED\U0001F1F9"},  // HT
        {"ha", "Hausa", "Hausa", "\U0001F1F3\U0001F1EC"},                    // NG
        {"haw", "ʻŌlelo Hawaiʻi", "Hawaiian", "\U0001F1FA\U0001F1F8"},       // US
        {"he", "עברית", "Hebrew", "\U0001F1EE\U0001F1F1"},                   // IL
        {"hu", "Magyar", "Hungarian", "\U0001F1ED\U0001F1FA"},               // HU
        {"is", "Íslenska", "Icelandic", "\U0001F1EE\U0001F1F8"},             // IS
        {"jw", "Basa Jawa", "Javanese", "\U0001F1EE\U0001F1E9"},             // ID
        {"kn", "ಕನ್ನಡ", "Kannada", "\U0001F1EE\U0001F1F3"},                   // IN
        {"kk", "Қазақ", "Kazakh", "\U0001F1F0\U0001F1FF"},                   // KZ
        {"km", "ខ្មែរ", "Khmer", "\U0001F1F0\U0001F1ED"},                     // KH
        {"lo", "ລາວ", "Lao", "\U0001F1F1\U0001F1E6"},                        // LA
        {"la", "Latina", "Latin", "\U0001F310"},                             // globe
        {"lv", "Latviešu", "Latvian", "\U0001F1F1\U0001F1FB"},               // LV
        {"ln", "Lingála", "Lingala", "\U0001F1E8\U0001F1E9"},                // CD
        {"lt", "Lietuvių", "Lithuanian", "\U0001F1F1\U0001F1F9"},            // LT
        {"lb", "Lëtzebuergesch", "Luxembourgish", "\U0001F1F1\U0001F1FA"},   // LU
        {"mk", "Македонски", "Macedonian", "\U0001F1F2\U0001F1F0"},          // MK
        {"mg", "Malagasy", "Malagasy", "\U0001F1F2\U0001F1EC"},              // MG
        {"ms", "Bahasa Melayu", "Malay", "\U0001F1F2\U0001F1FE"},            // MY
        {"ml", "മലയാളം", "Malayalam", "\U0001F1EE\U0001F1F3"},               // IN
        {"mt", "Malti", "Maltese", "\U0001F1F2\U0001F1F9"},                  // MT
        {"mi", "Māori", "Māori", "\U0001F1F3\U0001F1FF"},                    // NZ
        {"mr", "मराठी", "Marathi", "\U0001F1EE\U0001F1F3"},                  // IN
        {"mn", "Монгол", "Mongolian", "\U0001F1F2\U0001F1F3"},               // MN
        {"no", "Norsk", "Norwegian", "\U0001F1F3\U0001F1F4"},                // NO
        {"nn", "Nynorsk", "Nynorsk", "\U0001F1F3\U0001F1F4"},                // NO
        {"oc", "Occitan", "Occitan", "\U0001F1EB\U0001F1F7"},                // FR
        {"ps", "پښتو", "Pashto", "\U0001F1E6\U0001F1EB"},                    // AF
        {"fa", "فارسی", "Persian", "\U0001F1EE\U0001F1F7"},                  // IR
        {"pa", "ਪੰਜਾਬੀ", "Punjabi", "\U0001F1EE\U0001F1F3"},                  // IN
        {"ro", "Română", "Romanian", "\U0001F1F7\U0001F1F4"},                // RO
        {"sa", "संस्कृतम्", "Sanskrit", "\U0001F1EE\U0001F1F3"},                 // IN
        {"sr", "Српски", "Serbian", "\U0001F1F7\U0001F1F8"},                 // RS
        {"sn", "Shona", "Shona", "\U0001F1FF\U0001F1FC"},                    // ZW
        {"sd", "سنڌي", "Sindhi", "\U0001F1F5\U0001F1F0"},                    // PK
        {"si", "සිංහල", "Sinhala", "\U0001F1F1\U0001F1F0"},                   // LK
        {"sk", "Slovenčina", "Slovak", "\U0001F1F8\U0001F1F0"},              // SK
        {"sl", "Slovenščina", "Slovenian", "\U0001F1F8\U0001F1EE"},          // SI
        {"so", "Soomaali", "Somali", "\U0001F1F8\U0001F1F4"},                // SO
        {"su", "Basa Sunda", "Sundanese", "\U0001F1EE\U0001F1E9"},           // ID
        {"sw", "Kiswahili", "Swahili", "\U0001F1F0\U0001F1EA"},              // KE
        {"sv", "Svenska", "Swedish", "\U0001F1F8\U0001F1EA"},                // SE
        {"tg", "Тоҷикӣ", "Tajik", "\U0001F1F9\U0001F1EF"},                   // TJ
        {"ta", "தமிழ்", "Tamil", "\U0001F1EE\U0001F1F3"},                     // IN
        {"tt", "Татар", "Tatar", "\U0001F1F7\U0001F1FA"},                    // RU
        {"te", "తెలుగు", "Telugu", "\U0001F1EE\U0001F1F3"},                   // IN
        {"bo", "བོད་སྐད་", "Tibetan", "\U0001F310"},                           // globe
        {"tk", "Türkmen", "Turkmen", "\U0001F1F9\U0001F1F2"},                // TM
        {"uz", "Oʻzbek", "Uzbek", "\U0001F1FA\U0001F1FF"},                   // UZ
        {"cy", "Cymraeg", "Welsh", "\U0001F1EC\U0001F1E7"},                  // GB
        {"yi", "ייִדיש", "Yiddish", "\U0001F310"},                            // globe
        {"yo", "Yorùbá", "Yoruba", "\U0001F1F3\U0001F1EC"},                  // NG
    };
    return languages;
}

// The index behind find. Its keys are views of the string literals in the table and its values
// point at the table's own elements, so no text is copied and the two cannot disagree.
const std::unordered_map<std::string_view, const Language*>& by_code() {
    // Built once by the lambda, on the first call; C++ makes other threads wait until a local
    // static is initialised, so no lock is needed here or in the lookups that follow.
    static const auto map = [] {
        std::unordered_map<std::string_view, const Language*> m;
        for (const Language& lang : catalogue()) {
            // The address has to be that of the vector's element, hence the loop by reference: a
            // copy would leave a dangling pointer after each turn. The vector must not grow or be
            // reordered later, as that would invalidate these pointers. emplace keeps the first
            // record if a code is ever entered twice.
            m.emplace(lang.code, &lang);
        }
        return m;
    }();
    return map;
}

constexpr std::string_view kGlobe = "\U0001F310";

}  // namespace

// Hands out the table itself, not a copy, so its elements are the same objects that find points
// to.
const std::vector<Language>& ALL_LANGUAGES() {
    return catalogue();
}

const std::vector<std::string_view>& POPULAR_LANGUAGES() {
    // These codes repeat the first 22 rows of the catalogue in the same order. Nothing in the code
    // ties the two together, so a change to one has to be made in the other as well, or the
    // popular list and the head of the full list will differ.
    static const std::vector<std::string_view> codes = {"en", "vi", "zh", "ja", "ko", "es", "pt", "fr",
                                                        "de", "ru", "tr", "it", "ar", "hi", "th", "id",
                                                        "tl", "pl", "nl", "uk", "ne", "ur"};
    return codes;
}

// The match is by exact bytes: "en" is found, while "EN", "en-GB" and an empty code give nullptr.
// Callers may keep the pointer, since the record it names is never destroyed while the program
// runs normally.
const Language* find(std::string_view code) {
    auto it = by_code().find(code);
    return it == by_code().end() ? nullptr : it->second;
}

// An unknown code is returned unchanged, so special values such as "auto" pass through and a label
// built from the result shows the code. The result is an owned string, and so does not depend on
// how long the caller's `code` lives.
std::string native_name(std::string_view code) {
    const Language* lang = find(code);
    return std::string(lang != nullptr ? lang->native_name : code);
}

std::string english_name(std::string_view code) {
    const Language* lang = find(code);
    return std::string(lang != nullptr ? lang->english_name : code);
}

// Unlike the name functions, this one does not echo an unknown code: "auto" gives the globe, which
// can be shown wherever a flag is expected.
std::string flag_emoji(std::string_view code) {
    const Language* lang = find(code);
    return std::string(lang != nullptr ? lang->flag : kGlobe);
}

std::string display_label(std::string_view code, bool include_flag) {
    const Language* lang = find(code);
    // Checked before `include_flag`, so an unknown code comes back bare, without the globe that
    // flag_emoji would give: "auto" yields "auto" either way.
    if (lang == nullptr) {
        return std::string(code);
    }
    if (include_flag) {
        // For "fr" this gives the flag, one space and "Français". The views are turned into
        // strings first because string_view has no concatenation with `+` here.
        return std::string(lang->flag) + " " + std::string(lang->native_name);
    }
    return std::string(lang->native_name);
}

// Does no sorting of its own: the rows keep the catalogue's order, which is already the menu's.
// Codes to exclude that match no row have no effect, and repeated ones do no harm.
std::vector<Language> sorted_all(const std::vector<std::string>& exclude_codes) {
    std::vector<Language> out;
    // The full size is the upper bound, reached when nothing is excluded, so the loop never
    // reallocates.
    out.reserve(catalogue().size());
    for (const Language& lang : catalogue()) {
        // A linear search for each row, which suits a short exclusion list; the comparison is
        // exact, so "EN" does not exclude English.
        bool excluded = std::find(exclude_codes.begin(), exclude_codes.end(), lang.code) != exclude_codes.end();
        if (!excluded) {
            out.push_back(lang);
        }
    }
    return out;
}

// Tells only whether the catalogue has the code. "auto" and "off" are therefore not valid here,
// and a setting that allows them has to test for them separately.
bool is_valid_code(std::string_view code) {
    return find(code) != nullptr;
}

}  // namespace ombrel::languages
