// Paste, remote-desktop detection and the remote receiver client.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ombrel/dictation/paste.h"
#include "ombrel/dictation/remote.h"
#include "ombrel/dictation/remote_detect.h"
#include "ombrel/fake/fake.h"
#include "testing/log_capture.h"
#include "testing/loopback.h"

namespace ombrel {
namespace {

using testing::LogCapture;
using testing::raw_reply;
using testing::RawRequest;
using testing::RawServer;

// Runs pastes against fakes that record each step, classifies windows as remote desktops or not,
// and sends text to a loopback HTTP server. A paste saves the clipboard, places the text, sends a
// chord and restores the old text in the background, all on the one fake paster that a fixture
// holds. The restore may end after paste() returns, so a test calls wait_for_restore before it
// reads a restored clipboard, and TearDown waits once more so that none outlives the fakes. The
// remote tests steer the server's answer through `status`, which is looked up at each request.
class Paste : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_TRUE(paste::wait_for_restore(5)); }
    paste::Delivery paste_text(const std::string& text, bool restore) { return paste::paste(desktop, text, restore); }
    fake::FakePlatform fakes;
    // Built from `fakes`, so it has to be declared after it: members are initialised in order of
    // declaration.
    platform::Platform desktop = fakes.platform();
};

TEST_F(Paste, RestoresThePreviousTextOrLeavesThePastedOne) {
    fakes.paster->copy_from_other_program("old clip");
    paste_text("two\nlines ", true);
    ASSERT_TRUE(paste::wait_for_restore(5));
    // Line break and trailing space arrive as they were given; nothing is trimmed on the way.
    EXPECT_EQ(fakes.paster->pastes(), std::vector<std::string>{"two\nlines "});
    EXPECT_EQ(fakes.paster->clipboard(), "old clip");

    paste_text("kept ", false);
    EXPECT_EQ(fakes.paster->clipboard(), "kept ");

    // Unreadable before: restored as the empty text.
    fakes.paster->fail_read = true;
    paste_text("x ", true);
    ASSERT_TRUE(paste::wait_for_restore(5));
    EXPECT_EQ(fakes.paster->clipboard(), "");
}

// Shift+Insert in an xterm pastes from the X primary selection, so that selection is overwritten
// as well and must be saved with the clipboard. The other two chords read the clipboard alone,
// which gives false, false, true.
TEST_F(Paste, PrimaryIsSavedWhenTheChordPastesFromIt) {
    using platform::PasteKeys;
    for (const char* app : {"gedit", "gnome-terminal-server", "xterm"}) {
        fakes.foreground->set_focused_class(platform::WindowClass{app, ""});
        paste_text("x ", true);
        // A paste begun while a restore is pending joins it, as TheWaitForTheFetchHoldsNothingUp
        // shows. Waiting here keeps it at one save for each paste.
        ASSERT_TRUE(paste::wait_for_restore(5));
    }
    EXPECT_EQ(fakes.paster->sent_keys(),
              (std::vector<PasteKeys>{PasteKeys::CtrlV, PasteKeys::CtrlShiftV, PasteKeys::ShiftInsert}));
    // The xterm still has the focus, but without a restore there is nothing to save: the list of
    // saves stays at three.
    paste_text("not restored ", false);
    EXPECT_EQ(fakes.paster->saves_with_primary(), (std::vector<bool>{false, false, true}));
}

