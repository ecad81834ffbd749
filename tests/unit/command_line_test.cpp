#include "ombrel/app/command_line.h"

#include <gtest/gtest.h>

namespace ombrel::app {
namespace {

TEST(CommandLine, ReadsEachOptionAndRefusesTheRest) {
    struct Case {
        std::vector<std::string> args;
        Command command;
        bool refused;
    };
    const Case cases[] = {
        {{}, Command::run, false},           {{"--help"}, Command::help, false},
        {{"-h"}, Command::help, false},      {{"--version"}, Command::version, false},
        {{"--verbose"}, Command::run, true}, {{"-v"}, Command::run, true},
        {{"version"}, Command::run, true},   {{"--version=1"}, Command::run, true},
        {{""}, Command::run, true},          {{"--help", "--version"}, Command::run, true},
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

}  // namespace
}  // namespace ombrel::app
