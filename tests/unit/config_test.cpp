#include "ombrel/settings/config.h"

#include <gtest/gtest.h>

#include <vector>

#include "ombrel/base/log.h"
#include "ombrel/platform/platform.h"
#include "ombrel/settings/api_key.h"
#include "ombrel/settings/secrets.h"
#include "testing/kill_writer.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace ombrel {
namespace {

using testing::LogCapture;

TEST(Config, NoFileNoExampleRunsOnDefaultsAndSavesFail) {
    testing::TempHome home;
    ::setenv("OMBREL_BUNDLED", "1", 1);  // resources from a share folder that does not exist
    LogCapture logs;
    Json cfg = config::load_config(home.path("config.json"));
    EXPECT_EQ(cfg, config::DEFAULTS());
    EXPECT_FALSE(config::save_config_key("language", "fr", home.path("config.json")));
    EXPECT_TRUE(logs.has("Failed to save config key 'language'"));
    EXPECT_FALSE(std::filesystem::exists(home.path("config.json")));
    ::unsetenv("OMBREL_BUNDLED");
}

TEST(Config, NestedMapsMergeOneLevel) {
    testing::TempHome home;
    home.write("config.json", R"({"providers": {"openai": {"key": "sk-abc"}}, "stt": {"compute": "int8"},
        "redaction": {"labels": ["person name"]}, "extra": 5})");
    Json cfg = config::load_config(home.path("config.json"));
    EXPECT_EQ(cfg["providers"]["openai"], (Json{{"key", "sk-abc"}, {"model", "gpt-4o-mini"}}));
    EXPECT_EQ(cfg["providers"]["anthropic"]["model"], "claude-haiku-4-5");
    EXPECT_EQ(cfg["providers"].size(), 5u);
    EXPECT_EQ(cfg["stt"], (Json{{"model_size", "medium.en"}, {"compute", "int8"}}));
    EXPECT_EQ(cfg["redaction"]["labels"], Json::array({"person name"}));
    EXPECT_EQ(cfg["redaction"]["enabled"], true);
    EXPECT_EQ(cfg["extra"], 5);
}

