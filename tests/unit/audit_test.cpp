/*
 * Exercises the audit log through the Stores object and then reads audit.json directly, so both
 * the returned entries and the stored form are checked. Tests run in a temporary home, which has
 * to exist before the stores are made, and those that depend on time use a fixed clock. They cover
 * trimming, counting, the limits on number and age, recovery from a damaged file, failed writes
 * and the text formatters.
 */
#include "ombrel/settings/audit.h"

#include <gtest/gtest.h>

#include <map>

#include "ombrel/base/json_store.h"
#include "ombrel/fake/wall_clock.h"
#include "testing/log_capture.h"
#include "testing/stores.h"
#include "testing/temp_home.h"

namespace ombrel {
namespace {

// The half second is exact in binary, so the timestamp can be compared for equality after its trip
// through JSON text.
constexpr double T0 = 1'800'000'000.5;

Json read_json(const testing::TempHome& home) {
    return Json::parse(home.read("audit.json"));
}

TEST(Audit, AddBuildsTheEntryInItsMemberOrder) {
    testing::TempHome home;
    fake::FixedClock clock(T0);
    Stores stores = testing::stores_on(clock);
    std::vector<std::pair<std::string, std::string>> entity_map = {
        {"[PHONE_1]", "0412 345 678"}, {"[PHONE_2]", "0499 999 999"}, {"[PERSON_1]", "Dr Müller"}};
    // Both texts are given with outer blanks, and both must be stored without them.
    EXPECT_TRUE(stores.audit->add_entry("  call Dr Müller on 0412 345 678  ", " call [PERSON_1] on [PHONE_1] ",
                                        entity_map, "openai", "gpt-4o-mini"));
    std::string text = home.read("audit.json");
    EXPECT_NE(text.find("Müller"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    Json file = Json::parse(text);
    ASSERT_EQ(file.size(), 1u);
    Json expected = Json::object();
    expected["timestamp"] = T0;
    expected["raw_text"] = "call Dr Müller on 0412 345 678";
    expected["redacted_text"] = "call [PERSON_1] on [PHONE_1]";
    // Counts come from the entity map, not from the redacted text: [PHONE_2] does not occur in the
    // text but still makes PHONE 2, and the sum is 3.
    expected["counts"] = Json{{"PHONE", 2}, {"PERSON", 1}};
    expected["redaction_count"] = 3;
    expected["provider"] = "openai";
    expected["model"] = "gpt-4o-mini";
    EXPECT_EQ(file[0], expected);
    EXPECT_EQ(file[0].dump(), expected.dump()) << "member and count order";
    auto entries = stores.audit->get_recent();
    ASSERT_EQ(entries.size(), 1u);
    // The display text sorts by category name, so PERSON comes first although PHONE has the higher
    // count and is stored first.
    EXPECT_EQ(audit::format_counts(entries[0].counts()), "PERSON×1 · PHONE×2");
    EXPECT_EQ(entries[0].redaction_count(), 3);
    EXPECT_EQ(entries[0].provider(), "openai");
}

TEST(Audit, EmptyTranscriptIsNotRecorded) {
    testing::TempHome home;
    Stores stores = testing::real_stores();
    // Blank text is refused with false before anything is written, so the file is not even
    // created.
    EXPECT_FALSE(stores.audit->add_entry(" \n\t", "x", std::vector<std::string>{}));
    EXPECT_FALSE(std::filesystem::exists(home.path("audit.json")));
    EXPECT_TRUE(stores.audit->add_entry("hello", "", std::map<std::string, std::string>{}));
    EXPECT_EQ(stores.audit->get_recent()[0].counts(), Json::object());
    EXPECT_EQ(stores.audit->get_recent()[0].provider(), "");
}

TEST(Audit, CategoryCounts) {
    // Strips the brackets and one trailing number: DATE_OF_BIRTH_1 keeps its inner underscores,
    // and EMAIL without a number stays whole. An empty placeholder is counted under the empty
    // name.
    EXPECT_EQ(audit::category_counts({"[PERSON_1]", "PERSON_2", "[[DATE_OF_BIRTH_1]]", "[EMAIL]", "[]"}),
              (Json{{"PERSON", 2}, {"DATE_OF_BIRTH", 1}, {"EMAIL", 1}, {"", 1}}));
}

TEST(Audit, TwentyFirstEntryPushesOutTheOldest) {
    testing::TempHome home;
    fake::FixedClock clock(T0);
    Stores stores = testing::stores_on(clock);
    for (int i = 0; i < 21; ++i) {
        clock.advance(1);
        ASSERT_TRUE(stores.audit->add_entry(fmt::format("dictation {}", i), "", std::vector<std::string>{}));
    }
    Json file = read_json(home);
    ASSERT_EQ(file.size(), audit::MAX_ENTRIES);
    // Entries are stored newest first. With 21 added, index 0 holds number 20, index 19 holds
    // number 1, and number 0 is gone.
    EXPECT_EQ(file[0]["raw_text"], "dictation 20");
    EXPECT_EQ(file[19]["raw_text"], "dictation 1");
}

TEST(Audit, AgeLimitAndUnknownMembersSurvive) {
    testing::TempHome home;
    fake::FixedClock clock(T0);
    Stores stores = testing::stores_on(clock);
    // 604800 s is seven days, and the limit is inclusive: that age stays, one second more is
    // dropped. Items without a numeric timestamp, or that are not objects, are dropped too.
    Json file = Json::array({
        Json{{"timestamp", T0 - 604801}, {"raw_text", "too old"}},
        Json{{"timestamp", T0 - 604800}, {"raw_text", "exactly seven days"}, {"future_member", {1, 2}}},
        Json{{"raw_text", "no time"}},
        "not an entry",
        Json{{"timestamp", "yesterday"}, {"raw_text", "timestamp not a number"}},
    });
    home.write("audit.json", file.dump());
    auto entries = stores.audit->get_recent();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].raw_text(), "exactly seven days");
    // Reading also saves the pruned list. The surviving entry must keep future_member, so that a
    // member this code does not know is not lost.
    EXPECT_EQ(read_json(home), Json::array({file[1]})) << "written back as read";
}

TEST(Audit, MissingFileBecomesEmptyArray) {
    testing::TempHome home;
    Stores stores = testing::real_stores();
    EXPECT_TRUE(stores.audit->get_recent().empty());
    // Reading alone creates the file, as an empty array.
    EXPECT_EQ(home.read("audit.json"), "[]\n");
}

// GoogleTest uses name as the test's suffix, so it may hold just letters, digits and underscores,
// and must be unique in the table.
struct BadAuditCase {
    const char* name;
    const char* content;
    bool warns;
};

class AuditBadFile : public ::testing::TestWithParam<BadAuditCase> {};

TEST_P(AuditBadFile, ReadsAsEmptyAndTheNextWriteMakesAnArray) {
    testing::TempHome home;
    fake::FixedClock clock(T0);
    Stores stores = testing::stores_on(clock);
    // Has to exist before add_entry, which is the call that loads the bad file and logs the
    // warning.
    testing::LogCapture logs;
    home.write("audit.json", GetParam().content);
    EXPECT_TRUE(stores.audit->add_entry("fresh entry", "", std::vector<std::string>{}));
    EXPECT_EQ(logs.contains(log::Level::Warning, "audit load failed ("), GetParam().warns);
    Json file = read_json(home);
    // The unreadable content is replaced, not kept: the new entry stands alone in the array.
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0]["raw_text"], "fresh entry");
}

