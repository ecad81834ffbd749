/*
 * Runs the local dictation pipeline from end to end with a scripted transcriber, a scripted name
 * recogniser and a loopback server in place of the cloud providers. Each dictation is transcribed,
 * has names and numbers replaced by placeholders, goes to the provider, gets the originals put
 * back and is written to the audit. The tests look at both ends, what reached the server and what
 * the user and the audit received, and above all at the cases where nothing may be sent. A last
 * test drives the background model download against a fake hub.
 */
#include "ombrel/dictation/local_pipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "ombrel/app/local_models.h"
#include "ombrel/app/tray_state.h"
#include "ombrel/base/log.h"
#include "ombrel/dictation/llm_providers.h"
#include "ombrel/dictation/redact.h"
#include "ombrel/fake/recogniser.h"
#include "ombrel/settings/audit.h"
#include "testing/fake_hub.h"
#include "testing/loopback.h"
#include "testing/stores.h"
#include "testing/temp_home.h"

namespace ombrel {
namespace {

namespace lp = llm_providers;
using fake::ScriptedRecogniser;
using testing::raw_reply;
using testing::RawRequest;
using testing::RawServer;

// Holds one name, which the scripted recogniser reports, and one phone number, which it does not,
// so both ways of finding personal data are exercised. The leading "um so " is what echo_cleanup
// looks for.
const std::string TRANSCRIPT = "um so Anna Lee called from 0412 345 678 about her scan";

// A chat-completions server that answers with the user text it was sent, cleaned up a little.
std::string echo_cleanup(const RawRequest& r) {
    // Message 0 is the system prompt and message 1 the user text, which is unwrapped from its
    // transcription tags. Placeholders pass through untouched, so the pipeline has something to
    // turn back into names.
    Json body = Json::parse(r.body);
    std::string user = body["messages"][1]["content"];
    user = user.substr(std::string("<transcription>\n").size());
    user = user.substr(0, user.size() - std::string("\n</transcription>").size());
    // The prefix is 6 characters long, hence substr(6). Text without it is returned unchanged.
    if (user.rfind("um so ", 0) == 0) {
        user = "So " + user.substr(6) + ".";
    }
    return raw_reply(200, Json{{"choices", {{{"message", {{"content", user}}}}}}}.dump());
}

class LocalPipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.reply = echo_cleanup;
        server.start();
        // Every provider gets its own path on the one server, so the request line shows which of
        // them was called.
        for (const char* p : {"openai", "groq", "anthropic", "google"}) {
            endpoints[p] = server.url() + "/" + p;
        }
        config.set("mode", "local");
        config.set("active_provider", "groq");
        config.set("providers", Json{{"groq", {{"key", "gsk_test"}, {"model", "llama-3.3-70b-versatile"}}}});
        config.set("redaction", Json{{"enabled", true}});
        // Captures the fixture, so a test can change transcript or stt_error after SetUp and the
        // next run picks it up. The audio is noted before the possible throw.
        transcriber = [this](const Recording& audio, const Config&) {
            audio_seen = audio.bytes;
            format_seen = audio_format_name(audio.format);
            if (stt_error) {
                throw std::runtime_error("Whisper medium.en not yet downloaded.");
            }
            return Json{{"text", transcript},
                        {"raw", transcript},
                        {"language", "en"},
                        {"latency_ms", 412},
                        {"word_count", text::split_whitespace(transcript).size()},
                        {"engine", "local"}};
        };
        use_names({{"Anna Lee", "patient name"}});
        log::set_observer([this](log::Level, const std::string& m) {
            // The same mutex is taken in logged(), so a message logged on another thread cannot
            // disturb a search of the list.
            std::lock_guard lock(mutex);
            logs.push_back(m);
        });
    }
    void TearDown() override {
        // The observer points at this fixture and has to be gone before the fixture is destroyed.
        log::set_observer({});
        server.stop();
    }
    void use_names(std::vector<std::pair<std::string, std::string>> names) {
        // The names are captured by value because the recogniser is made later, when this
        // function's argument no longer exists. Assigning a new Redactor also discards whatever
        // the previous one had loaded.
        redactor =
            redact::Redactor([names](const std::string&) { return std::make_unique<ScriptedRecogniser>(names); });
    }
    void fail_recogniser_load() {
        // The return type must be spelled out: a lambda that only throws would be deduced to
        // return void.
        redactor = redact::Redactor([](const std::string&) -> std::unique_ptr<Recogniser> {
            throw std::runtime_error("model.safetensors is truncated");
        });
    }
    Json run(const std::string& prompt = "") {
        // The audio bytes need not be decodable, since the transcript comes from the scripted
        // transcriber.
        return app::_run_local_pipeline(Recording{"OggS...", AudioFormat::OggOpus, 3.2}, config, prompt, transcriber,
                                        redactor, *stores.audit, endpoints);
    }
    bool logged(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
    // Everything that reached the network, head and body.
    std::string all_sent() {
        std::string out;
        for (const auto& r : server.requests()) {
            out += r.head + "\n" + r.body + "\n";
        }
        return out;
    }
    // Connections and audit entries add up over the whole test, so call this only before a
    // dictation has got through. An exception of another type leaves the function and fails the
    // test.
    void expect_refused() {
        try {
            run();
            ADD_FAILURE() << "the dictation was not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "PII redaction model failed to load: model.safetensors is truncated. Refusing to send "
                         "transcript to cloud.");
        }
        // Counts connections, not requests, so that even one opened without sending anything would
        // show.
        EXPECT_EQ(server.connections(), 0);
        EXPECT_TRUE(stores.audit->get_recent().empty());
    }