TEST_F(Paste, NeverOverwritesWhatTheUserCopiedMeanwhile) {
    fakes.paster->copy_from_other_program("old clip");
    // The copy is made as soon as the paste is on record, so it races with the restore. Whichever
    // comes first, the user's text must be what remains: a late copy replaces "old clip", and an
    // early one must make the restore stand back.
    std::thread user([&] {
        while (fakes.paster->pastes().empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        fakes.paster->copy_from_other_program("copied during the paste");
    });
    paste_text("dictated ", true);
    user.join();
    ASSERT_TRUE(paste::wait_for_restore(5));
    EXPECT_EQ(fakes.paster->clipboard(), "copied during the paste");
}

// A window that has not fetched the text (yet, or ever) holds up neither paste() nor the next
// paste; the clipboard of before the first paste comes back once, after the last.
TEST_F(Paste, TheWaitForTheFetchHoldsNothingUp) {
    fakes.paster->copy_from_other_program("old clip");
    fakes.paster->slow_fetch = true;
    paste_text("first ", true);
    paste_text("second ", true);
    EXPECT_EQ(fakes.paster->pastes(), (std::vector<std::string>{"first ", "second "}));
    // "old clip" is not put back between the two pastes, where it could be fetched in place of the
    // second text.
    EXPECT_EQ(fakes.paster->placed(), (std::vector<std::string>{"first ", "second "}));
    fakes.paster->fetch();
    ASSERT_TRUE(paste::wait_for_restore(5));
    // The second paste found "first " on the clipboard, yet that is not what gets restored: the
    // text saved before the first paste is carried over.
    EXPECT_EQ(fakes.paster->placed(), (std::vector<std::string>{"first ", "second ", "old clip"}));
    EXPECT_EQ(fakes.paster->clipboard(), "old clip");
}

TEST_F(Paste, FailuresReachTheCaller) {
    // The text cannot be placed, so paste() must throw before it sends the chord; a keystroke now
    // would paste whatever the clipboard held before.
    fakes.paster->fail_clipboard = true;
    EXPECT_THROW(paste_text("x", true), std::runtime_error);
    EXPECT_TRUE(fakes.paster->pastes().empty());

    fakes.paster->fail_clipboard = false;
    fakes.paster->fail_keystroke = true;
    fakes.paster->copy_from_other_program("old");
    EXPECT_THROW(paste_text("y", true), std::runtime_error);
    EXPECT_EQ(fakes.paster->clipboard(), "y");  // no restore after a failed keystroke
}

// Having no way to send keys is a result and not an error: the caller learns from LeftOnClipboard
// that the text still has to be pasted by hand.
TEST_F(Paste, WithoutAChordRouteTheTextStaysOnTheClipboard) {
    fakes.paster->no_keystroke_route = true;
    fakes.paster->copy_from_other_program("old");
    EXPECT_EQ(paste_text("dictated ", true), paste::Delivery::LeftOnClipboard);
    EXPECT_TRUE(fakes.paster->sent_keys().empty());
    EXPECT_EQ(fakes.paster->clipboard(), "dictated ");  // not restored: the user has yet to paste it
    // The route is looked for at each paste, so one that turns up later is used without a new
    // setup.
    fakes.paster->no_keystroke_route = false;
    EXPECT_EQ(paste_text("typed ", true), paste::Delivery::Pasted);
}

TEST_F(Paste, SendsTheChordTheFocusedWindowWants) {
    fakes.foreground->set_focused_class(platform::WindowClass{"gnome-terminal-server", "Gnome-terminal"});
    paste_text("in a terminal ", false);
    fakes.foreground->set_focused_class(platform::WindowClass{"xterm", "XTerm"});
    paste_text("in an xterm ", false);
    fakes.foreground->set_focused_class(platform::WindowClass{"gedit", "Gedit"});
    paste_text("in an editor ", false);
    // With no window class to go by, the chord falls back to Ctrl+V, the last one in the list
    // below.
    fakes.foreground->set_focused_class(std::nullopt);
    paste_text("somewhere unknown ", false);
    using platform::PasteKeys;
    EXPECT_EQ(fakes.paster->sent_keys(), (std::vector<PasteKeys>{PasteKeys::CtrlShiftV, PasteKeys::ShiftInsert,
                                                                 PasteKeys::CtrlV, PasteKeys::CtrlV}));
    EXPECT_EQ(fakes.paster->pastes(),
              (std::vector<std::string>{"in a terminal ", "in an xterm ", "in an editor ", "somewhere unknown "}));
}

// Either name alone is enough to pick a chord, and an empty one means it is not set. Names must
// match as a whole: "xtermish" and "NotXTerm" both contain xterm and still get Ctrl+V, the answer
// for everything unknown.
TEST(PasteKeys, TerminalsAndEmacsGetTheirOwnChord) {
    using platform::PasteKeys;
    struct Case {
        const char* instance;
        const char* class_name;
        PasteKeys keys;
    };
    const Case cases[] = {
        {"xterm", "XTerm", PasteKeys::ShiftInsert},
        {"urxvt", "URxvt", PasteKeys::ShiftInsert},
        {"emacs", "Emacs", PasteKeys::ShiftInsert},  // Ctrl+V scrolls there
        {"gnome-terminal-server", "Gnome-terminal", PasteKeys::CtrlShiftV},
        {"konsole", "konsole", PasteKeys::CtrlShiftV},
        {"Alacritty", "Alacritty", PasteKeys::CtrlShiftV},
        {"", "kitty", PasteKeys::CtrlShiftV},  // only one of the two names set
        {"st-256color", "", PasteKeys::CtrlShiftV},
        {"xfce4-terminal", "Xfce4-terminal", PasteKeys::CtrlShiftV},
        {"ombrel-test-textwin", "ombrel-test-textwin", PasteKeys::CtrlV},
        {"Navigator", "firefox", PasteKeys::CtrlV},
        {"libreoffice", "libreoffice-writer", PasteKeys::CtrlV},
        {"xtermish", "NotXTerm", PasteKeys::CtrlV},  // whole names only
        {"", "", PasteKeys::CtrlV},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paste::keys_for_application(c.instance, c.class_name), c.keys) << c.instance << " / " << c.class_name;
    }
}

