/*
 * Covers which dictated texts are recorded, how they are stored, purged and repaired in
 * history.json, and how entries are labelled for display. Most tests create a temporary home,
 * build the stores on a fixed clock, act through stores.history and then read the file straight
 * from disk, so the API and the file format are both pinned. Some write the file after the stores
 * exist and still see its contents, because get_recent reads it anew. That call also writes the
 * purged list back.
 */
#include "ombrel/settings/history.h"

#include <gtest/gtest.h>

#include "ombrel/base/json_store.h"
#include "ombrel/fake/wall_clock.h"
#include "testing/log_capture.h"
#include "testing/stores.h"
#include "testing/temp_home.h"

namespace ombrel {
namespace {

// The quarter second is exact in binary floating point, so T0 survives the trip through JSON
// unchanged and the purge test can compare ages to the second without rounding.
constexpr double T0 = 1'800'000'000.25;

// Goes around the store, so a test sees what was persisted and not what get_recent would filter or
// sort.
Json read_json(const testing::TempHome& home) {
    return Json::parse(home.read("history.json"));
}

struct ShouldRecordCase {
    const char* text;
    bool expected;
};

class ShouldRecord : public ::testing::TestWithParam<ShouldRecordCase> {};

TEST_P(ShouldRecord, FiltersShortAndSilenceTexts) {
    EXPECT_EQ(history::should_record(GetParam().text), GetParam().expected) << GetParam().text;
}

// Five words are the least that counts. The last row joins a, b and c with a no-break space and an
// ideographic space: it has five words only if both count as blanks, otherwise it would have
// three.
INSTANTIATE_TEST_SUITE_P(
    Table, ShouldRecord,
    ::testing::Values(
        ShouldRecordCase{"", false}, ShouldRecordCase{"   \t\n ", false}, ShouldRecordCase{"Thank you.", false},
        ShouldRecordCase{"  ...  ", false}, ShouldRecordCase{"THANKS FOR WATCHING!!!", false},
        // The blanks inside the punctuation stay, so this is no silence phrase, and has six words.
        ShouldRecordCase{"?? thank you for watching ,", true},
        // Four words are never enough, whatever they say.
        ShouldRecordCase{"please buy more milk", false}, ShouldRecordCase{"please buy more milk today", true},
        // Punctuation runs come off the ends only; the blank after them stays.
        ShouldRecordCase{"! you", false}, ShouldRecordCase{"one two three four five.", true},
        ShouldRecordCase{"un deux trois quatre cinq", true}, ShouldRecordCase{"a\u00a0b\u3000c d e", true}));

TEST(History, AddWritesTrimmedEntryNewestFirstInFileFormat) {
    testing::TempHome home;
    fake::FixedClock clock(T0);
    Stores stores = testing::stores_on(clock);
    EXPECT_TRUE(stores.history->add_entry("  first dictation of the day  \n"));
    // Gives the second entry a later timestamp, so that newest first is a definite order.
    clock.advance(10);
    EXPECT_TRUE(stores.history->add_entry("Grüße aus Köln, sagte sie laut"));
    Json file = read_json(home);
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0]["raw_text"], "Grüße aus Köln, sagte sie laut");
    // Comparing the whole object also rules out additional keys. The outer blanks and the newline
    // are gone.
    EXPECT_EQ(file[1], (Json{{"timestamp", T0}, {"raw_text", "first dictation of the day"}, {"word_count", 5}}));
    std::string text = home.read("history.json");
    // Pins the two-space indent and timestamp as the first key of an entry.
    EXPECT_NE(text.find("\n  {\n    \"timestamp\""), std::string::npos) << text;
    EXPECT_NE(text.find("Grüße"), std::string::npos) << "non-ASCII must not be escaped";
    EXPECT_EQ(text.back(), '\n');
    // Together with the check above: the file ends in exactly one newline.
    EXPECT_NE(text[text.size() - 2], '\n');
}

// The fresh home has no history.json, so its absence afterwards shows that a rejected text causes
// no write, not even of an empty array.
TEST(History, FilteredTextLeavesFileUntouched) {
    testing::TempHome home;
    Stores stores = testing::real_stores();
    EXPECT_FALSE(stores.history->add_entry("Thank you."));
    EXPECT_FALSE(std::filesystem::exists(home.path("history.json")));
}

