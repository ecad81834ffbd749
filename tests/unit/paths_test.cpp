/*
 * Checks where the program keeps its files in three layouts: installed with XDG folders,
 * everything under OMBREL_HOME, and a development run in the project folder. Environment variables
 * choose the layout, so the tests set them through ScopedEnv or TempHome and have the old values
 * put back. Some path functions also create the folder they return, and the tests check for the
 * folder around such calls, so the order of the calls matters. The last test covers make_dirs by
 * itself.
 */
#include "ombrel/base/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "ombrel/settings/config.h"
#include "testing/temp_home.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
  public:
    // Only the first call for a name saves the old value, so setting it again cannot overwrite the
    // original. For example, SetUp unsets XDG_CONFIG_HOME and a test then sets it to a folder;
    // what is put back is the value from before SetUp. A nullopt value unsets the variable, which
    // is not the same as setting it to an empty string.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    // The value before the first change by name; nullopt means the variable was not set and has to
    // be unset again.
    std::map<std::string, std::optional<std::string>> saved_;
};

// An installed layout whose HOME is a fresh folder and whose XDG variables are unset.
struct InstalledFixture : ::testing::Test {
    void SetUp() override {
        env.set("OMBREL_HOME", std::nullopt);
        env.set("OMBREL_BUNDLED", "1");
        // The default folders are derived from HOME, so without this the tests would create them
        // in the real home folder of whoever runs them.
        env.set("HOME", home.dir());
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) {
            env.set(v, std::nullopt);
        }
    }
    testing::TempHome home;  // also sets OMBREL_HOME, which SetUp removes again
    // Declared after home and so destroyed first: it puts back the OMBREL_HOME value that TempHome
    // had set before TempHome itself is destroyed.
    ScopedEnv env;
};

TEST_F(InstalledFixture, DataLivesInXdgFoldersUnderHomeByDefault) {
    const std::string h = home.dir();
    EXPECT_TRUE(paths::is_bundled());
    // The folder must be missing at this point, so that finding it two lines later proves
    // get_config_dir created it.
    EXPECT_FALSE(fs::exists(h + "/.config/Ombrel"));
    EXPECT_EQ(paths::get_config_dir(), h + "/.config/Ombrel");
    EXPECT_TRUE(fs::is_directory(h + "/.config/Ombrel"));
    EXPECT_EQ(paths::get_config_path(), h + "/.config/Ombrel/config.json");
    EXPECT_EQ(paths::get_lock_path(), h + "/.config/Ombrel/.ombrel.lock");
    EXPECT_EQ(paths::get_templates_path(), h + "/.config/Ombrel/templates.json");
    EXPECT_EQ(paths::beside_config("history.json"), h + "/.config/Ombrel/history.json");
    EXPECT_EQ(paths::get_log_path(), h + "/.local/state/Ombrel/logs/ombrel.log");
    EXPECT_TRUE(fs::is_directory(h + "/.local/state/Ombrel/logs"));
    EXPECT_EQ(paths::get_models_dir(), h + "/.local/share/Ombrel/models");
    EXPECT_TRUE(fs::is_directory(h + "/.local/share/Ombrel/models"));
    EXPECT_EQ(paths::get_seal_key_path(), h + "/.local/share/Ombrel/seal.key");
}

TEST_F(InstalledFixture, XdgVariablesMoveTheFoldersAndRelativeOnesAreIgnored) {
    const std::string h = home.dir();
    env.set("XDG_CONFIG_HOME", h + "/cfg");
    env.set("XDG_STATE_HOME", h + "/state");
    env.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored as the XDG rules say
    EXPECT_EQ(paths::get_config_path(), h + "/cfg/Ombrel/config.json");
    EXPECT_EQ(paths::get_log_path(), h + "/state/Ombrel/logs/ombrel.log");
    // The relative value is not resolved against the working folder; the default under HOME is
    // used instead.
    EXPECT_EQ(paths::get_models_dir(), h + "/.local/share/Ombrel/models");
}