TEST(Config, SecretsAreSealedOnWriteAndUnsealedOnRead) {
    testing::TempHome home;
    home.write("config.json", "{\"groq_api_key\": \"\", \"language\": \"en\"}\n");
    config::save_config_key("groq_api_key", "gsk_secret_value", home.path("config.json"));
    std::string text = home.read("config.json");
    EXPECT_EQ(text.find("gsk_secret_value"), std::string::npos);
    EXPECT_NE(text.find("sealed:v1:"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    Json cfg = config::load_config(home.path("config.json"));
    EXPECT_EQ(cfg["groq_api_key"], "gsk_secret_value");
    // The Groq-key migration copied it, sealed as well.
    EXPECT_EQ(cfg["providers"]["groq"]["key"], "gsk_secret_value");
    EXPECT_EQ(home.read("config.json").find("gsk_secret_value"), std::string::npos);
}

// A platform sealer (a keyring, say) in place of the key file: "rev:" and the text reversed.
class ReversingSealer : public platform::Sealer {
  public:
    std::string seal(const std::string& plain) override {
        return plain.empty() ? "" : "rev:" + std::string(plain.rbegin(), plain.rend());
    }
    std::optional<std::string> unseal(const std::string& sealed) override {
        if (!is_sealed(sealed)) {
            return std::nullopt;
        }
        return std::string(sealed.rbegin(), sealed.rend() - 4);
    }
    bool is_sealed(const std::string& value) const override { return value.rfind("rev:", 0) == 0; }
};

TEST(Config, ThePlatformSealerTakesOverFromTheKeyFile) {
    testing::TempHome home;
    home.write("config.json", "{\"receiver_api_key\": \"\"}\n");
    platform::current().sealer = std::make_shared<ReversingSealer>();
    config::save_config_key("receiver_api_key", "rk_abc", home.path("config.json"));
    const std::string text = home.read("config.json");
    const Json cfg = config::load_config(home.path("config.json"));
    platform::current().sealer = nullptr;
    EXPECT_NE(text.find("\"rev:cba_kr\""), std::string::npos) << text;
    EXPECT_EQ(text.find("sealed:v1:"), std::string::npos);
    EXPECT_EQ(cfg["receiver_api_key"], "rk_abc");
    EXPECT_FALSE(std::filesystem::exists(home.path("seal.key")));
}

TEST(Config, UnreadableSealedValueLoadsEmptyWithWarningWithoutValue) {
    testing::TempHome home;
    home.write("config.json", R"({"receiver_api_key": "sealed:v1:AAAAbogus"})");
    LogCapture logs;
    Json cfg = config::load_config(home.path("config.json"));
    EXPECT_EQ(cfg["receiver_api_key"], "");
    EXPECT_TRUE(logs.has("receiver_api_key"));
    EXPECT_FALSE(logs.has("AAAAbogus"));
}

TEST(Config, GroqKeyMigrationRunsOnce) {
    testing::TempHome home;
    home.write("config.json", R"({"groq_api_key": "  gsk_legacy  "})");
    LogCapture logs;
    Json first = config::load_config(home.path("config.json"));
    EXPECT_EQ(first["providers"]["groq"]["key"], "gsk_legacy");
    EXPECT_EQ(first["providers"].size(), 1u);  // only the groq block on the migrating load
    EXPECT_EQ(first["active_provider"], "groq");
    EXPECT_TRUE(logs.has("Migrated legacy groq_api_key into providers.groq.key"));
    std::string after_first = home.read("config.json");
    Json second = config::load_config(home.path("config.json"));
    EXPECT_EQ(second["providers"].size(), 5u);
    EXPECT_EQ(home.read("config.json"), after_first);
}

TEST(Config, SaveKeepsKeyOrderAndEscapesNonAscii) {
    testing::TempHome home;
    home.write("config.json", "{\"b\": 1, \"a\": 2}");
    config::save_config_key("b", "é", home.path("config.json"));
    config::save_config_key("c", true, home.path("config.json"));
    EXPECT_EQ(home.read("config.json"), "{\n    \"b\": \"\\u00e9\",\n    \"a\": 2,\n    \"c\": true\n}\n");
}

TEST(Config, BadFilesFailToLoadNamingFileAndLineAndStayUntouched) {
    struct Case {
        const char* content;
        const char* needle;
    };
    const std::string deep = "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    for (const Case& c : {Case{"{\n  \"a\": 1,\n  oops\n}", "line 3"}, Case{"[1, 2]", "not a JSON object"},
                          Case{"\"text\"", "not a JSON object"}, Case{deep.c_str(), "nested too deep"}}) {
        testing::TempHome home;
        home.write("config.json", c.content);
        try {
            config::load_config(home.path("config.json"));
            ADD_FAILURE() << "loaded " << c.content;
        } catch (const ConfigError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(home.path("config.json")), std::string::npos) << what;
            EXPECT_NE(what.find(c.needle), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << "one line: " << what;
        }
        EXPECT_EQ(home.read("config.json"), c.content);
    }
}

TEST(Config, SecretThatCannotBeUnsealedSurvivesEveryWrite) {
    testing::TempHome home;
    // Sealed by another key: well-formed, but this user's key cannot open it.
    const std::string foreign = "sealed:v1:" + std::string(60, 'A');
    home.write("config.json", "{\"receiver_api_key\": \"" + foreign + "\", \"groq_api_key\": \"gsk_plain\"}");
    Json cfg = config::load_config(home.path("config.json"));  // runs the Groq-key migration's write
    EXPECT_EQ(cfg["receiver_api_key"], "");
    EXPECT_EQ(cfg["providers"]["groq"]["key"], "gsk_plain");
    EXPECT_EQ(Json::parse(home.read("config.json"))["receiver_api_key"], foreign);
    config::save_config_key("language", "fr", home.path("config.json"));
    Json file = Json::parse(home.read("config.json"));
    EXPECT_EQ(file["receiver_api_key"], foreign);
    EXPECT_EQ(file["language"], "fr");
    EXPECT_EQ(home.read("config.json").find("gsk_plain"), std::string::npos);
}