TEST_F(Paste, WaitsForTheHotkeyToComeUpButNotForever) {
    fakes.key_state->set_down(0xA5, true);  // Right Alt still held
    auto start = std::chrono::steady_clock::now();
    // paste_text blocks this thread while it waits for the key, so the release has to come from
    // another one.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fakes.key_state->set_down(0xA5, false);
    });
    paste_text("a", false);
    release.join();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.3);
    EXPECT_LT(waited, 0.9);

    // This key never comes up. After MODIFIER_WAIT_S the paste goes ahead anyway, and the half
    // second on top is slack for a slow machine.
    fakes.key_state->set_down(0xA2, true);  // stuck left Ctrl
    start = std::chrono::steady_clock::now();
    paste_text("b", false);
    waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, paste::MODIFIER_WAIT_S);
    EXPECT_LT(waited, paste::MODIFIER_WAIT_S + 0.5);
    EXPECT_EQ(fakes.paster->pastes(), (std::vector<std::string>{"a", "b"}));
}

// A process name or application id decides by itself, whatever its case. A title counts only when
// a Chrome or Chromium window carries it, and the phrase may stand anywhere in it: "Chrome Remote
// Desktop" in Firefox is no match, nor is an xterm titled "remmina".
TEST(RemoteDetect, KnowsClientsByExecutableOrAppIdAndBrowsersByTitle) {
    struct Case {
        std::string process, title, app_id;
        bool remote;
    };
    for (const Case& c :
         {Case{"MSTSC.EXE", "", "", true}, Case{"mstsc.exe", "x", "", true}, Case{"remmina", "", "", true},
          Case{"xfreerdp3", "", "", true}, Case{"vncviewer", "", "", true}, Case{"x2goclient", "", "", true},
          Case{"parsecd", "", "", true}, Case{"sdl-freerdp3", "", "", true},
          Case{"chrome.exe", "Work – CHROME Remote Desktop", "", true},
          Case{"chromium", "Chrome Remote Desktop - host", "", true}, Case{"chrome", "Inbox - Gmail", "", false},
          Case{"firefox", "Chrome Remote Desktop", "", false}, Case{"", "", "", false},
          Case{"xterm", "remmina", "", false},
          // Wayland: no process, only the application id
          Case{"", "", "org.remmina.Remmina", true}, Case{"", "", "wlfreerdp", true},
          Case{"", "", "com.parsecgaming.parsec", true}, Case{"", "Chrome Remote Desktop - host", "chromium", true},
          Case{"", "Chrome Remote Desktop", "org.mozilla.firefox", false}, Case{"", "remmina", "foot", false}}) {
        EXPECT_EQ(remote_detect::is_remote_desktop(c.process, c.title, c.app_id), c.remote)
            << c.process << " / " << c.title << " / " << c.app_id;
    }
    // Looks up the lower-case form directly, for a client the table above leaves out.
    EXPECT_EQ(remote_detect::REMOTE_DESKTOP_EXECUTABLES().count("screenconnect.windowsclient.exe"), 1u);
}

TEST(RemoteDetect, AsksTheFocusedWindowAndNeverFails) {
    EXPECT_FALSE(remote_detect::is_remote_desktop_focused(nullptr));  // no service
    fake::FakeForeground foreground;
    EXPECT_FALSE(remote_detect::is_remote_desktop_focused(&foreground));  // no focused window
    // A client is known by its name alone: the title is empty, and the mixed case does not matter.
    foreground.set(platform::ForegroundWindow{"AnyDesk", ""});
    EXPECT_TRUE(remote_detect::is_remote_desktop_focused(&foreground));
}

class Remote : public ::testing::Test {
  protected:
    void SetUp() override {
        // Status 0 stands for a server that takes the request and stays silent; any other value is
        // sent back as the HTTP status.
        receiver.reply = [this](const RawRequest&) { return status == 0 ? std::string() : raw_reply(status, "ok"); };
        // Longer than the client is willing to wait, so in the silent cases it is the client that
        // gives up and not the server that hangs up.
        receiver.silence_ms = 5000;
        receiver.start();
    }
    remote::Receiver client;
    RawServer receiver;
    int status = 200;
};

