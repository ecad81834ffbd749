// The key file behind sealed secrets: a damaged one is set aside and replaced, said once with
// what to do; one that other users can read is narrowed to its owner.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "ombrel/fake/fake.h"
#include "ombrel/platform/platform.h"
#include "ombrel/settings/secrets.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace ombrel {
namespace {

TEST(SealKey, ADamagedKeyIsSetAsideAndReplacedOnce) {
    for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{64}}) {
        SCOPED_TRACE(size);
        testing::TempHome home;
        testing::LogCapture logs;
        const std::string path = home.path("seal.key");
        const std::string damaged(size, 'k');
        home.write("seal.key", damaged);
        SodiumSealer sealer(path);
        std::string sealed;
        ASSERT_NO_THROW(sealed = sealer.seal("gsk_value"));
        EXPECT_EQ(sealer.unseal(sealed), "gsk_value");
        EXPECT_NO_THROW(sealer.seal("another"));
        EXPECT_EQ(home.read("seal.key.damaged"), damaged);
        EXPECT_EQ(home.read("seal.key").size(), 32u);
        EXPECT_EQ(logs.count("was damaged"), 1);
        EXPECT_TRUE(logs.contains(log::Level::Error, "enter them again in Settings"));
        // A later process reads the new key and opens what was sealed with it.
        SodiumSealer later(path);
        EXPECT_EQ(later.unseal(sealed), "gsk_value");
    }
}

// A notifier in the platform, as the tray gives it; the platform is emptied again at the end.
class NotifierScope {
  public:
    NotifierScope() {
        platform::Platform p;
        p.notifier = notifier;
        platform::install(p);
    }
    ~NotifierScope() { platform::install({}); }
    NotifierScope(const NotifierScope&) = delete;
    NotifierScope& operator=(const NotifierScope&) = delete;
    std::shared_ptr<fake::FakeNotifier> notifier = std::make_shared<fake::FakeNotifier>();
};

// The user hears of the key's trouble once, with what to do, whether it shows first when a
// saved key is read or when one is saved.
TEST(SealKey, ABrokenKeyIsToldToTheUserOnce) {
    struct Case {
        const char* name;
        bool read_first;
        bool unreadable;
        const char* advice;
    };
    const Case cases[] = {
        {"damaged, found by a save", false, false, "Enter your API keys again in Settings"},
        {"damaged, found by a read", true, false, "Enter your API keys again in Settings"},
        {"unreadable", true, true, "Make it readable by you only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempHome home;
        testing::LogCapture logs;
        NotifierScope scope;
        const std::string path = home.path("seal.key");
        if (c.unreadable) {
            std::filesystem::create_directory(path);  // reading it fails
        } else {
            home.write("seal.key", std::string(7, 'k'));
        }
        SodiumSealer sealer(path);
        const std::string sealed_before = "sealed:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
        if (c.read_first) {
            EXPECT_EQ(sealer.unseal(sealed_before), std::nullopt);
            EXPECT_EQ(sealer.unseal(sealed_before), std::nullopt);
        }
        try {
            (void)sealer.seal("gsk_value");
            (void)sealer.seal("gsk_other");
        } catch (const std::runtime_error&) {
            EXPECT_TRUE(c.unreadable);
        }
        const auto notes = scope.notifier->notes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].rfind(std::string(secrets::KEY_NOTICE_TITLE) + "|", 0), 0u) << notes[0];
        EXPECT_NE(notes[0].find(path), std::string::npos) << notes[0];
        EXPECT_NE(notes[0].find(c.advice), std::string::npos) << notes[0];
    }
}

TEST(SealKey, AGoodKeyTellsTheUserNothing) {
    testing::TempHome home;
    NotifierScope scope;
    const std::string path = home.path("seal.key");
    const std::string sealed = SodiumSealer(path).seal("gsk_value");
    EXPECT_EQ(SodiumSealer(path).unseal(sealed), "gsk_value");
    EXPECT_TRUE(scope.notifier->notes().empty());
}

TEST(SealKey, AKeyOthersCanReadIsNarrowedToItsOwner) {
    testing::TempHome home;
    const std::string path = home.path("seal.key");
    std::string sealed = SodiumSealer(path).seal("gsk_value");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    testing::LogCapture logs;
    SodiumSealer again(path);
    EXPECT_EQ(again.unseal(sealed), "gsk_value");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(logs.contains(log::Level::Warning, "could be read by other users"));
}

}  // namespace
}  // namespace ombrel