// A child saves one key in a loop, alternating two large values, and is killed at a random
// moment; config.json must then hold one value or the other, whole, with every other key.
TEST(ConfigKill, KilledSaveLeavesOldOrNew) {
    testing::TempHome home;
    const std::string path = home.path("config.json");
    Json a = Json::array();
    Json b = Json::array();
    for (int i = 0; i < 2000; ++i) {
        a.push_back(fmt::format("word-a-{}", i));
        b.push_back(fmt::format("wörd-b-{}", i));
    }
    Json base = config::DEFAULTS();
    base["groq_api_key"] = "";  // no secret: both texts are then fixed
    base["custom_words"] = a;
    const std::string text_a = config::serialize_config(base);
    base["custom_words"] = b;
    const std::string text_b = config::serialize_config(base);
    home.write("config.json", text_a);

    const int killed = testing::kill_writer_at_random(
        [&] {
            for (int i = 0;; ++i) {
                config::save_config_key("custom_words", i % 2 == 0 ? b : a, path);
            }
        },
        [&](int round) {
            const std::string now = home.read("config.json");
            ASSERT_TRUE(now == text_a || now == text_b)
                << "round " << round << ": torn file of " << now.size() << " bytes";
        },
        12, 4242);
    EXPECT_EQ(killed, 12);
}

TEST(Config, ExampleFileHoldsTheDefaultsInTheFileFormat) {
    const std::string path = std::string(OMBREL_SOURCE_DIR) + "/resources/config.json.example";
    auto text = read_file(path);
    ASSERT_TRUE(text.has_value()) << path;
    Json example = Json::parse(*text);
    EXPECT_EQ(example, config::DEFAULTS());
    EXPECT_EQ(config::serialize_config(example), *text);
}

TEST(Hotkeys, ResolveNamesAndAliases) {
    EXPECT_EQ(config::resolve_hotkey_codes(Json{{"hotkey", "alt"}, {"hotkey_secondary", ""}}),
              (std::set<std::uint32_t>{164}));
    EXPECT_EQ(config::resolve_hotkey_codes(Json{{"hotkey", "alt_r"}, {"hotkey_secondary", "ctrl_r"}}),
              (std::set<std::uint32_t>{0xA3, 0xA5}));
    EXPECT_EQ(config::resolve_hotkey_codes(Json{{"hotkey", "f13"}, {"hotkey_secondary", "nope"}}),
              (std::set<std::uint32_t>{0x7C}));
    EXPECT_TRUE(config::resolve_lock_keycodes(Json{{"hotkey", "alt_r"}, {"double_tap_lock", false}}).empty());
    EXPECT_EQ(config::resolve_lock_keycodes(Json{{"hotkey", "alt_r"}, {"hotkey_secondary", "bogus"}}),
              (std::set<std::uint32_t>{0xA5}));
}

TEST(HotkeysDeathTest, UnknownPrimaryExitsWithStatusOne) {
    // The log goes to standard output, so only the status is checked here.
    EXPECT_EXIT(config::resolve_hotkey_codes(Json{{"hotkey", "hyper"}}), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(config::resolve_hotkey_codes(Json{{"hotkey", ""}}), ::testing::ExitedWithCode(1), "");
}

TEST(ApiKey, ActiveProviderAndWarnings) {
    Json cfg = config::DEFAULTS();
    cfg["active_provider"] = "  OpenAI ";
    cfg["providers"]["openai"]["key"] = "sk-1";
    auto [id, block] = api_key::get_active_provider_config(cfg);
    EXPECT_EQ(id, "openai");
    EXPECT_EQ(block["key"], "sk-1");
    cfg["active_provider"] = "mistral";
    cfg["groq_api_key"] = " gsk_x ";
    auto [id2, block2] = api_key::get_active_provider_config(cfg);
    EXPECT_EQ(id2, "groq");
    EXPECT_EQ(block2, (Json{{"key", "gsk_x"}, {"model", "llama-3.3-70b-versatile"}}));

    EXPECT_NE(api_key::describe_non_groq_key("  SK-ANT-abc ")->find("Anthropic Claude"), std::string::npos);
    EXPECT_NE(api_key::describe_non_groq_key("sk-proj-1")->find("OpenAI key"), std::string::npos);
    EXPECT_NE(api_key::describe_non_groq_key("XAI-1")->find("Grok (xAI)"), std::string::npos);
    EXPECT_FALSE(api_key::describe_non_groq_key("gsk_abc").has_value());
}

}  // namespace
}  // namespace ombrel
