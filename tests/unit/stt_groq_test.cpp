/*
 * Runs the transcribe and replay calls against a loopback HTTP server and checks both the raw
 * requests that arrive and what the caller gets back. The fixture supplies a fake machine id, a
 * config pointing at the server and a canned reply. A test adjusts these, makes its call, then
 * reads the recorded request, the returned JSON, the exception or the captured log lines. The
 * remaining tests need no server exchange: they pin the timeout arithmetic, the base address, the
 * caching of the device id and the joining of custom words into a prompt.
 */
#include "ombrel/dictation/stt_groq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ombrel/base/log.h"
#include "ombrel/dictation/custom_words.h"
#include "ombrel/fake/fake.h"
#include "ombrel/platform/platform.h"
#include "testing/log_capture.h"
#include "testing/loopback.h"

namespace ombrel {
namespace {

using testing::LogCapture;
using testing::raw_reply;
using testing::RawRequest;
using testing::RawServer;
using testing::unbase64;

class SttGroq : public ::testing::Test {
  protected:
    // The handler goes in before the server starts. It reads reply_body through this at request
    // time, so a test can change the reply just by assigning that field before its call.
    void SetUp() override {
        desktop->machine_id = machine_id;
        raw.reply = [this](const RawRequest&) { return raw_reply(200, reply_body); };
        raw.start();
    }
    // The server must stop here rather than in its destructor: reply_body is declared after raw
    // and so is destroyed first, while the handler still refers to it.
    void TearDown() override { raw.stop(); }
    // Entries in extra replace the defaults key by key. An absent key cannot be expressed this
    // way, so tests that need one erase it from the result.
    Json config(Json extra = Json::object()) {
        // The two extra slashes make each request test also prove that trailing slashes are
        // trimmed before the path is appended.
        Json c = {{"proxy_url", raw.url() + "//"},
                  {"language", "de"},
                  {"output_language", "off"},
                  {"groq_api_key", ""},
                  {"custom_words", Json::array()}};
        for (auto& [k, v] : extra.items()) {
            c[k] = v;
        }
        return c;
    }
    // Our headers (X-*) in the order they went out, as "Name: value".
    std::vector<std::string> x_headers(const RawRequest& r) {
        std::vector<std::string> out;
        // Searching backwards from position 0 can match only at the start of the line, so an "X-"
        // inside a value is not picked up.
        for (const auto& line : r.header_lines()) {
            if (line.rfind("X-", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    std::shared_ptr<fake::FakeMachineId> machine_id = std::make_shared<fake::FakeMachineId>();
    // Must stay above device, whose initializer uses it; members are built in declaration order.
    // The machine id is attached later, in SetUp, which works because the lookup waits for the
    // first use.
    std::shared_ptr<platform::Platform> desktop = std::make_shared<platform::Platform>();
    stt_groq::DeviceId device{desktop};
    RawServer raw;
    // The unknown field zzz is there to show that the reply reaches the caller without being
    // filtered.
    std::string reply_body = R"({"text":"Hallo Welt","raw":"hallo welt","language":"de","latency_ms":120,)"
                             R"("word_count":2,"cleanup_applied":true,"zzz":[1]})";
};

TEST_F(SttGroq, TranscribeSendsEveryHeaderInOrder) {
    LogCapture logs;
    // The padding is deliberate: the key must arrive trimmed, and the word list must lose its
    // empty entry as well as the outer spaces.
    Json cfg = config({{"groq_api_key", "  gsk_secret  "},
                       {"output_language", "fr"},
                       {"custom_words", Json::array({" Kubernetes ", "", "Grüße "})}});
    auto result =
        stt_groq::transcribe(Recording{"OggS-bytes", AudioFormat::OggOpus, 12.3456}, cfg, device, "Räum auf", true);
    EXPECT_EQ(result["text"], "Hallo Welt");
    EXPECT_EQ(result["zzz"], Json::array({1}));  // passed through unchanged
    ASSERT_EQ(raw.requests().size(), 1u);
    const RawRequest req = raw.requests()[0];
    EXPECT_EQ(req.head.substr(0, req.head.find("\r\n")), "POST /v1/transcribe HTTP/1.1");
    auto xs = x_headers(req);
    ASSERT_EQ(xs.size(), 9u);
    EXPECT_EQ(xs[0], "X-Device-ID: abc123");
    EXPECT_EQ(xs[1], "X-Language: de");
    EXPECT_EQ(xs[2], "X-Cleanup: true");
    EXPECT_EQ(xs[3], "X-Platform: linux");
    // The duration is sent with three decimals, rounded: 12.3456 becomes 12.346.
    EXPECT_EQ(xs[4], "X-Audio-Duration: 12.346");
    EXPECT_EQ(xs[5], "X-Groq-Key: gsk_secret");
    EXPECT_EQ(xs[6], "X-Target-Language: fr");
    EXPECT_EQ(xs[7].substr(0, 17), "X-Custom-Prompt: ");
    // The prompt and the vocabulary hold non-ASCII letters, so they travel as base64 and are
    // decoded before comparing.
    EXPECT_EQ(unbase64(req.header("X-Custom-Prompt")), "Räum auf");
    EXPECT_EQ(xs[8].substr(0, 8), "X-Vocab:");
    EXPECT_EQ(unbase64(req.header("X-Vocab")), "Kubernetes, Grüße.");
    EXPECT_NE(req.header("Content-Type").find("multipart/form-data; boundary="), std::string::npos);
    EXPECT_NE(req.body.find("Content-Disposition: form-data; name=\"audio\"; filename=\"audio.ogg\"\r\n"
                            "Content-Type: audio/ogg\r\n\r\nOggS-bytes\r\n"),
              std::string::npos);
    EXPECT_TRUE(logs.has("Sending 10 bytes to proxy (" + raw.url() + ") [translate → fr, fmt=ogg]"));
    EXPECT_TRUE(logs.has("Transcribed 10 bytes: 2 words, 120ms, cleanup_applied=True"));
    // The user's key goes out in a header but must not show up in the info log.
    for (const auto& line : logs.at(log::Level::Info)) {
        EXPECT_EQ(line.find("gsk_secret"), std::string::npos) << line;
    }
}

// Blank counts as unset: a key of spaces, a word list of blanks, an empty prompt and a zero
// duration each drop their header. A missing language is different, since it falls back to "en"
// and is still sent.
TEST_F(SttGroq, TranscribeLeavesOutUnsetHeaders) {
    LogCapture logs;
    Json cfg = config({{"groq_api_key", "   "}, {"custom_words", Json::array({" ", ""})}});
    cfg.erase("language");
    stt_groq::transcribe(Recording{"RIFF", AudioFormat::Wav, 0.0}, cfg, device, "", false);
    const RawRequest req = raw.requests().at(0);
    EXPECT_EQ(x_headers(req), (std::vector<std::string>{"X-Device-ID: abc123", "X-Language: en", "X-Cleanup: false",
                                                        "X-Platform: linux"}));
    EXPECT_NE(req.body.find("name=\"audio\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n"),
              std::string::npos);
    EXPECT_TRUE(logs.has("Sending 4 bytes to proxy (" + raw.url() + ") [fmt=wav]"));

    // An empty output language acts like "off". With the duration header last, nothing that would
    // follow it in the order fixed above, such as a target language, was sent.
    cfg["output_language"] = "";
    stt_groq::transcribe(Recording{"RIFF", AudioFormat::Wav, 0.5}, cfg, device, "", true);
    auto xs = x_headers(raw.requests().at(1));
    EXPECT_EQ(xs.back(), "X-Audio-Duration: 0.500");
    EXPECT_NE(raw.requests().at(1).body.find("filename=\"audio.wav\""), std::string::npos);
}

TEST(SttGroqTimeout, GrowsTwoSecondsPerSecondAboveThirty) {
    struct Case {
        double duration;
        int timeout;
    };
    // The result is 30 plus twice the duration, cut to whole seconds: 10.7 gives 51.4 and so 51,
    // 12.3456 gives 54.69 and so 54. A negative duration counts as zero, which keeps 30 as the
    // floor.
    for (Case c : {Case{0, 30}, Case{-3, 30}, Case{0.4, 30}, Case{10.7, 51}, Case{12.3456, 54}, Case{300, 630}}) {
        EXPECT_EQ(stt_groq::transcribe_timeout_s(c.duration), c.timeout) << c.duration;
    }
}

// Only builds the requests and sends nothing. Transcription derives its limits from the audio
// length, while replay has a fixed 60 seconds.
TEST_F(SttGroq, RequestsCarryTheirTimeouts) {
    auto t = stt_groq::transcribe_request(Recording{"x", AudioFormat::OggOpus, 12.3456}, config(), device, "", true);
    EXPECT_EQ(t.connect_timeout_s, 54);
    EXPECT_EQ(t.read_timeout_s, 54);  // each wait for reply data, not the whole exchange
    EXPECT_EQ(t.url, raw.url() + "/v1/transcribe");
    auto r = stt_groq::replay_request("x", config(), device);
    EXPECT_EQ(r.connect_timeout_s, 60);
    EXPECT_EQ(r.read_timeout_s, 60);
    EXPECT_EQ(r.url, raw.url() + "/v1/replay");
}

TEST_F(SttGroq, TranslationLogLineReplacesTheCleanupWarning) {
    LogCapture logs;
    // The reply has no language and no word count, so the log shows "?" and 0, and the latency
    // 88.9 is cut to 88. The cleanup error is present but must stay out of the log when a
    // translation was made.
    reply_body = R"({"text":"Hello","translated_to":"en","cleanup_error":"rate_limited","latency_ms":88.9})";
    stt_groq::transcribe(Recording{"x", AudioFormat::OggOpus, 1}, config(), device, "", true);
    EXPECT_TRUE(logs.has("Translated: ? → en (0 words, 88ms)"));
    EXPECT_TRUE(logs.at(log::Level::Warning).empty());

    // An empty translated_to means no translation, so the ordinary line returns and the cleanup
    // error becomes a warning. The absent cleanup_applied prints as None, distinct from False.
    reply_body = R"({"text":"Hello","translated_to":"","cleanup_error":"rate_limited","word_count":1})";
    stt_groq::transcribe(Recording{"x", AudioFormat::OggOpus, 1}, config(), device, "", true);
    EXPECT_TRUE(logs.has("Transcribed 1 bytes: 1 words, 0ms, cleanup_applied=None"));
    EXPECT_EQ(logs.at(log::Level::Warning), std::vector<std::string>{"Proxy cleanup error: rate_limited"});
}

TEST_F(SttGroq, StatusFailures) {
    struct Case {
        int status;
        std::string body;
        std::string auth_text;  // empty: an HTTP error is expected
    };
    for (const Case& c : {Case{401, R"({"message":"Invalid API key"})", "Authentication error: Invalid API key"},
                          Case{401, R"({"detail":"x"})", "Authentication error: unknown"}, Case{429, "{}", ""},
                          Case{502, "<html>bad gateway</html>", ""}, Case{503, "", ""}, Case{400, "{}", ""}}) {
        // Capturing c by reference is fine because the call below finishes within this iteration,
        // and the handler is replaced before the next request.
        raw.reply = [&](const RawRequest&) { return raw_reply(c.status, c.body); };
        try {
            stt_groq::transcribe(Recording{"x", AudioFormat::OggOpus, 1}, config(), device, "", true);
            ADD_FAILURE() << c.status;
        } catch (const stt_groq::AuthenticationError& e) {
            // One side is a std::string, so this compares text. Two plain C strings would be
            // compared as pointers, hence EXPECT_STREQ in the replay test.
            EXPECT_EQ(e.what(), c.auth_text);
        } catch (const http::StatusError& e) {
            // A 401 that ended up here would fail, because its expected text is not empty.
            EXPECT_TRUE(c.auth_text.empty());
            EXPECT_EQ(e.status(), c.status);
        }
    }
    // A 401 body is parsed for its message first, so an unreadable one surfaces as a decode error
    // instead of an authentication error.
    raw.reply = [&](const RawRequest&) { return raw_reply(401, "not json"); };
    EXPECT_THROW(stt_groq::transcribe(Recording{"x"}, config(), device), http::DecodeError);
    raw.reply = [&](const RawRequest&) { return raw_reply(200, "<html>"); };
    EXPECT_THROW(stt_groq::transcribe(Recording{"x"}, config(), device), http::DecodeError);
    // Valid JSON is not enough: a reply that is an array rather than an object is refused too.
    raw.reply = [&](const RawRequest&) { return raw_reply(200, "[1,2]"); };
    EXPECT_THROW(stt_groq::transcribe(Recording{"x"}, config(), device), std::runtime_error);
}

TEST_F(SttGroq, ReplaySendsJsonWithItsOwnHeaders) {
    LogCapture logs;
    reply_body = R"({"text":"Clean.","word_count":1,"cleanup_applied":false})";
    Json cfg = config({{"groq_api_key", "gsk_k"}, {"output_language", "off"}});
    auto result = stt_groq::replay("hällo there", cfg, device, "Prompt", true);
    EXPECT_EQ(result["text"], "Clean.");
    const RawRequest req = raw.requests().at(0);
    EXPECT_EQ(req.head.substr(0, req.head.find("\r\n")), "POST /v1/replay HTTP/1.1");
    std::vector<std::string> ours;
    for (const auto& line : req.header_lines()) {
        // Content-Type is collected along with the X- headers because its place among them is part
        // of the expected order.
        if (line.rfind("X-", 0) == 0 || line.rfind("Content-Type", 0) == 0) {
            ours.push_back(line.substr(0, line.find(':')));
        }
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"X-Device-ID", "X-Cleanup", "X-Platform", "Content-Type", "X-Groq-Key",
                                              "X-Custom-Prompt"}));
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("X-Cleanup"), "true");
    EXPECT_EQ(unbase64(req.header("X-Custom-Prompt")), "Prompt");
    EXPECT_EQ(Json::parse(req.body), (Json{{"raw_text", "hällo there"}, {"source_language", "de"}}));
    // Comparing the raw bytes also pins what parsing would hide: the key order, the lack of spaces
    // and the ä sent as UTF-8 instead of an escape.
    EXPECT_EQ(req.body, R"({"raw_text":"hällo there","source_language":"de"})");
    // The count is in characters, not bytes: "hällo there" is 11 characters but 12 bytes in UTF-8.
    EXPECT_TRUE(logs.has("Replay: 11 chars → proxy (cleanup=True, target=off, custom_prompt=True)"));
    EXPECT_TRUE(logs.has("Replay result: 1 words out, cleanup_applied=False"));

    cfg["output_language"] = "es";
    stt_groq::replay("x", cfg, device, "", false);
    auto second = raw.requests().at(1);
    EXPECT_EQ(second.header("X-Target-Language"), "es");
    EXPECT_FALSE(second.has_header("X-Custom-Prompt"));
    // The source language travels in the JSON body for a replay, so the header used by
    // transcription must be absent.
    EXPECT_FALSE(second.has_header("X-Language"));
    EXPECT_FALSE(second.has_header("X-Vocab"));
    EXPECT_FALSE(second.has_header("X-Audio-Duration"));
    EXPECT_TRUE(logs.has("Replay: 1 chars → proxy (cleanup=False, target=es, custom_prompt=False)"));
}

// Replay passes on the server's message bare, without the "Authentication error: " prefix that
// transcription adds, and uses that phrase alone when there is no message.
TEST_F(SttGroq, Replay401TextsAndErrors) {
    raw.reply = [](const RawRequest&) { return raw_reply(401, R"({"message":"Bad key"})"); };
    try {
        stt_groq::replay("x", config(), device);
        ADD_FAILURE();
    } catch (const stt_groq::AuthenticationError& e) {
        EXPECT_STREQ(e.what(), "Bad key");
    }
    raw.reply = [](const RawRequest&) { return raw_reply(401, "{}"); };
    try {
        stt_groq::replay("x", config(), device);
        ADD_FAILURE();
    } catch (const stt_groq::AuthenticationError& e) {
        EXPECT_STREQ(e.what(), "Authentication error");
    }
    raw.reply = [](const RawRequest&) { return raw_reply(503, "{}"); };
    EXPECT_THROW(stt_groq::replay("x", config(), device), http::StatusError);
}

TEST_F(SttGroq, ReachesTheDefaultProxyWhenTheKeyIsMissing) {
    Json cfg = config();
    cfg.erase("proxy_url");
    EXPECT_EQ(stt_groq::base_url(cfg), config::DEFAULTS()["proxy_url"].get<std::string>());
    // All trailing slashes go, but the path before them stays.
    EXPECT_EQ(stt_groq::base_url(Json{{"proxy_url", "https://p.example/base///"}}), "https://p.example/base");
    cfg["proxy_url"] = "gopher://nowhere";
    EXPECT_THROW(stt_groq::transcribe(Recording{"x"}, cfg, device), http::InvalidUrl);
}

TEST_F(SttGroq, MachineIdIsLookedUpOncePerRun) {
    machine_id->id = "";
    EXPECT_EQ(device.get_machine_id(), "unknown");
    // A failed lookup is remembered as well: once "unknown" has been handed out, an id that
    // appears later is ignored, and the service is not asked again.
    machine_id->id = "later";
    EXPECT_EQ(device.get_machine_id(), "unknown");
    EXPECT_EQ(device._get_machine_id(), "unknown");
    EXPECT_EQ(machine_id->calls.load(), 1);

    // The next run looks it up again, once for all its threads.
    stt_groq::DeviceId next_run(desktop);
    // Four threads race for the first lookup. They share the fake with the earlier object, so its
    // count may rise only from 1 to 2.
    std::vector<std::thread> threads;
    std::atomic<int> same{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { same += next_run._get_machine_id() == "later"; });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(same.load(), 4);
    EXPECT_EQ(machine_id->calls.load(), 2);
}

TEST_F(SttGroq, WithoutAMachineIdServiceTheMacAddressIsUsed) {
    stt_groq::DeviceId bare(std::make_shared<platform::Platform>());
    std::string id = bare._get_machine_id();
    ASSERT_FALSE(id.empty());
    // Checked before the conversion because std::stoull would quietly stop at the first non-digit.
    // The number must then fit the 48 bits of a MAC address.
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    std::uint64_t value = std::stoull(id);
    EXPECT_LT(value, 1ull << 48);
    EXPECT_NE(value, 0u);
    EXPECT_EQ(bare._get_machine_id(), id);  // fixed for the run
}

TEST(CustomWords, BuildPrompt) {
    struct Case {
        Json words;
        std::string prompt;
    };
    // Words are trimmed only at the ends, so the double space in "New  York" survives, as do
    // duplicates and commas inside a word. Blank and non-string items are skipped, so "a,b", 5,
    // "c" gives "a,b, c.". The full stop appears only if some word remains, and anything but an
    // array gives an empty prompt.
    for (const Case& c :
         {Case{Json(), ""}, Case{Json::array(), ""}, Case{Json::array({"  "}), ""},
          Case{Json::array({"Kubernetes"}), "Kubernetes."}, Case{Json::array({"Alpha", "", "Beta "}), "Alpha, Beta."},
          Case{Json::array({"Alpha", "Alpha"}), "Alpha, Alpha."},
          Case{Json::array({" New  York ", "Zürich"}), "New  York, Zürich."},
          Case{Json::array({"a,b", 5, "c"}), "a,b, c."}, Case{Json("Alpha"), ""}}) {
        EXPECT_EQ(custom_words::build_prompt(c.words), c.prompt) << c.words.dump();
    }
}

}  // namespace
}  // namespace ombrel