    // Members are built in this order and destroyed in reverse: the temporary home exists before
    // the stores are created and outlives them.
    testing::TempHome home;
    Stores stores = testing::real_stores();
    RawServer server;
    llm_providers::Endpoints endpoints;
    Config config;
    std::string transcript = TRANSCRIPT;
    bool stt_error = false;
    std::string audio_seen, format_seen;
    app::LocalTranscriber transcriber;
    redact::Redactor redactor;
    std::mutex mutex;
    std::vector<std::string> logs;
};

TEST_F(LocalPipelineTest, OnlyPlaceholdersLeaveAndNamesComeBack) {
    Json result = run();
    EXPECT_EQ(audio_seen, "OggS...");
    EXPECT_EQ(format_seen, "ogg");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head.substr(0, reqs[0].head.find("\r\n")), "POST /groq/chat/completions HTTP/1.1");
    const std::string sent = all_sent();
    // The two halves of the name are searched for separately, so a name that was only partly
    // replaced is caught too.
    EXPECT_EQ(sent.find("Anna"), std::string::npos);
    EXPECT_EQ(sent.find("Lee"), std::string::npos);
    EXPECT_EQ(sent.find("0412"), std::string::npos);
    Json body = Json::parse(reqs[0].body);
    // Each kind of placeholder has its own numbering, so the first person and the first phone
    // number both get 1.
    EXPECT_EQ(body["messages"][1]["content"],
              "<transcription>\num so [PERSON_1] called from [PHONE_1] about her scan\n</transcription>");
    // No template prompt: the default clean-up prompt.
    EXPECT_EQ(body["messages"][0]["content"], lp::CLEANUP_PROMPT);

    // The server receives "um so [PERSON_1] called from [PHONE_1] about her scan" and answers "So
    // [PERSON_1] called from [PHONE_1] about her scan."; putting the two values back gives this
    // text. redaction_count is what was taken out, redaction_replaced what was put back, and raw
    // stays as transcribed.
    const Json expected = {{"text", "So Anna Lee called from 0412 345 678 about her scan."},
                           {"raw", TRANSCRIPT},
                           {"language", "en"},
                           {"latency_ms", 412},
                           {"word_count", 11},
                           {"engine", "local"},
                           {"redaction_count", 2},
                           {"redaction_replaced", 2},
                           {"provider", "groq"}};
    // Compares the whole object, so an additional key in the result fails as well.
    EXPECT_EQ(result, expected);

    auto entries = stores.audit->get_recent();
    ASSERT_EQ(entries.size(), 1u);
    // The audit keeps both versions, the original transcript and the text the provider was sent.
    EXPECT_EQ(entries[0].raw_text(), TRANSCRIPT);
    EXPECT_EQ(entries[0].redacted_text(), "um so [PERSON_1] called from [PHONE_1] about her scan");
    EXPECT_EQ(entries[0].counts(), (Json{{"PHONE", 1}, {"PERSON", 1}}));
    EXPECT_EQ(entries[0].provider(), "groq");
    EXPECT_EQ(entries[0].model(), "llama-3.3-70b-versatile");
}