TEST(History, DuplicatesAreKeptAndTheFiftyFirstPushesOutTheOldest) {
    testing::TempHome home;
    fake::FixedClock clock(T0);
    Stores stores = testing::stores_on(clock);
    EXPECT_TRUE(stores.history->add_entry("the same text said twice here"));
    clock.advance(1);
    EXPECT_TRUE(stores.history->add_entry("the same text said twice here"));
    EXPECT_EQ(stores.history->get_recent().size(), 2u);
    // Empties the list so that the count below starts from zero and not from the two duplicates.
    stores.history->clear_all();
    for (int i = 0; i < 51; ++i) {
        clock.advance(1);
        // The texts have six words, so the filter lets them through. Numbers 0 to 50 make 51
        // entries, and number 0 is the one that must go.
        ASSERT_TRUE(stores.history->add_entry(fmt::format("entry number {} of the run", i)));
    }
    Json file = read_json(home);
    ASSERT_EQ(file.size(), history::MAX_ENTRIES);
    EXPECT_EQ(file[0]["raw_text"], "entry number 50 of the run");
    EXPECT_EQ(file[49]["raw_text"], "entry number 1 of the run");
    // A count takes entries from the newest end: 50, 49 and 48.
    auto recent = stores.history->get_recent(3);
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[2].raw_text(), "entry number 48 of the run");
}

TEST(History, PurgeKeepsExactlySevenDaysAndFutureEntries) {
    testing::TempHome home;
    fake::FixedClock clock(T0);
    Stores stores = testing::stores_on(clock);
    // 604800 seconds are seven days: that age is kept and one second more is dropped. An entry
    // without a timestamp has no age to judge and is dropped too.
    Json file = Json::array({
        Json{{"timestamp", T0 - 604800}, {"raw_text", "exactly seven days old now"}, {"word_count", 5}},
        Json{{"timestamp", T0 - 604801}, {"raw_text", "one second older than that"}, {"word_count", 5}},
        Json{{"timestamp", T0 + 3600}, {"raw_text", "from the future clock set back"}, {"word_count", 6}},
        Json{{"raw_text", "no timestamp at all here"}, {"word_count", 5}},
    });
    home.write("history.json", file.dump());
    auto recent = stores.history->get_recent();
    // The file listed the seven-day-old entry first; the result puts the future one ahead of it,
    // so get_recent orders by timestamp and does not rely on the file's order.
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].raw_text(), "from the future clock set back");
    EXPECT_EQ(recent[1].raw_text(), "exactly seven days old now");
    EXPECT_EQ(read_json(home).size(), 2u) << "get_recent persists the purge";
}

// Since get_recent orders by timestamp, entries with equal ones must keep their place in the file,
// which takes a stable sort.
TEST(History, EqualTimestampsKeepTheirOrder) {
    testing::TempHome home;
    fake::FixedClock clock(T0);
    Stores stores = testing::stores_on(clock);
    Json file = Json::array();
    for (const char* t : {"a one two three four", "b one two three four", "c one two three four"}) {
        file.push_back(Json{{"timestamp", T0 - 5}, {"raw_text", t}, {"word_count", 5}});
    }
    home.write("history.json", file.dump());
    auto recent = stores.history->get_recent();
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].raw_text(), "a one two three four");
    EXPECT_EQ(recent[2].raw_text(), "c one two three four");
}

struct BadFileCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    const char* content;
    std::size_t kept;
    // True when the file as a whole cannot be used as a list. Single bad records inside a valid
    // array are dropped without this warning.
    bool warns;
};

class HistoryBadFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(HistoryBadFile, ReadsWhatItCanAndTheNextWriteRepairs) {
    testing::TempHome home;
    fake::FixedClock clock(T0);
    Stores stores = testing::stores_on(clock);
    testing::LogCapture logs;
    home.write("history.json", GetParam().content);
    // The only call on the store in this test, so the repaired file read below was written by it.
    auto recent = stores.history->get_recent();
    EXPECT_EQ(recent.size(), GetParam().kept);
    EXPECT_EQ(logs.contains(log::Level::Warning, "history load failed ("), GetParam().warns);
    if (GetParam().warns) {
        EXPECT_TRUE(logs.has("— starting fresh"));
    }
    // The warning names the position, never a piece of the dictated text.
    EXPECT_FALSE(logs.has("caf"));
    // The truncated row breaks off inside this key and the not_utf8 row goes wrong right after
    // "caf", so a parser message that quoted its input would contain these pieces.
    EXPECT_FALSE(logs.has("\"raw"));
    Json repaired = read_json(home);
    ASSERT_TRUE(repaired.is_array());
    EXPECT_EQ(repaired.size(), GetParam().kept);
    for (const Json& e : repaired) {
        EXPECT_TRUE(e["timestamp"].is_number());
        EXPECT_TRUE(e["raw_text"].is_string());
    }
}

