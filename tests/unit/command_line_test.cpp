#include "ombrel/app/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ombrel/capture/control_socket.h"
#include "testing/temp_home.h"

namespace ombrel::app {
namespace {

TEST(CommandLine, ReadsEachOptionAndRefusesTheRest) {
    struct Case {
        std::vector<std::string> args;
        Command command;
        bool refused;
    };
    const Case cases[] = {
        {{}, Command::run, false},
        {{"--help"}, Command::help, false},
        {{"-h"}, Command::help, false},
        {{"--version"}, Command::version, false},
        {{"--verbose"}, Command::run, true},
        {{"-v"}, Command::run, true},
        {{"version"}, Command::run, true},
        {{"--version=1"}, Command::run, true},
        {{""}, Command::run, true},
        {{"--help", "--version"}, Command::run, true},
        {{"--press"}, Command::press, false},
        {{"--release"}, Command::release, false},
        {{"--toggle"}, Command::toggle, false},
        {{"--press", "--release"}, Command::run, true},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) {
            shown += "[" + a + "]";
        }
        auto parsed = parse_command_line(c.args);
        EXPECT_EQ(!parsed.error.empty(), c.refused) << shown;
        if (!c.refused) {
            EXPECT_EQ(parsed.command, c.command) << shown;
        }
    }
    EXPECT_NE(parse_command_line({"--bogus"}).error.find("'--bogus'"), std::string::npos);
}

TEST(CommandLine, UsageListsEveryOptionAndVersionNamesTheBuild) {
    const auto usage = usage_text();
    EXPECT_EQ(usage.rfind("Usage: ombrel", 0), 0u);
    EXPECT_NE(usage.find("-h, --help"), std::string::npos);
    EXPECT_NE(usage.find("--version"), std::string::npos);
    EXPECT_EQ(version_text(), std::string("ombrel ") + OMBREL_VERSION + "\n");
}

TEST(CommandLine, EarlyCommandsEndWithTheirStatus) {
    EXPECT_EQ(run_early_command(parse_command_line({"--version"})), 0);
    EXPECT_EQ(run_early_command(parse_command_line({"--help"})), 0);
    EXPECT_EQ(run_early_command(parse_command_line({"--nope"})), 2);
    EXPECT_EQ(run_early_command(parse_command_line({})), -1);
}

// A key command with no instance listening says so on standard error and fails.
TEST(CommandLine, KeyCommandWithoutAnInstanceFails) {
    testing::TempHome home;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("XDG_RUNTIME_DIR", home.dir().c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_early_command(parse_command_line({"--press"})), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(control_socket::NOT_RUNNING) + '\n');
    if (old != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
}  // namespace ombrel::app
