// The GlobalShortcuts route against a stand-in portal on a private session bus.
#include "ombrel/wayland/portal_shortcuts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/capture/hotkey_routes.h"
#include "testing/temp_home.h"

extern char** environ;

namespace ombrel::wayland_platform {
namespace {

const std::string HERE = OMBREL_SOURCE_DIR "/tests/wayland";
constexpr std::uint32_t RIGHT_ALT = 0xA5;

pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void end(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

// A private bus, optionally with the stand-in portal on it, as this process's session bus.
class PrivateBus {
  public:
    explicit PrivateBus(const std::vector<std::string>& portal_flags, bool with_portal = true) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        bus_ = spawn(
            {"/usr/bin/dbus-daemon", "--config-file=" + HERE + "/session-bus.conf", "--nofork", "--print-address=1"},
            out[1]);
        ::close(out[1]);
        std::string address;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            address += c;
        }
        ::close(out[0]);
        EXPECT_FALSE(address.empty()) << "dbus-daemon gave no address";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        if (!with_portal) {
            return;
        }
        const std::string ready = home_.path("portal.ready");
        std::vector<std::string> args{"/usr/bin/python3", HERE + "/portal_standin.py", ready};
        args.insert(args.end(), portal_flags.begin(), portal_flags.end());
        portal_ = spawn(args);
        for (int i = 0; i < 200 && !std::filesystem::exists(ready); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_TRUE(std::filesystem::exists(ready)) << "stand-in portal did not start";
    }
    ~PrivateBus() {
        end(portal_);
        end(bus_);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    // Calls the stand-in's test interface; returns dbus-send's printed reply.
    std::string control(const std::string& method, const std::string& arg = "") {
        std::string cmd =
            "dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/ombrel/test "
            "org.ombrel.Test." +
            method + (arg.empty() ? "" : " string:" + arg);
        std::string reply;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p) != nullptr) {
                reply += buf;
            }
            ::pclose(p);
        }
        return reply;
    }
    int count_calls(const std::string& prefix) {
        const std::string calls = control("Calls");
        int n = 0;
        for (std::size_t pos = 0; (pos = calls.find("\"" + prefix, pos)) != std::string::npos; ++pos) {
            ++n;
        }
        return n;
    }

  private:
    testing::TempHome home_;
    pid_t bus_ = -1;
    pid_t portal_ = -1;
};

struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<platform::KeyEvent> seen;
    int revoked = 0;

    std::function<void(const platform::KeyEvent&)> sink() {
        return [this](const platform::KeyEvent& ev) {
            std::lock_guard guard(mutex);
            seen.push_back(ev);
            changed.notify_all();
        };
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= count; });
    }
};

TEST(PortalShortcuts, BindsOnceAndHoldsTheHotkeyWhileTheShortcutIsActive) {
    PrivateBus bus({});
    Events events;
    {
        PortalShortcuts portal([] { return RIGHT_ALT; }, nullptr, 10.0);
        ASSERT_TRUE(portal.start(events.sink()));
        EXPECT_EQ(portal.trigger_description(), "Right Alt");
        EXPECT_EQ(bus.count_calls("BindShortcuts push-to-talk Alt_R Push to talk (hold to dictate)"), 1);

        bus.control("Press", "push-to-talk");
        ASSERT_TRUE(events.wait_for(1));
        EXPECT_TRUE(portal.is_down(RIGHT_ALT));
        EXPECT_FALSE(portal.is_down(0xA3));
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
    std::atomic<int> revoked{0};
    PortalShortcuts portal([] { return RIGHT_ALT; }, [&revoked] { ++revoked; }, 10.0);
    ASSERT_TRUE(portal.start(events.sink()));
    bus.control("Press", "push-to-talk");
    ASSERT_TRUE(events.wait_for(1));
    bus.control("CloseSessions");
    ASSERT_TRUE(events.wait_for(2));
    EXPECT_FALSE(events.seen[1].down) << "a held key is released when the session goes";
    EXPECT_EQ(revoked.load(), 1);
    EXPECT_FALSE(portal.is_down(RIGHT_ALT));
    portal.stop();
    EXPECT_EQ(bus.count_calls("Close"), 0) << "a closed session is not closed again";
}

}  // namespace
}  // namespace ombrel::wayland_platform
