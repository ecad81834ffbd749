/*
 * Starts a D-Bus daemon for one test, exports its address to this process and, if asked, starts a
 * scripted portal that inherits it. The order matters: the address must be read from the daemon
 * before the portal or the code under test can connect. Tests then steer the portal with control()
 * and check what it recorded with count_calls() and calls(). Events collects key events from other
 * threads and lets a test wait until enough have come.
 */
#pragma once
// A private session bus for one test, optionally with the stand-in portal (portal_standin.py) on
// it, installed as this process's session bus; and a sink that collects key events.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/platform/keyboard.h"
#include "testing/temp_home.h"

extern char** environ;

namespace ombrel::wayland_platform::test {

inline const std::string HERE = OMBREL_SOURCE_DIR "/tests/wayland";
// Starts args[0] without a PATH search, so it must be a full path. Returns -1 if the start fails,
// which end() accepts. With stdout_fd the child's standard output goes there; otherwise it shares
// ours.
inline pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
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

// The check matters beyond skipping unstarted children: kill() with -1 would signal every process
// this user may signal. Waiting afterwards reaps the child.
inline void end(pid_t pid) {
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
        // Our copy of the write end is closed by now, so a daemon that dies early ends the loop
        // with an empty address instead of blocking it.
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
        // Polls for the file up to 200 times 25 ms, about 5 s.
        for (int i = 0; i < 200 && !std::filesystem::exists(ready); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_TRUE(std::filesystem::exists(ready)) << "stand-in portal did not start";
    }
    ~PrivateBus() {
        // The portal goes first, while the bus it is connected to still runs.
        end(portal_);
        end(bus_);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    // Calls the stand-in's test interface; returns dbus-send's printed reply.
    std::string control(const std::string& method, const std::string& arg = "") {
        // The command passes through a shell unquoted, so method and arg have to be plain words
        // such as push-to-talk. An empty arg sends no argument.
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
        // The leading quote ties the match to the start of a recorded call, so the prefix is not
        // counted in the middle of one.
        for (std::size_t pos = 0; (pos = calls.find("\"" + prefix, pos)) != std::string::npos; ++pos) {
            ++n;
        }
        return n;
    }

    // The recorded calls that start with `prefix`, in order.
    std::vector<std::string> calls(const std::string& prefix) {
        std::vector<std::string> out;
        const std::string reply = control("Calls");
        const std::string quoted = "\"" + prefix;
        for (std::size_t pos = 0; (pos = reply.find(quoted, pos)) != std::string::npos;) {
            // A call ends at a quote followed by a line break. For "Close" with its opening quote
            // at 0, the closing one is at 6, so 5 characters are taken from position 1.
            const std::size_t close = reply.find("\"\n", pos + 1);
            out.push_back(reply.substr(pos + 1, close - pos - 1));
            pos = close;
        }
        return out;
    }
    testing::TempHome& home() { return home_; }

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

    // The returned function keeps a pointer to this object, which must be alive whenever it is
    // called.
    std::function<void(const platform::KeyEvent&)> sink() {
        return [this](const platform::KeyEvent& ev) {
            std::lock_guard guard(mutex);
            seen.push_back(ev);
            changed.notify_all();
        };
    }
    // Waits for the total seen so far, not for new events, and gives false after 5 s.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= count; });
    }
};

}  // namespace ombrel::wayland_platform::test
