/*
 * Checks the language catalogue against fixed expectations: its size and order, a sample of its
 * records, and the lookups and filtered list built on it. Expected flags come from two helpers, a
 * function that builds a country's flag from its two letters and a globe constant for languages
 * without one. Positions in the table are asserted along with its contents, so adding, removing or
 * moving a language also means changing sizes and indices here.
 */
#include "ombrel/settings/languages.h"

#include <gtest/gtest.h>

#include <set>

#include "ombrel/base/text.h"

namespace ombrel {
namespace {

// Regional indicator symbols run from A at 0x1F1E6, and two of them make a flag: for "GB", G is 6
// further on (0x1F1EC) and B is 1 (0x1F1E7). The argument must be two capital letters, since a
// lower-case one would land beyond the 26 symbols.
std::string flag_of(const char* country) {
    return text::encode_utf8(0x1F1E6 + static_cast<char32_t>(country[0] - 'A')) +
           text::encode_utf8(0x1F1E6 + static_cast<char32_t>(country[1] - 'A'));
}

const std::string GLOBE = "\U0001F310";

TEST(Languages, CatalogueHas99UniqueCodesPopularBlockFirst) {
    const auto& all = languages::ALL_LANGUAGES();
    ASSERT_EQ(all.size(), 99u);
    const auto& popular = languages::POPULAR_LANGUAGES();
    ASSERT_EQ(popular.size(), 22u);
    for (std::size_t i = 0; i < popular.size(); ++i) {
        EXPECT_EQ(all[i].code, popular[i]);
    }
    EXPECT_EQ(popular[0], "en");
    EXPECT_EQ(popular[1], "vi");
    std::set<std::string_view> codes;
    for (const auto& lang : all) {
        EXPECT_TRUE(codes.insert(lang.code).second) << lang.code;
        EXPECT_FALSE(lang.native_name.empty());
        EXPECT_EQ(text::code_point_count(lang.flag), lang.flag == GLOBE ? 1u : 2u) << lang.code;
    }
}

TEST(Languages, RestIsAlphabeticalByEnglishNameWithoutDiacritics) {
    const auto& all = languages::ALL_LANGUAGES();
    // The popular block fills 0 to 21, so 22 is the first alphabetical record and 98 the last of
    // the 99.
    EXPECT_EQ(all[22].code, "af");
    EXPECT_EQ(all[98].code, "yo");
    // Folds ā to a because in UTF-8 its first byte is above every ASCII letter, which would sort
    // Māori after Marathi. The cast keeps only ASCII intact, so a name with another accented
    // letter needs its own mapping here.
    auto plain = [](std::string_view s) {
        std::string out;
        for (char32_t c : text::to_code_points(s)) {
            out += c == U'ā' ? 'a' : static_cast<char>(c);
        }
        return out;
    };
    // Starting at 23 makes 22 the first left-hand side, so the border with the popular block is
    // not compared. The strict comparison also rejects two equal names.
    for (std::size_t i = 23; i < all.size(); ++i) {
        EXPECT_LT(plain(all[i - 1].english_name), plain(all[i].english_name)) << all[i].code;
    }
    // Māori stands between Maltese and Marathi.
    EXPECT_EQ(all[67].english_name, "Maltese");
    EXPECT_EQ(all[68].english_name, "Māori");
    EXPECT_EQ(all[69].english_name, "Marathi");
}

struct RecordCase {
    // Counts from 1; the test subtracts 1 before indexing.
    std::size_t index;
    const char* code;
    const char* english;
    const char* native;
    const char* flag;  // country code or "globe"
};

class CatalogueRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(CatalogueRecord, MatchesTheTable) {
    const auto& p = GetParam();
    const auto& lang = languages::ALL_LANGUAGES().at(p.index - 1);
    EXPECT_EQ(lang.code, p.code);
    EXPECT_EQ(lang.english_name, p.english);
    EXPECT_EQ(lang.native_name, p.native);
    EXPECT_EQ(lang.flag, std::string(p.flag) == "globe" ? GLOBE : flag_of(p.flag));
}

// Spot checks across the table: scripts, three-letter codes, the odd ones out.
INSTANTIATE_TEST_SUITE_P(
    Table, CatalogueRecord,
    ::testing::Values(
        RecordCase{1, "en", "English", "English", "GB"}, RecordCase{2, "vi", "Vietnamese", "Tiếng Việt", "VN"},
        RecordCase{7, "pt", "Portuguese", "Português", "BR"},
        RecordCase{17, "tl", "Filipino/Tagalog", "Filipino", "PH"}, RecordCase{22, "ur", "Urdu", "اردو", "PK"},
        RecordCase{36, "yue", "Cantonese", "粵語", "HK"},
        RecordCase{50, "haw", "Hawaiian", "\u02BBŌlelo Hawai\u02BBi", "US"},
        RecordCase{54, "jw", "Javanese", "Basa Jawa", "ID"}, RecordCase{59, "la", "Latin", "Latina", "globe"},
        RecordCase{72, "no", "Norwegian", "Norsk", "NO"}, RecordCase{73, "nn", "Nynorsk", "Nynorsk", "NO"},
        RecordCase{79, "sa", "Sanskrit", "संस्कृतम्", "IN"}, RecordCase{94, "bo", "Tibetan", "བོད་སྐད་", "globe"},
        RecordCase{96, "uz", "Uzbek", "O\u02BBzbek", "UZ"}, RecordCase{97, "cy", "Welsh", "Cymraeg", "GB"},
        RecordCase{98, "yi", "Yiddish", "ייִדיש", "globe"}, RecordCase{99, "yo", "Yoruba", "Yorùbá", "NG"}));

TEST(Languages, Lookups) {
    EXPECT_EQ(languages::display_label("ja"), "日本語");
    EXPECT_EQ(languages::display_label("ja", true), flag_of("JP") + " 日本語");
    // A value outside the catalogue comes back as it is, and without a flag even when one is asked
    // for.
    EXPECT_EQ(languages::display_label("auto"), "auto");
    EXPECT_EQ(languages::display_label("xx", true), "xx");
    EXPECT_EQ(languages::native_name("de"), "Deutsch");
    EXPECT_EQ(languages::native_name("off"), "off");
    EXPECT_EQ(languages::english_name("mi"), "Māori");
    EXPECT_EQ(languages::english_name("zz"), "zz");
    for (const char* code : {"la", "bo", "yi", "unknown"}) {
        EXPECT_EQ(languages::flag_emoji(code), GLOBE) << code;
    }
    EXPECT_EQ(languages::flag_emoji("cy"), flag_of("GB"));
    EXPECT_EQ(languages::flag_emoji("en"), flag_of("GB"));
    EXPECT_TRUE(languages::is_valid_code("yue"));
    // Codes must match exactly: case and a trailing space both count.
    for (const char* code : {"EN", "auto", "off", "", "en "}) {
        EXPECT_FALSE(languages::is_valid_code(code)) << code;
    }
}

TEST(Languages, SortedAllLeavesOutExcludedCodes) {
    auto rest = languages::sorted_all({"en", "fr"});
    ASSERT_EQ(rest.size(), 97u);
    EXPECT_EQ(rest[0].code, "vi");
    // Without en and fr, 20 popular records remain at 0 to 19, so the alphabetical part begins at
    // 20 instead of 22.
    EXPECT_EQ(rest[20].code, "af") << "first record after the popular block";
    EXPECT_EQ(languages::sorted_all().size(), 99u);
    EXPECT_EQ(languages::sorted_all({"EN", "auto"}).size(), 99u);
}

}  // namespace
}  // namespace ombrel
