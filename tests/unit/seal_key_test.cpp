// The key file behind sealed secrets: a damaged one is set aside and replaced, said once with
// what to do; one that other users can read is narrowed to its owner.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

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
