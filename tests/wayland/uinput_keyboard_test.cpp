// The /dev/uinput chord: its events, and no route claimed where no uinput device can be made.
#include "ombrel/wayland/uinput_keyboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ombrel::wayland_platform {
namespace {

using platform::PasteKeys;

TEST(UinputKeyboard, EachChordPressesInOrderAndReleasesInReverse) {
    struct Case {
        PasteKeys keys;
        std::vector<std::uint16_t> codes;
    };
    for (const Case& c : {Case{PasteKeys::CtrlV, {KEY_LEFTCTRL, KEY_V}},
                          Case{PasteKeys::CtrlShiftV, {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V}},
                          Case{PasteKeys::ShiftInsert, {KEY_LEFTSHIFT, KEY_INSERT}}}) {
        ASSERT_EQ(chord_codes(c.keys), c.codes);
        const auto events = chord_events(c.codes);
        ASSERT_EQ(events.size(), c.codes.size() * 4);
        std::vector<std::pair<std::uint16_t, std::int32_t>> keys;
        for (std::size_t i = 0; i < events.size(); i += 2) {
            EXPECT_EQ(events[i].type, EV_KEY);
            EXPECT_EQ(events[i + 1].type, EV_SYN);  // every key change is reported at once
            EXPECT_EQ(events[i + 1].code, SYN_REPORT);
            keys.emplace_back(events[i].code, events[i].value);
        }
        std::vector<std::pair<std::uint16_t, std::int32_t>> expected;
        for (auto code : c.codes) {
            expected.emplace_back(code, 1);
        }
        for (auto it = c.codes.rbegin(); it != c.codes.rend(); ++it) {
            expected.emplace_back(*it, 0);
        }
        EXPECT_EQ(keys, expected);
    }
}

TEST(UinputKeyboard, OffersNoRouteWithoutAUinputDevice) {
    // Missing, and present but not a uinput device (a plain writable file).
    char path[] = "/tmp/ombrel-uinput-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    for (const std::string& p : {std::string("/nonexistent/uinput"), std::string(path)}) {
        UinputKeyboard keyboard(p.c_str());
        EXPECT_FALSE(keyboard.available()) << p;
        EXPECT_FALSE(keyboard.press(PasteKeys::CtrlV)) << p;
    }
    ::unlink(path);
}

}  // namespace
}  // namespace ombrel::wayland_platform