// The rows are valid JSON of the wrong type, no content, cut-off JSON, and a string whose first
// byte starts a two-byte UTF-8 sequence that the next byte does not continue.
INSTANTIATE_TEST_SUITE_P(Table, AuditBadFile,
                         ::testing::Values(BadAuditCase{"object", "{\"a\": 1}", true},
                                           BadAuditCase{"string", "\"text\"", true}, BadAuditCase{"empty", "", true},
                                           BadAuditCase{"truncated", "[{\"ti", true},
                                           BadAuditCase{"not_utf8", "[\"\xc3\x28\"]", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Audit, ClearAll) {
    testing::TempHome home;
    Stores stores = testing::real_stores();
    ASSERT_TRUE(stores.audit->add_entry("x", "", std::vector<std::string>{}));
    stores.audit->clear_all();
    // Clearing leaves an empty array instead of removing the file.
    EXPECT_EQ(home.read("audit.json"), "[]\n");
}

TEST(Audit, FailedWriteIsLoggedAndReported) {
    testing::TempHome home;
    Stores stores = testing::real_stores();
    testing::LogCapture logs;
    // A directory under the temporary file's name makes the save fail, since it cannot be opened
    // for writing. Unlike a permission change, this also works when the tests run as root.
    std::filesystem::create_directory(home.path("audit.json.tmp"));
    // The same failure is reported in two ways: add_entry throws, while clear_all returns false.
    EXPECT_THROW(stores.audit->add_entry("x", "", std::vector<std::string>{}), json_store::SaveError);
    EXPECT_FALSE(stores.audit->clear_all());
    EXPECT_TRUE(logs.contains(log::Level::Error, "audit save failed: "));
}

TEST(Audit, FormatCounts) {
    EXPECT_EQ(audit::format_counts(Json()), "no redactions");
    EXPECT_EQ(audit::format_counts(Json::object()), "no redactions");
    EXPECT_EQ(audit::format_counts(Json{{"PHONE", 1}, {"EMAIL", 2}}), "EMAIL×2 · PHONE×1");
    EXPECT_EQ(audit::format_counts(Json{{"PERSON", 2}}), "PERSON×2");
    // Anything that is not an object with counts reads as no redactions, including null and an
    // array.
    EXPECT_EQ(audit::format_counts(Json::array({1})), "no redactions");
}

TEST(Audit, FormatTimestamp) {
    // Zero counts as no time, and 1e300 is far beyond what a calendar date can hold.
    EXPECT_EQ(audit::format_timestamp(0), "?");
    EXPECT_EQ(audit::format_timestamp(1e300), "?");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(audit::format_timestamp(1'700'000'000.9), "2023-11-14 22:13");
    // Fractions are rounded down, not towards zero: -0.5 becomes second -1, which is 23:59:59 on
    // the day before the epoch.
    EXPECT_EQ(audit::format_timestamp(-0.5), "1969-12-31 23:59");
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
    // Kolkata is 5:30 ahead of UTC, so 22:13 becomes 03:43 the next day. tzset must follow a
    // change of TZ for the C library to pick it up.
    EXPECT_EQ(audit::format_timestamp(1'700'000'000), "2023-11-15 03:43") << "local time";
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace ombrel
