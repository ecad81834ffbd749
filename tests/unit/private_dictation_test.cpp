// A whole dictation in local mode, from the recorder to the paste, with one loopback listener
// standing in for every server (the transcription proxy and all clean-up providers).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ombrel/app/model_downloader.h"
#include "ombrel/app/services.h"
#include "ombrel/app/tray_state.h"
#include "ombrel/base/paths.h"
#include "ombrel/dictation/llm_providers.h"
#include "ombrel/dictation/local_pipeline.h"
#include "ombrel/dictation/pipeline.h"
#include "ombrel/dictation/redact.h"
#include "ombrel/fake/fake.h"
#include "ombrel/fake/recogniser.h"
#include "ombrel/settings/audit.h"
#include "testing/loopback.h"
#include "testing/stores.h"
#include "testing/temp_home.h"
#include "testing/wav.h"

namespace ombrel {
namespace {

using testing::raw_reply;
using testing::RawRequest;
using testing::RawServer;

// The recording, the recognised text and the paste are scripted, while the local pipeline, the
// redactor and the audit store between them run as they are, so leaked speech would show up at the
// listener. Each test assigns its own redactor after SetUp; that works because the pipeline lambda
// reads the member when it runs.
class PrivateDictation : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every server is this one listener; it answers like a chat-completions endpoint that
        // returns the user text it got.
        server.reply = [](const RawRequest& r) {
            // proxy_url and remote_url point here too, so a call that should have stayed local
            // would be counted by the listener and, lacking this path, get a 500.
            if (r.head.find("/chat/completions") == std::string::npos) {
                return raw_reply(500, "not the provider");
            }
            std::string user = Json::parse(r.body)["messages"][1]["content"];
            // Takes off 16 characters in front and 17 behind, the lengths of the opening
            // transcription tag with its newline and of a newline with the closing tag. For the 35
            // characters of "please call [PERSON_1] on [PHONE_1]" the message is 68 long and
            // substr(16, 35) gives the text back.
            user = user.substr(16, user.size() - 16 - 17);
            return raw_reply(200, Json{{"choices", {{{"message", {{"content", user}}}}}}}.dump());
        };
        server.start();
        llm_providers::Endpoints endpoints;
        for (const char* p : {"openai", "groq", "anthropic", "google"}) {
            // The provider's name becomes the first path segment, so the request line tells which
            // provider was called: openai gives /openai/chat/completions.
            endpoints[p] = server.url() + "/" + p;
        }
        // Both models count as present.
        const std::string models = paths::get_models_dir();
        std::filesystem::create_directories(models + "/whisper/medium.en");
        std::filesystem::create_directories(models + "/gliner");
        std::ofstream(models + "/whisper/medium.en/model.bin") << "w";
        std::ofstream(models + "/gliner/model.safetensors") << "g";
        std::ofstream(models + "/whisper/medium.en/" + model_downloader::COMPLETE_MARKER) << "";
        std::ofstream(models + "/gliner/" + model_downloader::COMPLETE_MARKER) << "";

        app::PipelineServices& h = services.pipeline;
        // The samples have no influence on the text, since the transcriber below ignores its
        // arguments.
        h.stop_recording = [](int, double) {
            recorder::StopResult r;
            std::string wav = testing::make_wav(16000, 1, 16, 32000);
            r.wav = std::vector<std::uint8_t>(wav.begin(), wav.end());
            r.duration = 2.0;
            return r;
        };
        h.play = [](const std::string&, bool) {};
        // endpoints is a local of SetUp and is captured by copy, because this lambda runs after
        // SetUp has returned.
        h.run_local_pipeline = [this, endpoints](const Recording& audio, const Config& config,
                                                 const std::string& prompt) {
            return app::_run_local_pipeline(
                audio, config, prompt,
                [](const Recording&, const Config&) {
                    // Holds one name and one phone number for the redactor to hide, in eight words
                    // as word_count says.
                    const std::string t = "please call Anna Lee on 0412 345 678";
                    return Json{{"text", t},       {"raw", t},        {"language", "en"},
                                {"latency_ms", 5}, {"word_count", 8}, {"engine", "local"}};
                },
                redactor, *stores.audit, endpoints);
        };
    }
    void TearDown() override { server.stop(); }
    Config make_config() {
        Json c = config::DEFAULTS();
        c["mode"] = "local";
        c["proxy_url"] = server.url();
        c["remote_url"] = server.url();
        c["active_provider"] = "openai";
        c["providers"]["openai"]["key"] = "sk-test";
        return Config(c);
    }

    testing::TempHome home;
    Stores stores = testing::real_stores();
    fake::FakePlatform fakes;
    RawServer server;
    // Members are built in this order, and services takes the fake platform and the stores, so
    // both have to stand before it.
    app::Services services = app::core_services(fakes.shared(), std::make_shared<recorder::Recorder>(nullptr), stores);
    redact::Redactor redactor;
};

TEST_F(PrivateDictation, ARecogniserThatFailedToLoadSendsNothingAnywhere) {
    redactor = redact::Redactor(
        [](const std::string&) -> std::unique_ptr<Recogniser> { throw std::runtime_error("weights missing"); });
    Config config = make_config();
    ::testing::internal::CaptureStdout();
    app::_stop_and_transcribe(config, services.pipeline);
    ::testing::internal::GetCapturedStdout();
    // Connections are counted as well as requests, so that even a socket opened without sending
    // anything fails the test.
    EXPECT_EQ(server.connections(), 0);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(stores.audit->get_recent().empty());
    EXPECT_TRUE(fakes.paster->pastes().empty());
}

TEST_F(PrivateDictation, TheProviderSeesPlaceholdersAndTheUserGetsTheName) {
    redactor = redact::Redactor([](const std::string&) {
        return std::make_unique<fake::ScriptedRecogniser>(
            std::vector<std::pair<std::string, std::string>>{{"Anna Lee", "person name"}});
    });
    Config config = make_config();
    ::testing::internal::CaptureStdout();
    app::_stop_and_transcribe(config, services.pipeline);
    ::testing::internal::GetCapturedStdout();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head.substr(0, reqs[0].head.find("\r\n")), "POST /openai/chat/completions HTTP/1.1");
    EXPECT_EQ(reqs[0].head.find("Anna"), std::string::npos);
    EXPECT_EQ(reqs[0].body.find("Anna"), std::string::npos);
    EXPECT_EQ(reqs[0].body.find("0412"), std::string::npos);
    EXPECT_NE(reqs[0].body.find("please call [PERSON_1] on [PHONE_1]"), std::string::npos);
    // The name and number are put back after the provider has answered, and the paste ends in a
    // space.
    EXPECT_EQ(fakes.paster->pastes(), std::vector<std::string>{"please call Anna Lee on 0412 345 678 "});
    ASSERT_EQ(stores.audit->get_recent().size(), 1u);
    // The audit entry keeps the placeholders, although the user got the real name and number.
    EXPECT_EQ(stores.audit->get_recent()[0].redacted_text(), "please call [PERSON_1] on [PHONE_1]");
}

}  // namespace
}  // namespace ombrel