TEST_F(LocalPipelineTest, RefusesWhenTheRecogniserFailedAtStartUp) {
    fail_recogniser_load();
    EXPECT_EQ(redactor._ensure_loaded(home.dir()), nullptr);  // the warm-up's attempt
    expect_refused();
    // Switching redaction off does not lift the refusal.
    config.set("redaction", Json{{"enabled", false}});
    expect_refused();
}

TEST_F(LocalPipelineTest, AFailedLoadIsTriedAgainAtTheNextDictation) {
    int loads = 0;
    bool repaired = false;
    // The counters are captured by reference, so flipping repaired changes the outcome for the
    // same Redactor. Giving it a new one would hide whether a failed load is remembered.
    redactor = redact::Redactor([&](const std::string&) -> std::unique_ptr<Recogniser> {
        ++loads;
        if (!repaired) {
            throw std::runtime_error("model.safetensors is truncated");
        }
        return std::make_unique<ScriptedRecogniser>(
            std::vector<std::pair<std::string, std::string>>{{"Anna Lee", "patient name"}});
    });
    EXPECT_EQ(redactor._ensure_loaded(home.dir()), nullptr);  // the warm-up's attempt
    for (bool redaction_on : {true, false}) {
        config.set("redaction", Json{{"enabled", redaction_on}});
        expect_refused();
    }
    // One load from the warm-up and one from each of the two refusals make 3; the repaired run
    // brings the 4th.
    EXPECT_EQ(loads, 3) << "each refused dictation tried the load once more";
    repaired = true;  // the user fixed the model file
    config.set("redaction", Json{{"enabled", true}});
    Json result = run();
    EXPECT_EQ(loads, 4);
    // The refused dictations sent nothing, so the only request is the one made after the repair.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(all_sent().find("Anna"), std::string::npos);
    EXPECT_EQ(result["text"], "So Anna Lee called from 0412 345 678 about her scan.");
}

TEST_F(LocalPipelineTest, RefusesWhenTheFirstLoadFailsInThisDictation) {
    fail_recogniser_load();
    // No warm-up has run here, so the load is first tried inside the dictation itself.
    expect_refused();
    EXPECT_TRUE(logged("GLiNER load failed: model.safetensors is truncated — caller must refuse cloud LLM call"));
}

TEST_F(LocalPipelineTest, SendsNothingWhenRedactionStopsHalfWay) {
    // A recogniser that dies with something other than a standard error: redaction cannot
    // finish, so the dictation fails and no request is made.
    class Crashing : public Recogniser {
        std::vector<RecognisedEntity> predict_entities(const std::string&, const std::vector<std::string>&,
                                                       double) override {
            // An int is not derived from std::exception, so a handler for that type does not see
            // it.
            throw 42;
        }
    };
    // Loading succeeds this time; the failure comes only when entities are asked for.
    redactor = redact::Redactor([](const std::string&) { return std::make_unique<Crashing>(); });
    EXPECT_ANY_THROW(run());
    EXPECT_EQ(server.connections(), 0);
    EXPECT_TRUE(stores.audit->get_recent().empty());

    // Recognition itself failing: nothing is sent either.
    use_names({});
    stt_error = true;
    EXPECT_THROW(run(), std::runtime_error);
    EXPECT_EQ(server.connections(), 0);
}

// Whether the provider answers with an error status, an unreadable body or no choices, the
// pipeline falls back to the redacted transcript and puts the two values back. The result is
// therefore the exact transcript, "um so " included, with 2 replacements.
TEST_F(LocalPipelineTest, MisbehavingProvidersGetRedactedTextAndTheUserGetsTheTranscript) {
    const std::vector<std::pair<std::string, std::string>> replies = {
        {"401", raw_reply(401, R"({"error":{"message":"Invalid API Key"}})")},
        {"429", raw_reply(429, "rate limited")},
        {"500", raw_reply(500, "boom")},
        {"not JSON", raw_reply(200, "<html>")},
        {"no choices", raw_reply(200, R"({"choices":[]})")},
    };
    int n = 0;
    for (const auto& [name, reply] : replies) {
        server.reply = [&reply](const RawRequest&) { return reply; };
        Json result = run();
        ++n;
        EXPECT_EQ(result["text"], TRANSCRIPT) << name;
        EXPECT_EQ(result["redaction_replaced"], 2) << name;
        EXPECT_EQ(all_sent().find("Anna"), std::string::npos) << name;
        // A dictation whose provider failed is audited too, so the nth reply leaves n entries.
        EXPECT_EQ(stores.audit->get_recent().size(), static_cast<std::size_t>(n)) << name;
    }
    EXPECT_TRUE(logged("BYOK provider [groq] failed: groq returned HTTP 401 — pasting redacted raw text"));
}