// The path with its query and the text with its trailing space must reach the server unchanged.
// Success means exactly 200: even 201 and 204, which are successes in HTTP, give false.
TEST_F(Remote, SendsTheTextAndAcceptsOnly200) {
    LogCapture logs;
    EXPECT_TRUE(client.send_remote("Hallo Welt ", receiver.url() + "/paste?x=1", "key1"));
    auto req = receiver.requests().at(0);
    EXPECT_EQ(req.head.substr(0, req.head.find("\r\n")), "POST /paste?x=1 HTTP/1.1");
    EXPECT_EQ(req.body, R"({"text":"Hallo Welt "})");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("X-API-Key"), "key1");
    EXPECT_TRUE(logs.has("Text sent to remote receiver"));
    EXPECT_EQ(logs.at(log::Level::Warning),
              std::vector<std::string>{"Remote URL is not HTTPS — text sent in plaintext over the network"});

    for (int s : {201, 204, 500}) {
        status = s;
        // The upper-case scheme must be accepted as plain http. No key is passed here, so the
        // header has to be absent, not empty.
        EXPECT_FALSE(client.send_remote("x", "HTTP://127.0.0.1:" + std::to_string(receiver.port()) + "/"));
        EXPECT_TRUE(logs.has("Remote receiver returned " + std::to_string(s)));
    }
    EXPECT_FALSE(receiver.requests().back().has_header("X-API-Key"));
    // The plain-http warning came once for this client; a program run's next client warns again.
    auto plain_http_warnings = [&logs] {
        std::size_t warnings = 0;
        for (const auto& w : logs.at(log::Level::Warning)) {
            warnings += w.rfind("Remote URL is not HTTPS", 0) == 0;
        }
        return warnings;
    };
    // Four sends have gone over plain http by now, and only the first one warned.
    EXPECT_EQ(plain_http_warnings(), 1u);
    remote::Receiver next_run;
    // The result does not matter here, since `status` is still 500; the send is made for its
    // warning.
    next_run.send_remote("x", receiver.url());
    EXPECT_EQ(plain_http_warnings(), 2u);
}

TEST_F(Remote, FailedRequestsEndInFalse) {
    LogCapture logs;
    EXPECT_FALSE(client.send_remote("x", "not a url"));
    // The .invalid domain is reserved and never resolves, so this fails at the name lookup, with
    // or without a network.
    EXPECT_FALSE(client.send_remote("x", "https://no-such-host.invalid/"));
    EXPECT_TRUE(logs.has_prefix("Remote receiver unreachable ("));
    status = 0;  // silent
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.send_remote("x", receiver.url()));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The bounds enclose the client's own timeout and end below the server's 5 seconds of silence.
    EXPECT_GE(waited, 2.5);
    EXPECT_LT(waited, 4.5);
}

// Only scheme, host and port of the paste address are used: path, query and fragment give way to
// /health. The message shows the host in lower case and without its port.
TEST_F(Remote, TestConnectionAsksTheHealthAddress) {
    auto [ok, message] =
        client.test_connection("http://LOCALHOST:" + std::to_string(receiver.port()) + "/paste?x=1#frag", "k");
    EXPECT_TRUE(ok);
    EXPECT_EQ(message, "Connected to localhost");
    auto req = receiver.requests().at(0);
    EXPECT_EQ(req.head.substr(0, req.head.find("\r\n")), "GET /health HTTP/1.1");
    EXPECT_EQ(req.header("X-API-Key"), "k");

    status = 503;
    EXPECT_EQ(client.test_connection(receiver.url()).second, "Receiver returned HTTP 503");
    // Nothing listens at this address. A refused connection gets another message than the silent
    // server at the end, so the user can tell the two apart.
    EXPECT_EQ(client.test_connection(testing::refused_url()).second,
              "Could not reach receiver — check IP and that the receiver is running");
    // An address without a scheme does not get as far as a connection; it is reported as text like
    // the other failures, and nothing is thrown.
    auto [bad, text] = client.test_connection("192.168.1.5:8080");
    EXPECT_FALSE(bad);
    EXPECT_EQ(text.rfind("Connection test failed: ", 0), 0u) << text;
    status = 0;
    EXPECT_EQ(client.test_connection(receiver.url()).second, "Connection timed out");
}

}  // namespace
}  // namespace ombrel
