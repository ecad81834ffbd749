/*
 * Checks when a banner may be shown again, on a fixed clock and in a temporary home folder, so
 * that time limits can be tested to the half second. A showing is remembered in two places: the
 * ShownNotices object of the current run and the times kept by banner id in banner_state.json. A
 * restart drops the first and keeps the second, which is how the tests tell the frequencies apart.
 * The later tests cover the form of that file, contents that cannot be used, and a write that
 * fails.
 */
#include "ombrel/settings/notices.h"

#include <gtest/gtest.h>

#include <memory>

#include "ombrel/fake/wall_clock.h"
#include "testing/stores.h"
#include "testing/temp_home.h"

namespace ombrel {
namespace {

constexpr double T0 = 1'800'000'000.0;

class Notices : public ::testing::Test {
  protected:
    // Whether `banner` may be shown now in the current run.
    bool show(const Json& banner) { return stores.notices->_should_show_banner(banner, *run); }
    // A restart: a new run with nothing shown yet.
    void restart() { run = std::make_unique<app::ShownNotices>(); }

    std::unique_ptr<app::ShownNotices> run = std::make_unique<app::ShownNotices>();
    testing::TempHome home;
    fake::FixedClock clock{T0};
    // Built from the clock, so it must stay declared below it: members are initialized in
    // declaration order.
    Stores stores = testing::stores_on(clock);
};

TEST_F(Notices, DailyIsTheDefaultAndHoldsAcrossRestarts) {
    Json banner = {{"id", "n1"}, {"text", "Hello"}};
    EXPECT_TRUE(show(banner));
    EXPECT_FALSE(show(banner));
    restart();
    clock.advance(86400);
    EXPECT_FALSE(show(banner)) << "exactly a day is not more than a day";
    // The refused call at exactly 86400 s must not have stored a new time, or this one, only 0.5 s
    // later, would be refused too.
    clock.advance(0.5);
    EXPECT_TRUE(show(banner));
    EXPECT_EQ(stores.notices->_read_banner_state(), (Json{{"n1", T0 + 86400.5}}));
}

TEST_F(Notices, FrequencyTable) {
    struct Case {
        const char* frequency;
        bool second_time;  // right after the first showing
        bool after_restart_and_two_days;
    };
    for (const Case c : {Case{"once", false, false}, Case{"daily", false, true}, Case{"weekly", false, true},
                         Case{"session", false, true}, Case{"always", true, true}}) {
        // An id for each frequency keeps the rows from seeing each other's stored times.
        Json banner = {{"id", std::string("id-") + c.frequency}, {"text", "t"}, {"frequency", c.frequency}};
        EXPECT_TRUE(show(banner)) << c.frequency;
        EXPECT_EQ(show(banner), c.second_time) << c.frequency;
        restart();
        clock.advance(2 * 86400);
        EXPECT_EQ(show(banner), c.after_restart_and_two_days) << c.frequency;
        clock.set(T0);
    }
}

TEST_F(Notices, OnceReturnsWhenTheStateFileIsDeleted) {
    Json banner = {{"id", "o"}, {"text", "t"}, {"frequency", "once"}};
    EXPECT_TRUE(show(banner));
    EXPECT_FALSE(show(banner));
    // There is no restart here: the run's own record does not hold back a "once" banner, only the
    // file does.
    std::filesystem::remove(home.path("banner_state.json"));
    EXPECT_TRUE(show(banner));
}

TEST_F(Notices, SessionIgnoresAnEarlierShowingOnFile) {
    // One second before T0, so a daily banner would still be refused.
    home.write("banner_state.json", R"({"s":1799999999.0})");
    Json banner = {{"id", "s"}, {"text", "t"}, {"frequency", "session"}};
    EXPECT_TRUE(show(banner));
    EXPECT_FALSE(show(banner));
}

TEST_F(Notices, NoticesWithoutIdShareTheEmptyId) {
    EXPECT_TRUE(show(Json{{"text", "a"}}));
    EXPECT_FALSE(show(Json{{"text", "b"}}));
    // The second text differs, yet it was refused under the daily default because both are stored
    // under the key "".
    EXPECT_EQ(stores.notices->_read_banner_state(), (Json{{"", T0}}));
}

TEST_F(Notices, StateFileIsCompactAndBadFilesReadAsEmpty) {
    EXPECT_TRUE(show(Json{{"id", "é"}, {"text", "a"}}));
    EXPECT_EQ(home.read("banner_state.json"), "{\"é\":1800000000.0}");
    // Only a complete JSON object in valid UTF-8 is accepted; an array, a bare string or a cut-off
    // object gives an empty state.
    for (const char* bad : {"", "[1,2]", "{\"x\": ", "\"s\"", "{\"\xff\": 1}"}) {
        home.write("banner_state.json", bad);
        EXPECT_EQ(stores.notices->_read_banner_state(), Json::object()) << bad;
    }
    // A time that is not a number counts as never shown, and the write replaces it.
    home.write("banner_state.json", R"({"o": "yesterday", "keep": 5})");
    EXPECT_TRUE(show(Json{{"id", "o"}, {"text", "a"}, {"frequency", "once"}}));
    EXPECT_EQ(stores.notices->_read_banner_state(), (Json{{"o", T0}, {"keep", 5}}));
}

TEST_F(Notices, WriteFailureIsQuiet) {
    // A folder with the temporary file's name keeps that file from being created, so the state
    // cannot be saved, yet the banner is still shown.
    std::filesystem::create_directory(home.path("banner_state.json.tmp"));
    EXPECT_TRUE(show(Json{{"id", "a"}, {"text", "a"}}));
    EXPECT_TRUE(stores.notices->_read_banner_state().empty());
    stores.notices->_write_banner_state(Json{{"a", 1}});
}

}  // namespace
}  // namespace ombrel
