// The /dev/uinput chord: its events, its keys by the user's layout, and no route claimed where
// no uinput device can be made.
#include "ombrel/wayland/uinput_keyboard.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ombrel/wayland/wl_keymap.h"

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
        EXPECT_FALSE(keyboard.press(chord_codes(PasteKeys::CtrlV))) << p;
    }
    ::unlink(path);
}

struct KeymapFree {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct ContextFree {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
using Keymap = std::unique_ptr<xkb_keymap, KeymapFree>;

// A keymap as the compositor sends it: compiled by xkbcommon from RMLVO names, handed over as
// text in a shared-memory file, and compiled again on our side.
Keymap keymap_through_fd(xkb_context* context, const char* layout, const char* variant) {
    const xkb_rule_names names = {"evdev", "pc105", layout, variant, ""};
    Keymap source(xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    EXPECT_NE(source, nullptr) << layout << " " << variant;
    if (!source) {
        return nullptr;
    }
    std::unique_ptr<char, decltype(&std::free)> text(xkb_keymap_get_as_string(source.get(), XKB_KEYMAP_FORMAT_TEXT_V1),
                                                     &std::free);
    const std::size_t size = std::strlen(text.get()) + 1;
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, text.get(), size), static_cast<ssize_t>(size));
    return Keymap(WlKeymap::compile(context, fd, static_cast<std::uint32_t>(size)));
}

TEST(UinputKeyboard, TheChordFollowsTheUsersLayout) {
    std::unique_ptr<xkb_context, ContextFree> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    ASSERT_NE(context, nullptr);
    struct Case {
        const char* layout;
        const char* variant;
        PasteKeys keys;
        std::vector<std::uint16_t> codes;
    };
    const Case cases[] = {
        {"us", "", PasteKeys::CtrlV, {KEY_LEFTCTRL, KEY_V}},
        // Dvorak has "v" where a US keyboard has ".".
        {"us", "dvorak", PasteKeys::CtrlV, {KEY_LEFTCTRL, KEY_DOT}},
        {"us", "dvorak", PasteKeys::CtrlShiftV, {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_DOT}},
        {"us", "dvorak", PasteKeys::ShiftInsert, {KEY_LEFTSHIFT, KEY_INSERT}},
        // Colemak keeps "v"; French AZERTY moves other letters only.
        {"us", "colemak", PasteKeys::CtrlV, {KEY_LEFTCTRL, KEY_V}},
        {"fr", "", PasteKeys::CtrlV, {KEY_LEFTCTRL, KEY_V}},
        // No Latin "v" at all: applications take the US position.
        {"ru", "", PasteKeys::CtrlV, {KEY_LEFTCTRL, KEY_V}},
        // Dvorak first, Russian second: the first layout decides.
        {"us,ru", "dvorak,", PasteKeys::CtrlV, {KEY_LEFTCTRL, KEY_DOT}},
    };
    for (const Case& c : cases) {
        Keymap keymap = keymap_through_fd(context.get(), c.layout, c.variant);
        ASSERT_NE(keymap, nullptr) << c.layout << " " << c.variant;
        EXPECT_EQ(chord_codes(c.keys, keymap.get()), c.codes) << c.layout << " " << c.variant;
    }
    // A keymap that is not one is refused, not half-read.
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    ASSERT_EQ(::write(fd, "xkb_keymap {", 12), 12);
    EXPECT_EQ(WlKeymap::compile(context.get(), fd, 12), nullptr);
}

}  // namespace
}  // namespace ombrel::wayland_platform