TEST_F(LocalPipelineTest, AProviderThatDropsThePlaceholdersIsOnlyWarnedAbout) {
    // With no placeholder in the answer there is nothing to put back: the count is 0 and the
    // provider's wording is kept, not replaced by the transcript.
    server.reply = [](const RawRequest&) {
        return raw_reply(200, Json{{"choices", {{{"message", {{"content", "Someone called about a scan."}}}}}}}.dump());
    };
    Json result = run();
    EXPECT_EQ(result["text"], "Someone called about a scan.");
    EXPECT_EQ(result["redaction_replaced"], 0);
    EXPECT_TRUE(logged("LLM stripped all redaction tags — pasted text may be missing names. entity_map had 2 items."));
}

TEST_F(LocalPipelineTest, SilenceGoesNowhere) {
    // Whitespace alone counts as silence and is handed back unchanged. The provider key is missing
    // because that step was never reached.
    for (const std::string blank : {"", "  \n"}) {
        transcript = blank;
        Json result = run();
        EXPECT_EQ(result["text"], blank);
        EXPECT_EQ(result["engine"], "local");
        EXPECT_FALSE(result.contains("provider"));
    }
    EXPECT_EQ(server.connections(), 0);
    EXPECT_TRUE(stores.audit->get_recent().empty());
}

TEST_F(LocalPipelineTest, RedactionOffSendsTheTranscriptWithTheTemplatePrompt) {
    config.set("redaction", Json{{"enabled", false}, {"labels", Json::array()}});
    // Spaces and capitals are deliberate: the name still has to find the "anthropic" settings and
    // be reported in that form.
    config.set("active_provider", " Anthropic ");
    config.set("providers", Json{{"anthropic", {{"key", "ak"}, {"model", "claude-haiku-4-5"}}}});
    server.reply = [](const RawRequest&) { return raw_reply(200, R"({"content":[{"text":"Cleaned."}]})"); };
    Json result = run("Make it formal.");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    Json body = Json::parse(reqs[0].body);
    // Anthropic's API takes the system prompt as a field of its own, so the user text is message 0
    // here and not 1.
    EXPECT_EQ(body["system"], "Make it formal.");
    EXPECT_EQ(body["messages"][0]["content"], "<transcription>\n" + TRANSCRIPT + "\n</transcription>");
    EXPECT_EQ(result["text"], "Cleaned.");
    EXPECT_EQ(result["provider"], "anthropic");
    EXPECT_EQ(result["redaction_count"], 0);
    auto entries = stores.audit->get_recent();
    // The audit entry is written even with redaction off; its redacted text is then simply the
    // transcript.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(audit::format_counts(entries[0].counts()), "no redactions");
    EXPECT_EQ(entries[0].redacted_text(), TRANSCRIPT);
}

TEST_F(LocalPipelineTest, AnAuditThatCannotBeWrittenDoesNotStopTheDictation) {
    std::filesystem::create_directories(audit::audit_path());  // a folder where the file should be
    Json result = run();
    // A directory cannot be opened as a file for writing, so the audit write fails while the
    // result still reaches the user.
    EXPECT_EQ(result["text"], "So Anna Lee called from 0412 345 678 about her scan.");
}

// ---- Background download --------------------------------------------------------------------

