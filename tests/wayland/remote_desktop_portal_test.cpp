// The paste chord through the RemoteDesktop portal, against the stand-in portal on a private bus.
#include "ombrel/wayland/remote_desktop_portal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "wayland/private_bus.h"

namespace ombrel::wayland_platform {
namespace {

using platform::PasteKeys;
using test::PrivateBus;
using Calls = std::vector<std::string>;

// One PrivateBus serves both portal objects, so its call log and home directory carry over from
// the first run to the second.
TEST(RemoteDesktopPortal, AsksOnceKeepsTheRestoreTokenAndPressesTheChord) {
    PrivateBus bus({"--remote-desktop", "--no-shortcuts"});
    const std::string token_file = bus.home().path("remote_desktop.json");
    {
        RemoteDesktopPortal keyboard(token_file, false, 10.0);
        ASSERT_TRUE(keyboard.offered());
        // bus.calls() returns the logged calls that start with the given text, so "RD" selects the
        // portal's whole log here. It must stay empty after offered(): the session is opened only
        // by the first press.
        EXPECT_TRUE(bus.calls("RD").empty()) << "looking asks the user nothing";
        ASSERT_TRUE(keyboard.press(PasteKeys::CtrlV));
        ASSERT_TRUE(keyboard.press(PasteKeys::CtrlShiftV)) << "the session serves every chord of the run";
    }
    // 1 is key down and 0 key up; keys go up in reverse order. CreateSession, SelectDevices and
    // Start appear once for both chords, and the second chord wraps 0xffe1 inside 0xffe3.
    EXPECT_EQ(bus.calls("RD"),
              (Calls{"RD CreateSession", "RD SelectDevices types=1 persist=2 restore=-", "RD Start", "RD Key 0xffe3 1",
                     "RD Key 0x76 1", "RD Key 0x76 0", "RD Pasted ", "RD Key 0xffe3 0", "RD Key 0xffe3 1",
                     "RD Key 0xffe1 1", "RD Key 0x76 1", "RD Key 0x76 0", "RD Key 0xffe1 0", "RD Key 0xffe3 0"}));
    EXPECT_EQ(bus.home().read("remote_desktop.json"), R"({"restore_token":"token-1"})");
    struct stat st {};
    ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the token grants the keyboard: readable by the user only";

    // The next start offers the kept token and keeps the one the portal hands out now.
    RemoteDesktopPortal again(token_file, false, 10.0);
    // Neither offered() nor ready() is called first, so press() has to open the session itself.
    ASSERT_TRUE(again.press(PasteKeys::ShiftInsert));
    const Calls all = bus.calls("RD");
    // The log still holds the first run: 3 setup calls, 5 entries for Ctrl+V with its paste, and 6
    // for Ctrl+Shift+V make 14. Change this offset whenever the list expected above grows or
    // shrinks.
    const Calls second(all.begin() + 14, all.end());
    EXPECT_EQ(second, (Calls{"RD CreateSession", "RD SelectDevices types=1 persist=2 restore=token-1", "RD Start",
                             "RD Key 0xffe1 1", "RD Key 0xff63 1", "RD Key 0xff63 0", "RD Key 0xffe1 0"}));
    EXPECT_EQ(bus.home().read("remote_desktop.json"), R"({"restore_token":"token-2"})");
}

TEST(RemoteDesktopPortal, ASessionTheDesktopClosesIsMadeAgainAtTheNextChord) {
    PrivateBus bus({"--remote-desktop", "--no-shortcuts"});
    RemoteDesktopPortal keyboard(bus.home().path("remote_desktop.json"), false, 10.0);
    ASSERT_TRUE(keyboard.press(PasteKeys::CtrlV));
    bus.control("CloseSessions");
    ASSERT_TRUE(keyboard.ready());
    ASSERT_TRUE(keyboard.press(PasteKeys::CtrlV));
    // One session comes from the first press and one from after the close; ready() and the second
    // press() share the latter.
    EXPECT_EQ(bus.calls("RD CreateSession").size(), 2u);
    EXPECT_EQ(bus.calls("RD SelectDevices").back(), "RD SelectDevices types=1 persist=2 restore=token-1");
    // Two Ctrl+V chords of four key events each: none lost to the closed session, none sent twice.
    EXPECT_EQ(bus.calls("RD Key").size(), 8u);
}

TEST(RemoteDesktopPortal, RefusedFailingOrMissingPortalsGiveNoChord) {
    struct Row {
        const char* what;
        std::vector<std::string> flags;
        bool with_portal;
        bool offered;
        const char* token_file;  // the kept token file's content, "" for none
        // The two attempts are ready() and press() below. A value of 1 therefore means that the
        // refusal is remembered and press() does not ask again.
        std::size_t starts;      // Start calls after two attempts
    };
    // A refusing portal still counts as offered, since offered() reports what the portal provides
    // and not what the user allows.
    const Row rows[] = {
        {"the user refuses: asked once per run", {"--remote-desktop", "--refuse-keyboard"}, true, true, "", 1},
        {"a damaged token file is asked afresh",
         {"--remote-desktop", "--refuse-keyboard"},
         true,
         true,
         "{\"restore",
         1},
        {"the portal answers with errors", {"--remote-desktop", "--error"}, true, false, "", 0},
        {"the portal lacks RemoteDesktop", {}, true, false, "", 0},
        {"no portal on the bus", {}, false, false, "", 0},
    };
    for (const Row& row : rows) {
        // Each row gets its own bus and home, so no token, refusal or log entry reaches the next
        // row.
        PrivateBus bus(row.flags, row.with_portal);
        if (*row.token_file != '\0') {
            bus.home().write("remote_desktop.json", row.token_file);
        }
        RemoteDesktopPortal keyboard(bus.home().path("remote_desktop.json"), false, 10.0);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(keyboard.offered(), row.offered) << row.what;
        EXPECT_FALSE(keyboard.ready()) << row.what;
        EXPECT_FALSE(keyboard.press(PasteKeys::CtrlV)) << row.what;
        // The time covers offered(), ready() and press() together.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << row.what << ": no waiting";
        if (row.with_portal) {
            EXPECT_EQ(bus.calls("RD Start").size(), row.starts) << row.what;
            EXPECT_TRUE(bus.calls("RD Key").empty()) << row.what;
            // front() needs a non-empty list, and rows without a Start may have logged no
            // SelectDevices. For the damaged file, "restore=-" shows that no part of it was taken
            // as a token.
            if (row.starts > 0) {
                EXPECT_EQ(bus.calls("RD SelectDevices").front(), "RD SelectDevices types=1 persist=2 restore=-")
                    << row.what;
            }
        }
    }
}

// Where the compositor has no data control (GNOME): the clipboard through the same session. The
// user's clipboard is read, our text offered and served to the window that pastes, the user's text
// offered again, and another program's copy ends our hold.
TEST(RemoteDesktopPortal, ServesTheClipboardThroughTheSession) {
    PrivateBus bus({"--remote-desktop", "--no-shortcuts", "--clipboard", "the user's clipboard"});
    // With true as the second argument the setup gains RequestClipboard, which has to come between
    // SelectDevices and Start.
    RemoteDesktopPortal portal(bus.home().path("remote_desktop.json"), true, 10.0);
    ASSERT_TRUE(portal.offered());
    // This read comes before any ready() or press(), so it opens the session itself.
    EXPECT_EQ(portal.clipboard_text(), "the user's clipboard");
    ASSERT_TRUE(portal.clipboard_ready());
    ASSERT_TRUE(portal.set_clipboard_text("Grüße, dictated "));
    EXPECT_TRUE(portal.holds_placed_text());
    EXPECT_EQ(portal.clipboard_text(), "Grüße, dictated ") << "our own text, without asking the portal";
    ASSERT_TRUE(portal.press(PasteKeys::CtrlV));
    EXPECT_TRUE(portal.wait_until_fetched(5.0));
    ASSERT_TRUE(portal.set_clipboard_text("the user's clipboard"));
    // Placing a text resets the fetched state; otherwise the paste of the previous text would make
    // this wait succeed.
    EXPECT_FALSE(portal.wait_until_fetched(0.2)) << "the new text was not fetched yet";
    // This paste comes without a chord from us, so the text must be served to whoever asks while
    // we hold the clipboard.
    bus.control("Paste");
    EXPECT_TRUE(portal.wait_until_fetched(5.0));
    // The first text is logged as pasted only after the last key up: press() returns before the
    // text is served, which is why wait_until_fetched() is needed before replacing it.
    EXPECT_EQ(bus.calls("RD"),
              (Calls{"RD CreateSession", "RD SelectDevices types=1 persist=2 restore=-", "RD RequestClipboard",
                     "RD Start", "RD SetSelection text/plain;charset=utf-8,text/plain", "RD Key 0xffe3 1",
                     "RD Key 0x76 1", "RD Key 0x76 0", "RD Key 0xffe3 0", "RD Pasted Grüße, dictated ",
                     "RD SetSelection text/plain;charset=utf-8,text/plain", "RD Pasted the user's clipboard"}));

    bus.control("Copy", "copied-elsewhere");
    bool held = true;
    // The news of the other copy arrives at its own time, so the state is polled for about 2
    // seconds at most (100 times 20 ms) and the loop ends once the hold is gone.
    for (int i = 0; i < 100 && held; ++i) {
        held = portal.holds_placed_text();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(held) << "another program took the clipboard";
    // With the hold gone, the text must come from the portal again and no longer from our own
    // copy.
    EXPECT_EQ(portal.clipboard_text(), "copied-elsewhere");
}

}  // namespace
}  // namespace ombrel::wayland_platform
