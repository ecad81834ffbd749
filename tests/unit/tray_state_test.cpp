// The tray's state: the one-shot notices, the icon and tray registries, the held notices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ombrel/app/tray_state.h"
#include "ombrel/base/log.h"
#include "ombrel/fake/fake.h"
#include "ombrel/fake/tray.h"
#include "ombrel/platform/platform.h"

using namespace ombrel;

TEST(TrayState, RateLimitNoticeShowsOneBoxAndOpensConsoleOnYes) {
    auto boxes = std::make_shared<fake::FakeMessageBoxes>();
    boxes->answer = platform::BoxAnswer::Yes;
    auto desktop = std::make_shared<fake::FakeDesktop>();
    auto p = std::make_shared<platform::Platform>();
    p->boxes = boxes;
    p->desktop = desktop;
    app::TrayState tray(p);

    std::vector<std::thread> callers;
    // Holds the eight threads back until all have been created, so their calls overlap as far as
    // possible and put the show-once rule under pressure.
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            while (!go) {
                std::this_thread::yield();
            }
            tray.notify_rate_limited();
        });
    }
    go = true;
    for (auto& t : callers) {
        t.join();
    }
    // The box need not be up when notify_rate_limited returns, so joining the callers is not
    // enough and the test waits for it.
    ASSERT_TRUE(boxes->wait_for(1));
    tray.notify_rate_limited();  // a later call shows nothing
    // The absence of a second box cannot be waited for, so the test gives one time to appear
    // before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(boxes->count(), 1u);
    const auto shown = boxes->boxes();
    EXPECT_EQ(shown[0].title, "Ombrel — Shared AI is busy");
    EXPECT_EQ(shown[0].text,
              "Our free AI service is at capacity right now. Your transcription came through, but without the "
              "custom template formatting.\n\nFor instant, unlimited use, add your own free Groq API key in "
              "Settings.\n\nOpen Groq console now?");
    EXPECT_EQ(shown[0].icon, platform::BoxIcon::Information);
    EXPECT_EQ(shown[0].buttons, platform::BoxButtons::YesNo);
    // The console is opened after the box is answered, possibly later than this point. Polling
    // allows up to 100 steps of 10 ms, about one second.
    for (int i = 0; i < 100 && desktop->opened().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(desktop->opened(), std::vector<std::string>{"https://console.groq.com/keys"});
}

TEST(TrayState, RateLimitNoticeWithoutBoxServiceLogsAndStaysSpent) {
    // A fresh Platform has no message boxes set, so the notice has nowhere to appear and ends in a
    // warning.
    auto p = std::make_shared<platform::Platform>();
    app::TrayState tray(p);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> warnings;
    log::set_observer([&](log::Level level, const std::string& message) {
        if (level == log::Level::Warning) {
            std::lock_guard lock(mutex);
            warnings.push_back(message);
            cv.notify_all();
        }
    });
    tray.notify_rate_limited();
    {
        // The braces release the lock before the next notice, because the observer needs the same
        // mutex to record a warning.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !warnings.empty(); }));
        EXPECT_EQ(warnings[0], "rate-limit popup failed: no message box service");
    }
    auto boxes = std::make_shared<fake::FakeMessageBoxes>();
    boxes->answer = platform::BoxAnswer::No;
    p->boxes = boxes;  // the platform's services are read when the question is asked
    // A box service is available now, yet nothing may be shown: the failed attempt has already
    // used up the single notice.
    tray.notify_rate_limited();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(boxes->count(), 0u);
    log::set_observer({});
}

TEST(TrayState, TranscribingFlag) {
    // No platform is needed for the flag, so null is passed.
    app::TrayState tray(nullptr);
    EXPECT_FALSE(tray.is_transcribing());
    tray.set_transcribing(true);
    EXPECT_TRUE(tray.is_transcribing());
    tray.set_transcribing(false);
    EXPECT_FALSE(tray.is_transcribing());
}

TEST(TrayState, NotificationsGoThroughTheRegisteredIconOnly) {
    app::TrayState tray(nullptr);
    // The message comes first and the title second, while the fake icon records them as
    // title|message. A notice sent before an icon is registered this way is dropped, not held for
    // later.
    tray.notify("before", "tray");  // nothing registered: nothing happens
    auto icon = std::make_shared<fake::FakeTrayIcon>();
    tray.set_tray_icon(icon);
    EXPECT_EQ(tray.get_tray_icon(), icon);
    tray.notify("Fetching v1.8.0...", "Downloading update");
    EXPECT_EQ(icon->notes(), std::vector<std::string>{"Downloading update|Fetching v1.8.0..."});
}