TEST(LocalModelsDownload, OneAtATimeAndRetryAfterAFailure) {
    testing::TempHome home;
    // Starts without repositories, which makes the first download fail with a 404. The downloader
    // is pointed at it through the environment.
    testing::FakeHub hub;
    ::setenv("HF_ENDPOINT", hub.url().c_str(), 1);
    // Every report is a balloon of the tray icon; this one holds the first until released.
    struct Reports : tray_state::TrayIcon {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<std::string, std::string>> list;
        bool hold_first = true;
        void notify(const std::string& body, const std::string& title) override {
            std::unique_lock lock(mutex);
            list.emplace_back(title, body);
            // Has to come before the wait below: the test learns of the first report through it
            // and only then releases that report. The wait gives up the mutex, so the list can be
            // read meanwhile, and once hold_first is false later reports pass straight through.
            changed.notify_all();
            changed.wait(lock, [&] { return !hold_first; });
        }
    };
    auto reports = std::make_shared<Reports>();
    auto tray = std::make_shared<app::TrayState>(nullptr);
    tray->set_tray_icon(reports);
    auto wait_for = [&reports](std::size_t n) {
        std::unique_lock lock(reports->mutex);
        // Gives false if fewer than n reports have arrived after 20 seconds; more than n is
        // accepted.
        return reports->changed.wait_for(lock, std::chrono::seconds(20), [&] { return reports->list.size() >= n; });
    };
    const std::string models = home.dir() + "/models";

    app::LocalModelsDownload download(tray);
    // Returns although the first report is being held, because the download works on another
    // thread.
    download._kickoff_local_models_download(models);
    ASSERT_TRUE(wait_for(1));
    download._kickoff_local_models_download(models);  // the first is still running: no second one
    {
        std::lock_guard lock(reports->mutex);
        reports->hold_first = false;
        reports->changed.notify_all();
    }
    // The hub has no such repository: the download fails and says so.
    ASSERT_TRUE(wait_for(2));
    {
        std::lock_guard lock(reports->mutex);
        EXPECT_EQ(reports->list[0], std::make_pair(std::string("Downloading local models"),
                                                   std::string("Whisper + GLiNER (~2.3 GB). Cloud mode keeps working "
                                                               "in the meantime.")));
        EXPECT_EQ(reports->list[1].first, "Local model download failed");
        EXPECT_NE(reports->list[1].second.find("HTTP 404"), std::string::npos);
        const std::string tail = ". You can retry from the menu bar.";
        EXPECT_EQ(reports->list[1].second.substr(reports->list[1].second.size() - tail.size()), tail);
    }

    // A later call starts a new download, which now succeeds.
    hub.repos["Systran/faster-whisper-medium.en"] = {{"model.bin", {"weights", true}}};
    hub.repos["microsoft/mdeberta-v3-base"] = {{"spm.model", {"spm", true}}};
    hub.repos["urchade/gliner_multi-v2.1"] = {{"model.safetensors", {"st", true}}};
    // The failure is reported before the download has necessarily ended, and a call made in that
    // gap may be ignored like the one above. So it is repeated until a third report shows that a
    // new download began, for 2000 pauses of 5 ms, about 10 seconds, at most.
    for (int i = 0; i < 2000; ++i) {
        download._kickoff_local_models_download(models);
        {
            std::lock_guard lock(reports->mutex);
            if (reports->list.size() > 2) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(wait_for(4));
    {
        std::lock_guard lock(reports->mutex);
        EXPECT_EQ(reports->list[2].first, "Downloading local models");
        EXPECT_EQ(reports->list[3].first, "Local models ready");
        // Two reports from the failed download and two from the successful one: the call made
        // during the first download added none.
        EXPECT_EQ(reports->list.size(), 4u);
    }
    EXPECT_TRUE(std::filesystem::exists(models + "/whisper/medium.en/model.bin"));
    EXPECT_TRUE(std::filesystem::exists(models + "/gliner/model.safetensors"));
    {
        std::lock_guard lock(reports->mutex);
        EXPECT_EQ(reports->list[3].second, "Local mode is active from your next dictation.");
    }

    // The finished download belongs to its object: another run's download starts its own.
    app::LocalModelsDownload other(tray);
    // The models are already in this folder, yet a new object still reports a start and a finish,
    // which become reports 5 and 6.
    other._kickoff_local_models_download(models);
    ASSERT_TRUE(wait_for(6));
    {
        std::lock_guard lock(reports->mutex);
        EXPECT_EQ(reports->list[4].first, "Downloading local models");
        EXPECT_EQ(reports->list[5].first, "Local models ready");
    }
    ::unsetenv("HF_ENDPOINT");
}

}  // namespace
}  // namespace ombrel
