/*
 * Checks that switching autostart on and off writes and removes a desktop entry under
 * XDG_CONFIG_HOME, and that the Exec line is escaped correctly. The fixture points that variable
 * at a temporary home before a test body runs, so the user's own autostart folder is left alone.
 */
#include "ombrel/app/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ombrel/base/atomic_file.h"
#include "testing/temp_home.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// XDG_CONFIG_HOME in a private folder for the test's life.
class Autostart : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", home_.dir().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
    std::string entry() const { return home_.path("autostart/ombrel.desktop"); }
    testing::TempHome home_;
};

TEST_F(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
    EXPECT_EQ(autostart::entry_path(), entry());
    EXPECT_FALSE(autostart::is_enabled());

    autostart::enable("/usr/bin/ombrel");  // the autostart folder does not exist yet
    EXPECT_TRUE(autostart::is_enabled());
    const std::string text = read_file(entry()).value_or("");
    // rfind with position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=/usr/bin/ombrel\n"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(home_.path("autostart")), fs::directory_iterator()), 1)
        << "only the entry, no temporary file";

    autostart::disable();
    EXPECT_FALSE(autostart::is_enabled());
    EXPECT_FALSE(fs::exists(entry()));
    // Disabling when no entry exists is not an error.
    EXPECT_NO_THROW(autostart::disable());
}

TEST_F(Autostart, AnEntryTheDesktopHidIsOff) {
    fs::create_directories(home_.path("autostart"));
    // In a desktop entry, Hidden=true means the same as a deleted file, so the file exists but
    // autostart is off. Enabling again must get rid of that line.
    home_.write("autostart/ombrel.desktop", "[Desktop Entry]\nType=Application\nExec=ombrel\nHidden=true\n");
    EXPECT_FALSE(autostart::is_enabled());
    autostart::enable("/usr/bin/ombrel");
    EXPECT_TRUE(autostart::is_enabled());
}

TEST_F(Autostart, FailuresAreReported) {
    // A bare program name is refused, and before any file is written.
    EXPECT_THROW(autostart::enable("ombrel"), FileError);
    EXPECT_FALSE(fs::exists(entry()));
    // Something that cannot be unlinked where the entry goes.
    fs::create_directories(entry() + "/inside");
    EXPECT_THROW(autostart::disable(), FileError);
}

TEST(AutostartExec, QuotesReservedCharacters) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // Two layers of escaping apply: quoting turns $ into \$, then the string rule doubles the
    // backslash. One backslash in the path therefore becomes four in the file, and the C++
    // literals double them once more. A percent sign is doubled because it starts a field code,
    // but needs no quotes.
    const Case cases[] = {
        {"/usr/bin/ombrel", "/usr/bin/ombrel"},
        {"/opt/My Apps/ombrel", "\"/opt/My Apps/ombrel\""},
        {"/home/a$b/ombrel", "\"/home/a\\\\$b/ombrel\""},
        {"/home/a\"b/ombrel", "\"/home/a\\\\\"b/ombrel\""},
        {"/home/a\\b/ombrel", "\"/home/a\\\\\\\\b/ombrel\""},
        {"/x/100%/ombrel", "/x/100%%/ombrel"},
    };
    for (const auto& c : cases) {
        const std::string text = autostart::entry_text(c.path);
        EXPECT_NE(text.find(std::string("\nExec=") + c.exec + "\n"), std::string::npos) << c.path << "\n" << text;
    }
}

}  // namespace
}  // namespace ombrel
