/*
 * Checks two byte-level helpers with fixed tables: the strict UTF-8 test and the hexadecimal
 * writer.
 */
#include <gtest/gtest.h>

#include "ombrel/base/text.h"

namespace ombrel::text {
namespace {

TEST(Text, ValidUtf8AcceptsWellFormedTextOnly) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // Both sides of each limit are covered: F4 8F BF BF is U+10FFFF, and F4 90 80 80 is one code
    // point beyond it. C0 AF spells the slash in two bytes although one suffices.
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"ascii", "hello", true},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"latin-1 byte", "caf\xE9", false},
        {"stray continuation", "\x80", false},
        {"truncated at the end", "ab\xE2\x82", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"bad second byte", "\xC3\x28", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    }
}

TEST(Text, HexWritesTwoDigitsPerByte) {
    // The leading zero byte must be written as 00 and not end the input.
    const unsigned char bytes[] = {0x00, 0x0a, 0x7f, 0xff};
    EXPECT_EQ(hex(bytes), "000a7fff");
    EXPECT_EQ(hex(bytes, true), "000A7FFF");
    EXPECT_EQ(hex({}), "");
}

}  // namespace
}  // namespace ombrel::text
