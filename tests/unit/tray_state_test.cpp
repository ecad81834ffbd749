// The tray's process-wide state: the one-shot rate-limit notice, the icon and tray registries.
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

TEST(TrayState, RateLimitNoticeShowsOneBoxPerProcessAndOpensConsoleOnYes) {
    tray_state::reset_for_tests();
    auto boxes = std::make_shared<fake::FakeMessageBoxes>();
    boxes->answer = platform::BoxAnswer::Yes;
    auto desktop = std::make_shared<fake::FakeDesktop>();
    platform::Platform p;
    p.boxes = boxes;
    p.desktop = desktop;
    platform::install(p);

    std::vector<std::thread> callers;
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            while (!go) {
                std::this_thread::yield();
            }
            tray_state::notify_rate_limited();
        });
    }
    go = true;
    for (auto& t : callers) {
        t.join();
    }
    ASSERT_TRUE(boxes->wait_for(1));
    tray_state::notify_rate_limited();  // a later call in the same process shows nothing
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
    for (int i = 0; i < 100 && desktop->opened().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(desktop->opened(), std::vector<std::string>{"https://console.groq.com/keys"});
    platform::install({});
}

TEST(TrayState, RateLimitNoticeWithoutBoxServiceLogsAndStaysSpent) {
    tray_state::reset_for_tests();
    platform::install({});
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
    tray_state::notify_rate_limited();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !warnings.empty(); }));
        EXPECT_EQ(warnings[0], "rate-limit popup failed: no message box service");
    }
    auto boxes = std::make_shared<fake::FakeMessageBoxes>();
    boxes->answer = platform::BoxAnswer::No;
    platform::Platform p;
    p.boxes = boxes;
    platform::install(p);
    tray_state::notify_rate_limited();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(boxes->count(), 0u);
    log::set_observer({});
    platform::install({});
}

TEST(TrayState, TranscribingFlag) {
    tray_state::reset_for_tests();
    EXPECT_FALSE(tray_state::is_transcribing());
    tray_state::set_transcribing(true);
    EXPECT_TRUE(tray_state::is_transcribing());
    tray_state::set_transcribing(false);
    EXPECT_FALSE(tray_state::is_transcribing());
}

TEST(TrayState, NotificationsGoThroughTheRegisteredIconOnly) {
    tray_state::set_tray_icon(nullptr);
    tray_state::notify("before", "tray");  // nothing registered: nothing happens
    auto icon = std::make_shared<fake::FakeTrayIcon>();
    tray_state::set_tray_icon(icon);
    EXPECT_EQ(tray_state::get_tray_icon(), icon);
    tray_state::notify("Fetching v1.8.0...", "Downloading update");
    EXPECT_EQ(icon->notes(), std::vector<std::string>{"Downloading update|Fetching v1.8.0..."});
    tray_state::set_tray_icon(nullptr);
}

// What the layers below the tray report before it runs (a broken seal.key found while the
// configuration loads) is shown when the tray registers its icon, not lost.
TEST(TrayState, TheHeldNotifierKeepsNoticesUntilTheTrayRuns) {
    tray_state::reset_for_tests();
    tray_state::set_tray_icon(nullptr);
    auto notifier = tray_state::held_notifier();
    notifier->notify("Ombrel — Saved API keys unreadable", "Enter your API keys again");
    for (int i = 0; i < 10; ++i) {
        notifier->notify("flood", std::to_string(i));
    }
    auto icon = std::make_shared<fake::FakeTrayIcon>();
    tray_state::set_tray_icon(icon);
    auto notes = icon->notes();
    ASSERT_GE(notes.size(), 2u);
    EXPECT_LE(notes.size(), 4u);  // a flood before the tray is not replayed whole
    EXPECT_EQ(notes[0], "Ombrel — Saved API keys unreadable|Enter your API keys again");
    notifier->notify("later", "shown at once");
    EXPECT_EQ(icon->notes().back(), "later|shown at once");
    // Registering again replays nothing.
    tray_state::set_tray_icon(icon);
    EXPECT_EQ(icon->notes().size(), notes.size() + 1);
    tray_state::set_tray_icon(nullptr);
}

TEST(TrayState, MenuRefreshWithoutTrayDoesNothingAndFailuresAreSwallowed) {
    std::vector<std::string> warnings;
    log::set_observer([&](log::Level level, const std::string& m) {
        if (level == log::Level::Warning) {
            warnings.push_back(m);
        }
    });
    tray_state::set_active_tray(nullptr);
    tray_state::request_menu_refresh();
    tray_state::set_banner(Json{{"text", "x"}});
    EXPECT_TRUE(warnings.empty());

    fake::FakeActiveTray t;
    tray_state::set_active_tray(&t);
    tray_state::request_menu_refresh();
    tray_state::set_banner(Json{{"id", "n1"}, {"text", "hello"}});
    t.fail = true;
    EXPECT_NO_THROW(tray_state::request_menu_refresh());
    tray_state::set_active_tray(nullptr);
    log::set_observer({});
    EXPECT_EQ(t.refreshes, 2);
    ASSERT_EQ(t.banners().size(), 1u);
    EXPECT_EQ(t.banners()[0]["id"], "n1");
    EXPECT_EQ(warnings, std::vector<std::string>{"request_menu_refresh failed: menu gone"});
}