// A full disk fails every save: each store is told once per tray state, and a tray state of
// its own (the next run, another test) tells again.
TEST(TrayState, SaveFailuresAreToldOncePerStore) {
    auto icon = std::make_shared<fake::FakeTrayIcon>();
    const std::string HISTORY =
        "Ombrel — Not saved|Your dictation history could not be saved. Check that the disk is "
        "not full and that your Ombrel folder can be written to; the log has the details.";
    const std::string SETTINGS =
        "Ombrel — Not saved|Your settings could not be saved. Check that the disk is not "
        "full and that your Ombrel folder can be written to; the log has the details.";
    {
        // The inner scope ends this tray state before the next one starts. The icon is shared by
        // both, so its notes add up across the two.
        app::TrayState tray(nullptr);
        tray.set_tray_icon(icon);
        // The two stores take turns, so remembering only the last one told would not be enough:
        // six calls must leave exactly two notes.
        for (int i = 0; i < 3; ++i) {
            tray.notify_save_failed("Your dictation history");
            tray.notify_save_failed("Your settings");
        }
        EXPECT_EQ(icon->notes(), (std::vector<std::string>{HISTORY, SETTINGS}));
    }
    app::TrayState next(nullptr);
    next.set_tray_icon(icon);
    // The new tray state has told nothing yet, so the settings notice appears again as the third
    // note.
    next.notify_save_failed("Your settings");
    EXPECT_EQ(icon->notes(), (std::vector<std::string>{HISTORY, SETTINGS, SETTINGS}));
}

// What the layers below the tray report before it runs (a broken seal.key found while the
// configuration loads) is shown when the tray registers its icon, not lost.
TEST(TrayState, TheHeldNotifierKeepsNoticesUntilTheTrayRuns) {
    app::TrayState tray(nullptr);
    auto notifier = tray.held_notifier();
    // This notifier takes the title first and the message second, the reverse of
    // TrayState::notify.
    notifier->notify("Ombrel — Saved API keys unreadable", "Enter your API keys again");
    // With the notice above, eleven are waiting before any icon exists. At most four may be
    // replayed, and the first one must be among them, since it tells the user what to do.
    for (int i = 0; i < 10; ++i) {
        notifier->notify("flood", std::to_string(i));
    }
    auto icon = std::make_shared<fake::FakeTrayIcon>();
    tray.set_tray_icon(icon);
    auto notes = icon->notes();
    ASSERT_GE(notes.size(), 2u);
    EXPECT_LE(notes.size(), 4u);  // a flood before the tray is not replayed whole
    EXPECT_EQ(notes[0], "Ombrel — Saved API keys unreadable|Enter your API keys again");
    // With an icon registered, the notifier passes the notice on at once instead of holding it.
    notifier->notify("later", "shown at once");
    EXPECT_EQ(icon->notes().back(), "later|shown at once");
    // Registering again replays nothing.
    tray.set_tray_icon(icon);
    // The one extra note is "later"; the held notices were used up by the first registration.
    EXPECT_EQ(icon->notes().size(), notes.size() + 1);
}

TEST(TrayState, MenuRefreshWithoutTrayDoesNothingAndFailuresAreSwallowed) {
    std::vector<std::string> warnings;
    log::set_observer([&](log::Level level, const std::string& m) {
        if (level == log::Level::Warning) {
            warnings.push_back(m);
        }
    });
    app::TrayState tray(nullptr);
    tray.request_menu_refresh();
    // No tray is active, so this banner goes nowhere. It is not delivered later either: the tray
    // registered below sees only n1.
    tray.set_banner(Json{{"text", "x"}});
    EXPECT_TRUE(warnings.empty());

    fake::FakeActiveTray t;
    // The tray state gets a plain pointer to a local object, which must stay alive for as long as
    // it is registered.
    tray.set_active_tray(&t);
    tray.request_menu_refresh();
    tray.set_banner(Json{{"id", "n1"}, {"text", "hello"}});
    // From here the fake tray fails. The request must not pass that failure on to its caller but
    // log it as the single warning checked at the end.
    t.fail = true;
    EXPECT_NO_THROW(tray.request_menu_refresh());
    // The fake is declared after the tray state and so destroyed before it; unregistering here
    // leaves no pointer to a dead object.
    tray.set_active_tray(nullptr);
    // The observer refers to the local warnings list, so it is removed before that list goes out
    // of scope.
    log::set_observer({});
    EXPECT_EQ(t.refreshes, 2);
    ASSERT_EQ(t.banners().size(), 1u);
    EXPECT_EQ(t.banners()[0]["id"], "n1");
    EXPECT_EQ(warnings, std::vector<std::string>{"request_menu_refresh failed: menu gone"});
}