TEST(Paths, OmbrelHomePutsEverythingInOneFolder) {
    testing::TempHome home;
    const std::string h = home.dir();
    fs::remove_all(h);  // the program was stopped and its folder removed
    EXPECT_EQ(paths::get_log_path(), h + "/logs/ombrel.log");
    EXPECT_TRUE(fs::is_directory(h + "/logs"));  // recreated through the log path first
    EXPECT_EQ(paths::get_lock_path(), h + "/.ombrel.lock");
    EXPECT_EQ(paths::get_config_path(), h + "/config.json");
    EXPECT_EQ(paths::get_templates_path(), h + "/templates.json");
    for (const char* name : {"history.json", "audit.json", "banner_state.json"}) {
        EXPECT_EQ(paths::beside_config(name), h + "/" + name);
    }
    EXPECT_EQ(paths::get_seal_key_path(), h + "/seal.key");
    EXPECT_EQ(paths::get_models_dir(), h + "/models");
    EXPECT_TRUE(fs::is_directory(h + "/models"));

    // The configuration is copied from the example again.
    Json cfg = config::load_config();
    EXPECT_TRUE(fs::exists(h + "/config.json"));
    // Holds only while the example file and the built-in defaults agree, so a default has to be
    // changed in both.
    EXPECT_EQ(cfg, config::DEFAULTS());
}

TEST(Paths, DevelopmentRunUsesTheProjectFolder) {
    ScopedEnv env;
    env.set("OMBREL_HOME", std::nullopt);
    // The variable is set but "0" still means not bundled, so its value counts and not just its
    // presence.
    env.set("OMBREL_BUNDLED", "0");
    const std::string project = OMBREL_SOURCE_DIR;
    EXPECT_FALSE(paths::is_bundled());
    EXPECT_EQ(paths::get_config_dir(), project);
    EXPECT_EQ(paths::get_config_path(), project + "/config.json");
    // Here the log lies directly in the project folder, without the logs folder of the other
    // layouts.
    EXPECT_EQ(paths::get_log_path(), project + "/ombrel.log");
    EXPECT_EQ(paths::get_lock_path(), project + "/.ombrel.lock");
    EXPECT_EQ(paths::get_config_example_path(), project + "/resources/config.json.example");
    EXPECT_EQ(paths::get_icons_dir(), project + "/resources/icons");
    // The models folder is created in both layouts (it is ignored by git here).
    EXPECT_EQ(paths::get_models_dir(), project + "/models");
    EXPECT_TRUE(fs::is_directory(project + "/models"));
}

TEST(Paths, InstalledResourcesLieBesideTheExecutable) {
    ScopedEnv env;
    env.set("OMBREL_BUNDLED", "1");
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    // Two steps up from the executable and then down again: /opt/x/bin/prog gives
    // /opt/x/share/ombrel.
    const std::string share = (fs::path(exe).parent_path().parent_path() / "share" / "ombrel").string();
    EXPECT_EQ(paths::get_resources_dir(), share);
    EXPECT_EQ(paths::get_config_example_path(), share + "/config.json.example");
    EXPECT_EQ(paths::get_icons_dir(), share + "/icons");
}

TEST(Paths, MakeDirsIsQuietForExistingFoldersAndFailsOnFiles) {
    testing::TempHome home;
    EXPECT_TRUE(paths::make_dirs(home.path("a/b/c")));
    // The same call again: folders that already exist count as success.
    EXPECT_TRUE(paths::make_dirs(home.path("a/b/c")));
    home.write("file", "x");
    EXPECT_FALSE(paths::make_dirs(home.path("file")));
    // A regular file cannot be a parent folder, so this fails just as asking for the file's own
    // path does.
    EXPECT_FALSE(paths::make_dirs(home.path("file/sub")));
}

}  // namespace
}  // namespace ombrel