// The timestamps lie within a second of T0, so no record is lost to its age. A numeric string and
// true are not taken for numbers. The byte E9 opens a three-byte UTF-8 sequence, but a blank
// follows, which makes the text invalid.
INSTANTIATE_TEST_SUITE_P(
    Table, HistoryBadFile,
    ::testing::Values(
        BadFileCase{"empty", "", 0, true}, BadFileCase{"truncated", "[{\"timestamp\": 1800000000, \"raw", 0, true},
        BadFileCase{"not_utf8", "[{\"timestamp\": 1800000000, \"raw_text\": \"caf\xe9 one two three four\"}]", 0, true},
        BadFileCase{"object", "{\"timestamp\": 1800000000}", 0, true}, BadFileCase{"number", "42", 0, true},
        BadFileCase{"not_records",
                    "[1, \"text\", null, [], {\"timestamp\": 1800000000, \"raw_text\": \"kept one two three four\"}]",
                    1, false},
        BadFileCase{
            "timestamp_not_number",
            "[{\"timestamp\": \"1800000000\", \"raw_text\": \"a b c d e\"}, {\"timestamp\": true, \"raw_text\": "
            "\"a b c d e\"}, {\"timestamp\": 1799999999.5, \"raw_text\": \"a b c d e\"}]",
            1, false},
        BadFileCase{"raw_text_not_text", "[{\"timestamp\": 1800000000, \"raw_text\": 12345}]", 0, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(History, ClearAllLeavesTheEmptyArray) {
    testing::TempHome home;
    Stores stores = testing::real_stores();
    ASSERT_TRUE(stores.history->add_entry("something worth keeping in the list"));
    stores.history->clear_all();
    // Clearing keeps the file and writes an empty list instead of deleting it.
    EXPECT_EQ(home.read("history.json"), "[]\n");
    EXPECT_TRUE(stores.history->get_recent().empty());
}

TEST(History, SaveFailureIsLoggedAndReported) {
    testing::TempHome home;
    Stores stores = testing::real_stores();
    testing::LogCapture logs;
    std::filesystem::create_directory(home.path("history.json.tmp"));  // the temporary file cannot be made
    // The same failure reaches callers in two ways: add_entry throws, because its false already
    // means a filtered text, while clear_all returns false.
    EXPECT_THROW(stores.history->add_entry("this write cannot reach the disk today"), json_store::SaveError);
    EXPECT_FALSE(stores.history->clear_all());
    EXPECT_TRUE(logs.contains(log::Level::Error, "history save failed: "));
    EXPECT_FALSE(std::filesystem::exists(home.path("history.json")));
}

struct RelativeCase {
    // Seconds before T0; a negative age is a timestamp in the future.
    double age_s;
    const char* expected;
};

class RelativeTime : public ::testing::TestWithParam<RelativeCase> {};

TEST_P(RelativeTime, Labels) {
    EXPECT_EQ(history::relative_time(T0 - GetParam().age_s, T0), GetParam().expected) << GetParam().age_s;
}

// Units are cut, not rounded: 3599 s is 59m and 86399 s is 23h. In the last row T0 vanishes beside
// 1e300, so the timestamp is about 1e300, and a difference that no integer type can hold must
// still give a label.
INSTANTIATE_TEST_SUITE_P(Table, RelativeTime,
                         ::testing::Values(RelativeCase{0, "just now"}, RelativeCase{59.9, "just now"},
                                           RelativeCase{60, "1m ago"}, RelativeCase{90, "1m ago"},
                                           RelativeCase{3599, "59m ago"}, RelativeCase{3600, "1h ago"},
                                           RelativeCase{86399, "23h ago"}, RelativeCase{25 * 3600, "yesterday"},
                                           RelativeCase{49 * 3600, "2d ago"}, RelativeCase{7 * 86400, "7d ago"},
                                           RelativeCase{-500, "just now"}, RelativeCase{T0 - 1e300, "just now"}));

TEST(History, RelativeTimeOfMissingTimestamp) {
    Stores stores = testing::real_stores();
    // A timestamp of 0 stands for unknown and is not shown as an age of decades.
    EXPECT_EQ(history::relative_time(0, T0), "?");
    EXPECT_EQ(stores.history->format_preview(history::Entry(Json{{"raw_text", "hi"}})), "? — hi");
    EXPECT_EQ(stores.history->format_preview(history::Entry(Json::object())), "? — ");
}

TEST(History, PreviewCutsByCodePointsAndTrimsBeforeTheEllipsis) {
    fake::FixedClock clock(T0);
    Stores stores = testing::stores_on(clock);
    // 45 characters; the 40th is a blank and the 39th is not.
    std::string text = std::string(39, 'x') + " " + "yyyyy";
    ASSERT_EQ(text.size(), 45u);
    history::Entry entry(Json{{"timestamp", T0 - 90}, {"raw_text", text}});
    // The default limit of 40 takes the 39 x and the blank; the blank is then trimmed, so the
    // ellipsis follows the last x directly.
    EXPECT_EQ(stores.history->format_preview(entry), "1m ago — " + std::string(39, 'x') + "…");
    // Multi-byte characters count as one each and are never split.
    history::Entry wide(Json{{"timestamp", T0}, {"raw_text", "日本語のテキストです"}});
    // The text has ten characters of three bytes each. A limit of 4 bytes would cut into the
    // second character; a limit of 10 characters fits exactly and adds no ellipsis.
    EXPECT_EQ(stores.history->format_preview(wide, 4), "just now — 日本語の…");
    EXPECT_EQ(stores.history->format_preview(wide, 10), "just now — 日本語のテキストです");
}

}  // namespace
}  // namespace ombrel
