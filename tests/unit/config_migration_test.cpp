#include <gtest/gtest.h>

#include "ombrel/settings/config.h"
#include "ombrel/settings/secrets.h"
#include "ombrel/settings/templates.h"
#include "testing/log_capture.h"
#include "testing/stores.h"
#include "testing/temp_home.h"

namespace ombrel {
namespace {

Json file_of(const testing::TempHome& home) {
    return Json::parse(home.read("config.json"));
}

std::optional<templates::Template> migrated_template() {
    for (const auto& t : testing::real_stores().templates->load_templates()) {
        if (t.name == "My Custom Prompt") {
            return t;
        }
    }
    return std::nullopt;
}

TEST(CustomPromptMigration, MovesThePromptAndSwitchesToIt) {
    struct Case {
        const char* name;
        Json enabled;  // null: absent
        bool switches;
    };
    for (const Case& c : {Case{"on", true, true}, Case{"off", false, false}, Case{"absent", Json(), false}}) {
        testing::TempHome home;
        Stores stores = testing::real_stores();
        testing::LogCapture logs;
        Json file = {{"custom_prompt", "  Write like a pirate.  "}, {"active_template_id", "default"}, {"extra", 1}};
        if (!c.enabled.is_null()) {
            file["custom_prompt_enabled"] = c.enabled;
        }
        home.write("config.json", file.dump());
        Json loaded = config::load_config(home.path("config.json"));
        EXPECT_EQ(loaded["active_template_id"], "default") << c.name << ": effects show from the next load";
        EXPECT_TRUE(logs.has("Migrated custom_prompt to templates.json")) << c.name;

        auto t = migrated_template();
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(*t, (templates::Template{"migrated", "My Custom Prompt", "Write like a pirate.", false}));
        EXPECT_EQ(stores.templates->load_templates().back(), *t) << "appended after the built-ins";

        Json after = file_of(home);
        EXPECT_FALSE(after.contains("custom_prompt")) << c.name;
        EXPECT_FALSE(after.contains("custom_prompt_enabled")) << c.name;
        EXPECT_EQ(after["extra"], 1);
        EXPECT_EQ(after["active_template_id"], c.switches ? "migrated" : "default") << c.name;
        if (c.switches) {
            EXPECT_EQ(after["templates_enabled"], true);
        }
        logs.clear();
        Json second = config::load_config(home.path("config.json"));
        EXPECT_EQ(second["active_template_id"], c.switches ? "migrated" : "default");
        EXPECT_FALSE(logs.has("Migrated custom_prompt")) << c.name;
    }
}

TEST(CustomPromptMigration, SkipsBlankPromptsAndExistingMigrations) {
    testing::TempHome home;
    Stores stores = testing::real_stores();
    home.write("config.json", R"({"custom_prompt": "  \n ", "custom_prompt_enabled": true})");
    config::load_config(home.path("config.json"));
    EXPECT_FALSE(migrated_template());
    EXPECT_TRUE(file_of(home).contains("custom_prompt"));

    auto mine = stores.templates->add_template("My Custom Prompt", "earlier");
    home.write("config.json", R"({"custom_prompt": "new text", "custom_prompt_enabled": true})");
    const std::string before = home.read("config.json");
    testing::LogCapture logs;
    config::load_config(home.path("config.json"));
    EXPECT_EQ(home.read("config.json"), before) << "an earlier migration leaves everything as it is";
    EXPECT_EQ(*migrated_template(), mine);
    EXPECT_FALSE(logs.has("Migrated custom_prompt"));
}

TEST(CustomPromptMigration, KeepsTheOldPromptWhenTheTemplateCannotBeSaved) {
    testing::TempHome home;
    Stores stores = testing::real_stores();
    stores.templates->load_templates();
    std::filesystem::create_directory(home.path("templates.json.tmp"));
    home.write("config.json", R"({"custom_prompt": "keep me", "custom_prompt_enabled": true})");
    testing::LogCapture logs;
    config::load_config(home.path("config.json"));
    EXPECT_TRUE(logs.has("Custom prompt migration failed (non-fatal): "));
    Json after = file_of(home);
    EXPECT_EQ(after["custom_prompt"], "keep me") << "the next start tries again";
    EXPECT_FALSE(after.contains("active_template_id"));

    std::filesystem::remove(home.path("templates.json.tmp"));
    config::load_config(home.path("config.json"));
    EXPECT_TRUE(migrated_template());
    EXPECT_FALSE(file_of(home).contains("custom_prompt"));
}

TEST(CustomPromptMigration, BothMigrationsInOneLoadKeepEachOthersChanges) {
    testing::TempHome home;
    home.write("config.json", R"({"groq_api_key": " gsk_legacy ", "custom_prompt": "p", "custom_prompt_enabled": true,
        "receiver_api_key": "rk-secret"})");
    testing::LogCapture logs;
    Json loaded = config::load_config(home.path("config.json"));
    EXPECT_TRUE(logs.has("Migrated custom_prompt to templates.json"));
    EXPECT_TRUE(logs.has("Migrated legacy groq_api_key into providers.groq.key"));
    EXPECT_EQ(loaded["providers"]["groq"]["key"], "gsk_legacy");

    Json after = file_of(home);
    EXPECT_EQ(after["active_template_id"], "migrated");
    EXPECT_EQ(after["templates_enabled"], true);
    EXPECT_FALSE(after.contains("custom_prompt"));
    EXPECT_EQ(after["active_provider"], "groq");
    // Secrets are sealed in the file and come back whole.
    const std::string text = home.read("config.json");
    EXPECT_EQ(text.find("gsk_legacy"), std::string::npos);
    EXPECT_EQ(text.find("rk-secret"), std::string::npos);

    logs.clear();
    Json second = config::load_config(home.path("config.json"));
    EXPECT_EQ(logs.count("Migrated"), 0);
    EXPECT_EQ(second["active_template_id"], "migrated");
    EXPECT_EQ(second["providers"]["groq"]["key"], "gsk_legacy");
    EXPECT_EQ(second["groq_api_key"], " gsk_legacy ");
    EXPECT_EQ(second["receiver_api_key"], "rk-secret");
}

}  // namespace
}  // namespace ombrel
