/*
 * Checks the format of a log line, the two places a record goes to, and the trace of nested
 * exceptions. The log is process-wide: init chooses the file, and later calls write there and to
 * standard output. A test that reads the file therefore calls init with a path in its own
 * temporary home first, and captures standard output around the writes.
 */
#include "ombrel/base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "testing/temp_home.h"

namespace ombrel {
namespace {

TEST(Log, LineFormatHasMillisecondsAfterACommaAndTheLevelName) {
    // The escaped braces expect the message's {} unchanged: format_line takes finished text and
    // must not treat it as a format string.
    const std::regex line(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[(INFO|WARNING|ERROR)\] message with \{\} braces)");
    for (auto level : {log::Level::Info, log::Level::Warning, log::Level::Error}) {
        std::string text = log::format_line(level, "message with {} braces");
        EXPECT_TRUE(std::regex_match(text, line)) << text;
    }
}

TEST(Log, FileIsEmptiedAtStartMirrorsStandardOutputAndDropsDebug) {
    testing::TempHome home;
    const std::string path = home.path("ombrel.log");
    home.write("ombrel.log", "old run\n");
    log::init(path);
    ::testing::internal::CaptureStdout();
    log::info("one {}", 1);
    log::write(log::Level::Debug, "not shown");
    log::warning("two");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string file = home.read("ombrel.log");
    // Compares the whole text, so a record missing from either side, or a timestamp that differs
    // between them, fails here.
    EXPECT_EQ(file, out);
    EXPECT_EQ(file.find("old run"), std::string::npos);
    EXPECT_EQ(file.find("not shown"), std::string::npos);
    EXPECT_NE(file.find("[INFO] one 1\n"), std::string::npos);
    EXPECT_NE(file.find("[WARNING] two\n"), std::string::npos);

    // Another start empties the file while this process keeps writing: the next record goes
    // to the new start of the file, not after a hole of zero bytes.
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    ::testing::internal::CaptureStdout();
    log::info("after");
    ::testing::internal::GetCapturedStdout();
    // The first byte has to be the 2 that begins the year of the timestamp. A writer that kept its
    // old offset after the truncation would leave zero bytes there instead.
    EXPECT_EQ(home.read("ombrel.log").substr(0, 1), "2");
    EXPECT_EQ(home.read("ombrel.log").find('\0'), std::string::npos);
    log::init("/nonexistent/folder/ombrel.log");  // no file: records still reach standard output
    ::testing::internal::CaptureStdout();
    log::error("still here");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("[ERROR] still here"), std::string::npos);
}

TEST(Log, FailureTraceNamesEachExceptionInTheChain) {
    try {
        try {
            throw std::out_of_range("index 7");
        } catch (...) {
            // Has to be called inside the catch block, because it stores the exception being
            // handled as the cause of the new one.
            std::throw_with_nested(std::runtime_error("cannot read the model"));
        }
    } catch (const std::exception& e) {
        auto lines = log::failure_trace(e);
        ASSERT_EQ(lines.size(), 2u);
        // Only looks for the name within the line: throw_with_nested throws a library type derived
        // from runtime_error, so the printed type may have more around it.
        EXPECT_NE(lines[0].find("std::runtime_error"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(": cannot read the model"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1], "  caused by std::out_of_range: index 7");

        testing::TempHome home;
        log::init(home.path("t.log"));
        ::testing::internal::CaptureStdout();
        log::error_with_trace(e, "Model download failed: {}", e.what());
        ::testing::internal::GetCapturedStdout();
        std::string file = home.read("t.log");
        // The newline and two spaces show that the trace follows its record as indented lines,
        // without a timestamp of their own.
        EXPECT_NE(file.find("[ERROR] Model download failed: cannot read the model\n  "), std::string::npos) << file;
        EXPECT_NE(file.find("\n  caused by std::out_of_range: index 7\n"), std::string::npos) << file;
    }
}

}  // namespace
}  // namespace ombrel
