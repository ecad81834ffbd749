// The GlobalShortcuts route against a stand-in portal on a private session bus.
#include "ombrel/wayland/portal_shortcuts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/capture/hotkey_routes.h"
#include "ombrel/wayland/evdev_keyboard.h"
#include "wayland/private_bus.h"

namespace ombrel::wayland_platform {
namespace {

constexpr std::uint32_t RIGHT_ALT = 0xA5;
using test::Events;
using test::PrivateBus;

TEST(PortalShortcuts, BindsOnceAndHoldsTheHotkeyWhileTheShortcutIsActive) {
    // Has to exist before the portal object, since it sets the session bus address that the portal
    // connects through.
    PrivateBus bus({});
    Events events;
    {
        // The inner scope destroys this object before the second one starts, as if the application
        // had been restarted while the desktop kept running.
        PortalShortcuts portal([] { return RIGHT_ALT; }, nullptr, 10.0);
        ASSERT_TRUE(portal.start(events.sink()));
        EXPECT_EQ(portal.trigger_description(), "Right Alt");
        // The prefix covers the shortcut id, the trigger and the description, so a change in any
        // of them makes the count 0.
        EXPECT_EQ(bus.count_calls("BindShortcuts push-to-talk Alt_R Push to talk (hold to dictate)"), 1);

        bus.control("Press", "push-to-talk");
        ASSERT_TRUE(events.wait_for(1));
        EXPECT_TRUE(portal.is_down(RIGHT_ALT));
        EXPECT_FALSE(portal.is_down(0xA3));
        // Sent between the press and the release of our own shortcut, so an event wrongly made
        // from it would be among those counted below.
        bus.control("Press", "another-app-shortcut");
        bus.control("Release", "push-to-talk");
        ASSERT_TRUE(events.wait_for(2));
        EXPECT_FALSE(portal.is_down(RIGHT_ALT));
        portal.stop();
    }
    ASSERT_EQ(events.seen.size(), 2u) << "a shortcut of another id is not ours";
    EXPECT_TRUE(events.seen[0].down);
    EXPECT_EQ(events.seen[0].vk, RIGHT_ALT);
    EXPECT_FALSE(events.seen[1].down);
    EXPECT_EQ(bus.count_calls("Close"), 1) << "the session is closed on stop";

    // The next run finds the shortcut the desktop keeps and does not ask again.
    PortalShortcuts again([] { return RIGHT_ALT; }, nullptr, 10.0);
    ASSERT_TRUE(again.start(events.sink()));
    EXPECT_EQ(again.trigger_description(), "Right Alt");
    EXPECT_EQ(bus.count_calls("BindShortcuts"), 1);
    EXPECT_EQ(bus.count_calls("ListShortcuts"), 2);
}

// Whatever way the portal fails, start() has to return false soon, leaving no route that hears
// keys and the setup advice in place.
TEST(PortalShortcuts, RefusedFailingOrMissingPortalsLeaveTheOtherRoutes) {
    struct Row {
        const char* what;
        std::vector<std::string> flags;
        bool with_portal;
    };
    const Row rows[] = {
        {"the user refuses the shortcut", {"--refuse"}, true},
        {"the portal answers with errors", {"--error"}, true},
        {"no portal on the bus", {}, false},
    };
    for (const Row& row : rows) {
        PrivateBus bus(row.flags, row.with_portal);
        auto portal = std::make_shared<PortalShortcuts>([] { return RIGHT_ALT; }, nullptr, 10.0);
        const auto started = std::chrono::steady_clock::now();
        // The portal is the only route, so its failure leaves nothing to fall back on and the
        // advice text must come through.
        HotkeyRoutes routes({{"GlobalShortcuts portal", portal, portal}}, nullptr, nullptr,
                            [] { return std::string("advice"); });
        Events events;
        EXPECT_FALSE(routes.start(events.sink())) << row.what;
        EXPECT_FALSE(routes.hears_keys()) << row.what;
        EXPECT_EQ(routes.setup_advice(), "advice") << row.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << row.what << ": no waiting";
    }
}

TEST(PortalShortcuts, ARevokedSessionReleasesTheKeyAndTellsTheUser) {
    PrivateBus bus({});
    Events events;
    // Atomic because the callback raises it on the portal's thread while the test polls it.
    std::atomic<int> revoked{0};
    PortalShortcuts portal([] { return RIGHT_ALT; }, [&revoked] { ++revoked; }, 10.0);
    ASSERT_TRUE(portal.start(events.sink()));
    bus.control("Press", "push-to-talk");
    ASSERT_TRUE(events.wait_for(1));
    bus.control("CloseSessions");
    // Counts are cumulative: the press was the first event, so the second can only be the release
    // made when the session closed.
    ASSERT_TRUE(events.wait_for(2));
    EXPECT_FALSE(events.seen[1].down) << "a held key is released when the session goes";
    // The user is told on the portal's thread just after the release reaches the listener.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (revoked.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(revoked.load(), 1);
    EXPECT_FALSE(portal.is_down(RIGHT_ALT));
    portal.stop();
    // The desktop ended this session itself, so stop() must not send a Close for it.
    EXPECT_EQ(bus.count_calls("Close"), 0) << "a closed session is not closed again";
}

// The desktop takes the shortcut back while running: the keyboard devices take over where they can
// be read, else only the commands are left and the advice says what to set up; told once.
TEST(PortalShortcuts, ARevokedShortcutHandsOverToTheNextRoute) {
    for (const bool keyboard_readable : {true, false}) {
        SCOPED_TRACE(keyboard_readable ? "a readable keyboard" : "no readable keyboard");
        PrivateBus bus({});
        // The pipe plays the readable keyboard: events written to fds[1] are read from fds[0]. The
        // empty folder plays a machine where no keyboard can be opened.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        char tmpl[] = "/tmp/ombrel-evdev-XXXXXX";
        const std::string empty_dir = ::mkdtemp(tmpl);
        auto evdev = keyboard_readable ? std::make_shared<EvdevKeyboard>(std::vector<int>{fds[0]})
                                       : std::make_shared<EvdevKeyboard>(empty_dir);
        std::shared_ptr<HotkeyRoutes> routes;
        // Portal and routes need each other: the routes take the finished portal, and its callback
        // has to reach the routes. Capturing the still empty pointer by reference solves this, as
        // it is filled before start() and so before a session can be revoked.
        auto portal = std::make_shared<PortalShortcuts>([] { return RIGHT_ALT; },
                                                        [&routes] { routes->route_lost("portal"); }, 10.0);
        routes = std::make_shared<HotkeyRoutes>(
            std::vector<HotkeyRoutes::Route>{{"portal", portal, portal}, {"evdev", evdev, evdev}}, nullptr, nullptr,
            [] { return std::string("advice"); });
        // The notice can arrive on another thread, so the list is written and read under this
        // mutex.
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> notices;
        routes->set_fallback_notice([&](const std::string& lost, const std::string& now) {
            std::lock_guard guard(mutex);
            notices.emplace_back(lost, now);
        });
        Events events;
        ASSERT_TRUE(routes->start(events.sink()));
        ASSERT_EQ(routes->active_route(), "portal");
        bus.control("Press", "push-to-talk");
        ASSERT_TRUE(events.wait_for(1));
        bus.control("CloseSessions");
        ASSERT_TRUE(events.wait_for(2));
        EXPECT_FALSE(events.seen[1].down) << "the held key is released";
        for (int i = 0; i < 200; ++i) {
            std::lock_guard guard(mutex);
            if (!notices.empty()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        {
            std::lock_guard guard(mutex);
            // Exactly one notice, even though losing the portal also released a key. An empty
            // second name means that no route was left to take over.
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].first, "portal");
            EXPECT_EQ(notices[0].second, keyboard_readable ? "evdev" : "");
        }
        EXPECT_EQ(routes->active_route(), keyboard_readable ? "evdev" : "");
        EXPECT_EQ(routes->hears_keys(), keyboard_readable);
        EXPECT_EQ(routes->setup_advice(), keyboard_readable ? "" : "advice");
        if (keyboard_readable) {
            // A key press is two records, the key itself and the report that closes it. The array
            // is zeroed, so the second record's code is already SYN_REPORT, which is 0.
            input_event press[2] = {};
            press[0].type = EV_KEY;
            press[0].code = KEY_RIGHTALT;
            press[0].value = 1;
            press[1].type = EV_SYN;
            ASSERT_EQ(::write(fds[1], press, sizeof press), static_cast<ssize_t>(sizeof press));
            // The third event overall: press and release came through the portal, this one from
            // the pipe.
            ASSERT_TRUE(events.wait_for(3)) << "the keyboard devices hear the hotkey now";
            EXPECT_TRUE(events.seen[2].down);
            EXPECT_TRUE(routes->is_down(RIGHT_ALT));
        } else {
            ::close(fds[0]);
        }
        routes->stop();
        ::close(fds[1]);
        ::rmdir(empty_dir.c_str());
        // After stop() no route is active, whether or not the keyboard had taken over.
        EXPECT_EQ(routes->active_route(), "");
    }
}

}  // namespace
}  // namespace ombrel::wayland_platform
