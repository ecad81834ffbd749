// Version texts from the proxy: which is newer, and how they are shown.
#include <gtest/gtest.h>

#include "ombrel/app/update.h"

namespace {

using namespace ombrel;

TEST(Update, ComparesVersionsAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    const Case cases[] = {
        {"1.8.0", "1.7.1", true},    {"1.10", "1.9", true},  // numeric, not textual
        {"1.7.1", "1.7.1", false},   {"1.7.0", "1.7.1", false},      {"1.7.1.1", "1.7.1", true},
        {"  vv2.0 ", "1.7.1", true}, {"1.8-beta.0", "1.7.1", false},  // pieces that are not digits are dropped
        {"latest", "1.7.1", false},  {"", "1.7.1", false},           {"1.99999999999999999999999", "1.7", true},
        {"1.007", "1.7", false},  // leading zeros do not count
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update::is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
    }
}

TEST(Update, PlainVersionDropsTheServersV) {
    EXPECT_EQ(update::plain_version("v1.10.0"), "1.10.0");
    EXPECT_EQ(update::plain_version(" Vv2 "), "2");
    EXPECT_EQ(update::plain_version("1.7.1"), "1.7.1");
}

}  // namespace
