/*
 * Runs whole dictations through app::_stop_and_transcribe with real stores, a fake platform and a
 * proxy served from this process. The recording comes from a replaced stop hook, goes to the proxy
 * or to a local pipeline hook, and the answer then moves on to the paste, the history and the
 * notices. The tests compare what comes out on each side: console text, log lines, sounds, tray
 * notes, requests and clipboard. They steer a run by changing fixture members, which the hooks
 * read when called, or by replacing hooks in services_ before calling run().
 */
#include "ombrel/dictation/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "ombrel/app/services.h"
#include "ombrel/app/tray_state.h"
#include "ombrel/base/http.h"
#include "ombrel/base/text.h"
#include "ombrel/dictation/audio_compression.h"
#include "ombrel/dictation/paste.h"
#include "ombrel/dictation/remote.h"
#include "ombrel/dictation/stt_groq.h"
#include "ombrel/fake/fake.h"
#include "ombrel/fake/tray.h"
#include "ombrel/settings/history.h"
#include "ombrel/settings/notices.h"
#include "ombrel/settings/templates.h"
#include "testing/log_capture.h"
#include "testing/loopback.h"
#include "testing/stores.h"
#include "testing/temp_home.h"
#include "testing/wav.h"

namespace ombrel {
namespace {

using fake::FakeTrayIcon;
using testing::LogCapture;
using testing::raw_reply;
using testing::RawRequest;
using testing::RawServer;
using testing::unbase64;

// Holds the program's own pipeline services with the recording, sound and no-key hooks replaced.
// Those hooks capture this and keep their results in members, which last for the whole test: a
// test with several runs has to clear them or expect the sum.
class Pipeline : public ::testing::Test {
  protected:
    void SetUp() override {
        // stop_recording is replaced below, so the recorder built on nullptr supplies no audio to
        // these tests.
        app::Services all = app::core_services(fakes.shared(), std::make_shared<recorder::Recorder>(nullptr), stores);
        tray = all.tray_state;
        tray->set_tray_icon(icon);
        tray->set_active_tray(&active_tray);
        // Status and body are read at each request, so a test can change them between runs without
        // restarting the server.
        proxy.reply = [this](const RawRequest&) { return raw_reply(proxy_status, proxy_body); };
        proxy.start();

        // The program's pipeline, on a build without the local path unless a test adds it.
        app::PipelineServices h = all.pipeline;
        h.is_whisper_present = nullptr;
        h.is_gliner_present = nullptr;
        h.kickoff_local_models_download = nullptr;
        h.run_local_pipeline = nullptr;
        // The arguments are stored before a failure is thrown, so they are kept for failed stops
        // too. With an empty wav the result stays as constructed, which the pipeline reports as
        // too short. The duration is a fixed 2.25 and is not worked out from wav.
        h.stop_recording = [this](int rate, double min_duration) {
            stops.push_back({rate, min_duration});
            if (stop_error) {
                throw std::runtime_error("device vanished");
            }
            recorder::StopResult r;
            if (!wav.empty()) {
                r.wav = std::vector<std::uint8_t>(wav.begin(), wav.end());
                r.duration = 2.25;
            }
            return r;
        };
        // Stores the tray's transcribing mark along with the sound, so that entry i of both lists
        // belongs to the same moment and a test can check whether the mark was set before or after
        // a sound.
        h.play = [this](const std::string& name, bool) {
            std::lock_guard lock(mutex);
            sounds.push_back(name);
            marked_when_played.push_back(tray->is_transcribing());
        };
        h.alert_no_api_key = [this] { ++alerts; };
        // hooks_ stays as built here; tests copy it, change the copy and assign that to services_,
        // or assign hooks_ itself to undo their changes.
        hooks_ = h;
        services_ = h;
    }
    void TearDown() override {
        // The tray state was given a plain pointer to a fixture member, so it is cleared while
        // that member still exists.
        tray->set_active_tray(nullptr);
        proxy.stop();
    }
    // Entries in extra replace whole top-level values and are not merged: {"stt", {{"model_size",
    // "base"}}} leaves an stt object with that one key. They are applied last, so a test can also
    // override proxy_url.
    Config make_config(Json extra = Json::object()) {
        Json c = config::DEFAULTS();
        c["proxy_url"] = proxy.url();
        c["sound_on"] = true;
        for (auto& [k, v] : extra.items()) {
            c[k] = v;
        }
        return Config(c);
    }
    // Runs one dictation; returns what it printed on standard output.
    std::string run(Config& config) {
        ::testing::internal::CaptureStdout();
        app::_stop_and_transcribe(config, services_);
        EXPECT_TRUE(paste::wait_for_restore(5));  // the clipboard as the dictation leaves it
        std::string out = ::testing::internal::GetCapturedStdout();
        // Checked after every run, so each way a dictation can end, failures included, has to
        // clear the mark.
        EXPECT_FALSE(tray->is_transcribing());
        return out;
    }
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> played() {
        std::lock_guard lock(mutex);
        return sounds;
    }

    // Declared before the stores so that the temporary folder is in place when they are built.
    testing::TempHome home;
    Stores stores = testing::real_stores();
    fake::FakePlatform fakes;
    std::shared_ptr<app::TrayState> tray;
    std::shared_ptr<FakeTrayIcon> icon = std::make_shared<FakeTrayIcon>();
    fake::FakeActiveTray active_tray;
    RawServer proxy;
    int proxy_status = 200;
    // "text" has two words and "raw" has six, so the word counts in the log show which of them was
    // pasted and which went into the history.
    std::string proxy_body =
        R"({"text":"Hallo Welt","raw":"hallo welt this is five words","language":"de","latency_ms":5,"word_count":2})";
    // 36000 samples at 16000 per second last 2.25 s, the same duration the stop hook reports.
    std::string wav = testing::make_wav(16000, 1, 16, 36000);
    bool stop_error = false;
    // The sample rate and minimum duration of each stop, in order.
    std::vector<std::pair<int, double>> stops;
    std::mutex mutex;
    std::vector<std::string> sounds;
    std::vector<bool> marked_when_played;
    std::atomic<int> alerts{0};
    app::PipelineServices hooks_;     // what SetUp built
    app::PipelineServices services_;  // what `run` uses
};

// Carriage return and the ANSI code that erases to the end of the line: each message overwrites
// the status line shown before it.
const std::string CSI = "\r\x1b[K";
// The fake icon keeps a note as title, "|" and message, so this is how a failure note begins.
const std::string FAILED = std::string(app::DICTATION_FAILED_TITLE) + "|";

TEST_F(Pipeline, DictationReachesTheFocusedWindowWithOneSpace) {
    LogCapture logs;
    // Gives the clipboard a content of its own, so that the restore after the paste can be seen.
    fakes.paster->copy_from_other_program("what the user had");
    Config config = make_config({{"sample_rate", 16000}, {"min_duration", 0.4}});
    std::string out = run(config);

    EXPECT_EQ(stops, (std::vector<std::pair<int, double>>{{16000, 0.4}}));
    // 2.25 lies exactly between 2.2 and 2.3 and is printed with the even digit, 2.2; the
    // X-Audio-Duration header keeps three decimals, 2.250.
    EXPECT_NE(out.find(CSI + "  Transcribing (2.2s audio)..."), std::string::npos) << out;
    EXPECT_NE(out.find(CSI + "  >> Hallo Welt \n"), std::string::npos) << out;
    // The proxy's text has no space at the end; the pipeline adds it.
    EXPECT_EQ(fakes.paster->pastes(), std::vector<std::string>{"Hallo Welt "});
    EXPECT_EQ(fakes.paster->clipboard(), "what the user had");  // restored
    EXPECT_EQ(played(), std::vector<std::string>{"stop"});

    ASSERT_EQ(proxy.requests().size(), 1u);
    const RawRequest req = proxy.requests()[0];
    EXPECT_EQ(req.header("X-Cleanup"), "true");
    EXPECT_EQ(req.header("X-Audio-Duration"), "2.250");
    std::string prompt = stores.templates->get_active_template(config.snapshot());
    ASSERT_FALSE(prompt.empty());
    // Base64 lets a prompt with line breaks or non-ASCII letters travel in a header.
    EXPECT_EQ(unbase64(req.header("X-Custom-Prompt")), prompt);
    // Every Ogg stream begins with "OggS", so finding it right after the part's headers shows that
    // the body was really encoded and not just labelled.
    std::size_t ogg = req.body.find("filename=\"audio.ogg\"\r\nContent-Type: audio/ogg\r\n\r\nOggS");
    EXPECT_NE(ogg, std::string::npos);

    EXPECT_TRUE(logs.has(fmt::format("Cleanup ON (prompt: {} chars)", text::code_point_count(prompt))));
    // 36000 samples of 2 bytes are 72000 bytes, and the WAV header adds 44. The size after
    // encoding is left open, since it depends on the encoder.
    EXPECT_TRUE(logs.has_prefix("Compressed WAV 72044 B -> OGG/Opus "));
    EXPECT_TRUE(logs.has("Transcription result: 'Hallo Welt'"));
    EXPECT_TRUE(logs.has("History: recorded 6-word raw dictation"));
    EXPECT_TRUE(logs.has("Pasted 2 words to focused app"));
    EXPECT_EQ(active_tray.refreshes.load(), 1);
    auto recent = stores.history->get_recent();
    ASSERT_EQ(recent.size(), 1u);
    // The history keeps the raw text, not the cleaned text that was pasted.
    EXPECT_EQ(recent[0].raw_text(), "hallo welt this is five words");
}

TEST_F(Pipeline, ShortOrFailedRecordingsEndEarly) {
    // With no audio the dictation ends before the "stop" sound and before any request, and no
    // failure is reported.
    wav.clear();
    Config config = make_config();
    std::string out = run(config);
    EXPECT_NE(out.find(CSI + "  (too short, ignored)\n"), std::string::npos);
    EXPECT_TRUE(played().empty());
    EXPECT_TRUE(proxy.requests().empty());

    // Starts after the first run, so it holds only the log lines of the failed stop.
    LogCapture logs;
    stop_error = true;
    out = run(config);
    EXPECT_NE(out.find(CSI + "  ERROR: recording failed: device vanished\n"), std::string::npos);
    EXPECT_TRUE(logs.has("stop_recording failed: device vanished"));
    EXPECT_NE(out.find("stop_recording failed: device vanished\n  std::runtime_error: device vanished\n"),
              std::string::npos)
        << "the log line carries the failure's trace";
    // A failed stop plays only "error"; the "stop" sound needs a recording that came through.
    EXPECT_EQ(played(), std::vector<std::string>{"error"});
    EXPECT_EQ(icon->notes(), std::vector<std::string>{FAILED + "Recording failed: device vanished. Nothing was "
                                                               "transcribed."});
    EXPECT_EQ(marked_when_played, std::vector<bool>{false});  // never marked as transcribing
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(Pipeline, EveryProxyFailureHasItsLineAndTheErrorSound) {
    struct Case {
        int status;
        std::string body;
        std::string console;
        std::string log;
        int alerts;
        std::string note;  // the notification's text; empty: none (the no-key box tells it)
    };
    // Both 401 rows carry the same status, so it is the message that separates them: the invalid
    // key raises the no-key alert and leaves no failure note, the blocked device does the
    // opposite. The last row has status 200, so it fails only when the body is parsed.
    const std::vector<Case> cases = {
        {429, "{}", "  Rate limit hit — wait a moment and try again", "Rate limit hit (429)", 0,
         "The speech service is busy right now. Wait a moment and dictate again. This dictation was not transcribed."},
        {502, "{}", "  ERROR: speech recognition service unavailable", "Proxy couldn't reach Groq (502)", 0,
         "The speech recognition service is unavailable. Try again in a moment. This dictation was not transcribed."},
        {503, "{}", "  ERROR: API returned 503", "API error (503): HTTP error 503", 0,
         "The Ombrel server answered with error 503. This dictation was not transcribed."},
        {401, R"({"message":"Invalid API key — add yours"})", "  Authentication error: Invalid API key — add yours",
         "Authentication error: Invalid API key — add yours", 1, ""},
        {401, R"({"message":"Device blocked"})", "  Authentication error: Device blocked",
         "Authentication error: Device blocked", 0,
         "Authentication error: Device blocked. This dictation was not transcribed."},
        {200, "<html>oops</html>", "  Reply is not valid JSON", "Reply is not valid JSON", 0,
         "The Ombrel server sent an answer that cannot be read. This dictation was not transcribed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.console);
        LogCapture logs;
        // The fixture lives through all rows, so what the previous row recorded is dropped here;
        // the exact comparisons below would otherwise see it as well.
        alerts = 0;
        sounds.clear();
        proxy_status = c.status;
        proxy_body = c.body;
        Config config = make_config();
        std::string out = run(config);
        EXPECT_NE(out.find(CSI + c.console), std::string::npos) << out;
        EXPECT_TRUE(logs.has_prefix(c.log));
        // In this row the failure's type and message must also follow the log line, indented on a
        // line of their own.
        if (c.status == 503) {
            EXPECT_NE(out.find(c.log + "\n  ombrel::http::StatusError: HTTP error 503\n"), std::string::npos) << out;
        }
        EXPECT_EQ(played(), (std::vector<std::string>{"stop", "error"}));
        // "stop" is played before the mark is set and "error" while it is still set.
        EXPECT_EQ(marked_when_played, (std::vector<bool>{false, true}));  // the mark is cleared last
        marked_when_played.clear();
        EXPECT_EQ(alerts.load(), c.alerts);
        EXPECT_TRUE(fakes.paster->pastes().empty());
        const auto notes = icon->notes();
        if (c.note.empty()) {
            // rfind with position 0 only matches at the start, so this asks that the last note is
            // not a failure note. The text after << is evaluated only when the check fails, and
            // then notes is not empty, so back() is valid.
            EXPECT_TRUE(notes.empty() || notes.back().rfind(FAILED, 0) != 0) << notes.back();
        } else {
            ASSERT_FALSE(notes.empty());
            EXPECT_EQ(notes.back(), FAILED + c.note);
        }
        // A new icon starts without notes. The tray state still holds the old one, so the new one
        // has to be handed over as well.
        icon = std::make_shared<FakeTrayIcon>();
        tray->set_tray_icon(icon);
    }
}

TEST_F(Pipeline, TransportFailuresAreToldApart) {
    LogCapture logs;
    // A proxy elsewhere (this name never resolves): the connection is to blame.
    Config config = make_config({{"proxy_url", "http://ombrel-proxy.invalid:8787"}});
    std::string out = run(config);
    EXPECT_NE(out.find(CSI + "  ERROR: can't reach server — check your internet\n"), std::string::npos);
    EXPECT_TRUE(logs.has("Can't reach Ombrel proxy — check your internet connection"));
    ASSERT_EQ(icon->notes().size(), 1u);
    EXPECT_EQ(icon->notes().back(), FAILED +
                                        "Can't reach the Ombrel server — check your internet connection. This "
                                        "dictation was not transcribed.");

    // The proxy on this machine is not running: the message says so and how to start it.
    const std::string local = testing::refused_url();
    config.set("proxy_url", local);
    out = run(config);
    // What follows "start it with: " is left out, so the checks below compare only the beginning
    // of the message.
    const std::string local_message = "Can't reach the local Ombrel proxy at " + local + " — start it with: ";
    EXPECT_NE(out.find(CSI + "  ERROR: " + local_message), std::string::npos) << out;
    EXPECT_TRUE(logs.has_prefix(local_message));
    EXPECT_FALSE(icon->notes().empty());
    EXPECT_EQ(icon->notes().back().rfind(FAILED + local_message, 0), 0u);

    config.set("proxy_url", "notascheme://host");
    out = run(config);
    // An address that cannot be used gets its own console line and is not reported as a connection
    // failure.
    EXPECT_NE(out.find(CSI + "  Invalid URL: "), std::string::npos) << out;

    // A proxy that goes silent after the request: the read time-out is "anything else".
    app::PipelineServices h = hooks_;
    // Throws the time-out straight away, so the test does not have to wait for a real one.
    h.transcribe = [](const Recording&, const Json&, const std::string&, bool) -> Json {
        throw http::ReadTimeout("Read timed out: Operation too slow");
    };
    services_ = h;
    out = run(config);
    EXPECT_NE(out.find(CSI + "  ERROR: Read timed out: Operation too slow\n"), std::string::npos);
    EXPECT_EQ(icon->notes().back(), FAILED +
                                        "The Ombrel server did not answer in time. This dictation was not "
                                        "transcribed.");
    EXPECT_TRUE(logs.has("Transcription pipeline error: Read timed out: Operation too slow"));
    EXPECT_NE(out.find("Transcription pipeline error: Read timed out: Operation too slow\n  "
                       "ombrel::http::ReadTimeout: Read timed out: Operation too slow\n"),
              std::string::npos)
        << out;
    // Four runs with one pair each: no kind of failure skips the "stop" sound or plays "error"
    // twice.
    EXPECT_EQ(played(), (std::vector<std::string>{"stop", "error", "stop", "error", "stop", "error", "stop", "error"}));
}

// When nothing answers at a loopback address, the pipeline asks ensure_local_proxy about it and
// sends the same dictation once more only if the outcome is "started". With that outcome the first
// send throws, the second returns "again" and the text is pasted; with the other two there is one
// send and no paste.
TEST_F(Pipeline, ALocalProxyThatIsStartedGetsTheDictationAgain) {
    struct Case {
        local_proxy::Outcome outcome;
        int sends;  // transcription attempts
        bool pasted;
    };
    const Case cases[] = {
        {local_proxy::Outcome::started, 2, true},
        {local_proxy::Outcome::failed, 1, false},
        {local_proxy::Outcome::running, 1, false},  // it answers now, but this one failed: not sent twice
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.outcome));
        std::vector<std::string> asked;
        int sends = 0;
        app::PipelineServices h = hooks_;
        h.ensure_local_proxy = [&](const std::string& url) {
            asked.push_back(url);
            return c.outcome;
        };
        h.transcribe = [&](const Recording&, const Json&, const std::string&, bool) -> Json {
            // Only the first send fails, so a second one would succeed in any row; the count
            // therefore shows whether the pipeline tried again.
            if (++sends == 1) {
                throw http::ConnectError("Connection refused", false);
            }
            return Json{{"text", "again"}, {"raw", "again"}};
        };
        services_ = h;
        // Pastes add up over the rows, so each row is judged by the difference.
        const std::size_t pastes_before = fakes.paster->pastes().size();
        Config config = make_config({{"proxy_url", "http://127.0.0.1:8787"}});
        const std::string out = run(config);
        EXPECT_EQ(asked, std::vector<std::string>{"http://127.0.0.1:8787"});
        EXPECT_EQ(sends, c.sends);
        EXPECT_EQ(fakes.paster->pastes().size() - pastes_before, c.pasted ? 1u : 0u) << out;
    }

    // Not a loopback address: nothing is started.
    bool asked = false;
    app::PipelineServices h = hooks_;
    h.ensure_local_proxy = [&](const std::string&) {
        asked = true;
        return local_proxy::Outcome::started;
    };
    // Throws in place of sending, so nothing goes out to the address configured below.
    h.transcribe = [](const Recording&, const Json&, const std::string&, bool) -> Json {
        throw http::ConnectError("Connection refused", false);
    };
    services_ = h;
    Config config = make_config({{"proxy_url", "https://proxy.example.com"}});
    run(config);
    EXPECT_FALSE(asked);
}

TEST_F(Pipeline, TranslationBannerAndEmptyText) {
    proxy_body = R"({"text":"Hello","raw":"hallo","translated_from":"de","translated_to":"en",)"
                 R"("banner":{"id":"b1","text":"New version","frequency":"session"}})";
    Config config = make_config();
    std::string out = run(config);
    // One of the three spaces is the one added after the text; the other two set off the language
    // pair.
    EXPECT_NE(out.find(CSI + "  >> Hello   [de → en]\n"), std::string::npos) << out;
    EXPECT_EQ(icon->notes(), std::vector<std::string>{"Ombrel|New version"});
    ASSERT_EQ(active_tray.banners().size(), 1u);
    EXPECT_EQ(active_tray.banners()[0]["id"], "b1");
    run(config);  // a session notice shows once per run of the program, the menu gets it each time
    EXPECT_EQ(icon->notes().size(), 1u);
    EXPECT_EQ(active_tray.banners().size(), 2u);

    LogCapture logs;
    // A banner marked "always" would be shown if it were looked at, so the unchanged note and menu
    // counts below prove that an answer without text drops its banner.
    proxy_body = R"({"text":"","raw":"","banner":{"id":"b2","text":"Ignored","frequency":"always"}})";
    sounds.clear();
    out = run(config);
    EXPECT_NE(out.find(CSI + "  (no speech detected)\n"), std::string::npos);
    EXPECT_TRUE(logs.has("No speech detected — nothing to paste"));
    EXPECT_TRUE(logs.has("Transcription result: (empty)"));
    EXPECT_EQ(icon->notes().size(), 1u);
    EXPECT_EQ(active_tray.banners().size(), 2u);
    // An empty text is not a failure: there is no "error" sound.
    EXPECT_EQ(played(), std::vector<std::string>{"stop"});
    // Both from the two runs with text; the empty one pasted nothing.
    EXPECT_EQ(fakes.paster->pastes().size(), 2u);
}

// Follows one text through four situations: a remote desktop in front with a receiver that
// accepts, with one that refuses, with none configured, and an ordinary window in front. The
// clipboard shows the difference between the last two: pasting into a remote desktop leaves the
// dictated text on it, pasting into an ordinary window restores the old content.
TEST_F(Pipeline, RemoteDesktopDelivery) {
    RawServer receiver;
    int receiver_status = 200;
    // Reads receiver_status at each request, so the test can switch from accepting to refusing
    // while the server runs.
    receiver.reply = [&](const RawRequest&) { return raw_reply(receiver_status, ""); };
    receiver.start();
    fakes.foreground->set(platform::ForegroundWindow{"Remmina", "dev box"});
    fakes.paster->copy_from_other_program("before");

    Config config = make_config({{"remote_url", receiver.url() + "/paste"}, {"receiver_api_key", "rk"}});
    run(config);
    ASSERT_EQ(receiver.requests().size(), 1u);
    EXPECT_EQ(receiver.requests()[0].body, R"({"text":"Hallo Welt "})");
    EXPECT_EQ(receiver.requests()[0].header("X-API-Key"), "rk");
    // Once the receiver has accepted the text it must not be pasted here as well, or it could
    // arrive twice.
    EXPECT_TRUE(fakes.paster->pastes().empty());

    // The receiver refuses: pasted here, and the clipboard keeps the text.
    receiver_status = 204;
    run(config);
    EXPECT_EQ(fakes.paster->pastes(), std::vector<std::string>{"Hallo Welt "});
    EXPECT_EQ(fakes.paster->clipboard(), "Hallo Welt ");

    // No receiver configured: pasted without restore too.
    fakes.paster->copy_from_other_program("before");
    config.set("remote_url", "");
    run(config);
    EXPECT_EQ(fakes.paster->clipboard(), "Hallo Welt ");
    // Still the two requests of the first two runs: an empty remote_url sends nothing.
    EXPECT_EQ(receiver.requests().size(), 2u);

    // Not focused: the receiver is not used.
    fakes.foreground->set(platform::ForegroundWindow{"xterm", "Chrome Remote Desktop"});
    config.set("remote_url", receiver.url());
    fakes.paster->copy_from_other_program("before");
    run(config);
    EXPECT_EQ(receiver.requests().size(), 2u);
    EXPECT_EQ(fakes.paster->clipboard(), "before");
}

TEST_F(Pipeline, CleanupOffAndCompressionFallback) {
    LogCapture logs;
    // The encoder takes only 16 kHz, so this recording cannot be compressed. The dictation goes on
    // with the WAV itself instead of failing.
    wav = testing::make_wav(44100, 1, 16, 44100);
    // Turning templates off switches cleanup off at the proxy and leaves out the prompt header
    // altogether, rather than sending an empty one.
    Config config = make_config({{"templates_enabled", false}});
    run(config);
    EXPECT_TRUE(logs.has("Cleanup OFF"));
    EXPECT_TRUE(logs.has("Opus compression failed, sending raw WAV: Expected 16 kHz sample rate, got 44100 Hz"));
    const RawRequest req = proxy.requests().at(0);
    EXPECT_EQ(req.header("X-Cleanup"), "false");
    EXPECT_FALSE(req.has_header("X-Custom-Prompt"));
    // "RIFF" opens a WAV file; name, type and content must all change together when compression is
    // skipped.
    EXPECT_NE(req.body.find("filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\nRIFF"), std::string::npos);
}

// The recorder's file, made while recording, goes out as it is: nothing is encoded at the stop.
TEST_F(Pipeline, TheFileEncodedWhileRecordingIsSentAsItIs) {
    // Made from 8000 samples while wav has 36000, so encoding wav at the stop would give other
    // bytes and the comparison below would fail.
    const std::string made_while_recording =
        audio_compression::wav_bytes_to_ogg_opus(testing::make_wav(16000, 1, 16, 8000, 1000.0));
    services_.stop_recording = [&](int, double) {
        recorder::StopResult r;
        r.wav = std::vector<std::uint8_t>(wav.begin(), wav.end());
        r.duration = 2.25;
        // With this set the pipeline has both forms of the recording and must choose the finished
        // one.
        r.ogg_opus = made_while_recording;
        return r;
    };
    Config config = make_config();
    run(config);
    const RawRequest req = proxy.requests().at(0);
    EXPECT_NE(req.body.find("Content-Type: audio/ogg\r\n\r\n" + made_while_recording + "\r\n"), std::string::npos);
    EXPECT_EQ(fakes.paster->pastes(), std::vector<std::string>{"Hallo Welt "});
}

// Local mode with the models in place must never fall back to the cloud when the local run fails.
// The cloud is used only while the models are missing, and not even then if the user has forbidden
// it, or when the build has no local pipeline. The growing number of proxy requests, 0, 1, 1, 2,
// traces these four cases.
TEST_F(Pipeline, LocalModeKeepsNamesOnTheMachine) {
    std::atomic<int> kickoffs{0};
    std::atomic<int> local_runs{0};
    // Captured by reference below, so clearing it later makes the same hook report the model as
    // missing.
    bool present = true;
    app::PipelineServices h = hooks_;
    std::vector<std::string> sizes;  // asked for and downloaded, in order
    h.is_whisper_present = [&](const std::string&, const std::string& size) {
        sizes.push_back("present? " + size);
        return present;
    };
    h.is_gliner_present = [](const std::string&) { return true; };
    h.kickoff_local_models_download = [&](const std::string&, const std::string& size) {
        sizes.push_back("download " + size);
        ++kickoffs;
    };
    // Checks that the local pipeline gets the same compressed audio and duration as the proxy
    // would, then fails on purpose.
    h.run_local_pipeline = [&](const Recording& audio, const Config&, const std::string&) -> Json {
        ++local_runs;
        EXPECT_EQ(audio.format, AudioFormat::OggOpus);
        EXPECT_EQ(audio.bytes.substr(0, 4), "OggS");
        EXPECT_DOUBLE_EQ(audio.duration_s, 2.25);
        throw std::runtime_error("model exploded");
    };
    services_ = h;

    LogCapture logs;
    Config config = make_config({{"mode", "local"}, {"stt", {{"model_size", "base"}}}});
    std::string out = run(config);
    EXPECT_EQ(local_runs.load(), 1);
    // The central check: after a local failure nothing may have left the machine.
    EXPECT_TRUE(proxy.requests().empty());
    // The cancelled dictation ends like one without speech, with no "error" sound, so the tray
    // note and the log are what tell the user the reason.
    EXPECT_NE(out.find(CSI + "  (no speech detected)\n"), std::string::npos);
    EXPECT_EQ(played(), std::vector<std::string>{"stop"});
    EXPECT_EQ(icon->notes(),
              std::vector<std::string>{std::string(app::DICTATION_FAILED_TITLE) +
                                       "|Local pipeline failed: model exploded. Dictation cancelled — names not sent "
                                       "to cloud."});
    EXPECT_TRUE(logs.has("Local pipeline failed (model exploded) — dictation cancelled, names NOT sent to cloud"));
    EXPECT_NE(out.find("names NOT sent to cloud\n  std::runtime_error: model exploded\n"), std::string::npos) << out;

    present = false;
    out = run(config);
    EXPECT_EQ(kickoffs.load(), 1);
    // The first run only asked for the model; the second asked, got no and started the download.
    // The size comes from the config in all three entries.
    EXPECT_EQ(sizes, (std::vector<std::string>{"present? base", "present? base", "download base"}));
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(logs.has("Local models not present — using cloud for this dictation while download runs"));
    EXPECT_NE(out.find("  >> Hallo Welt "), std::string::npos);
    EXPECT_EQ(icon->notes().back(), std::string(app::USED_CLOUD_TITLE) + "|" + app::USED_CLOUD_NOTICE);

    // Told never to use the cloud: nothing is sent, the user is told, the download still starts.
    Config refusing = make_config({{"mode", "local"}, {app::NEVER_CLOUD_KEY, true}});
    out = run(refusing);
    // Still the one request from the run before.
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(icon->notes().back(), FAILED + app::NEVER_CLOUD_REFUSED);
    EXPECT_NE(out.find(CSI + "  (no speech detected)\n"), std::string::npos);

    // A build without the local pipeline: the cloud serves local mode.
    services_ = hooks_;
    run(config);
    EXPECT_EQ(proxy.requests().size(), 2u);
}

// A history write waits for the disk and a notice may open a window that takes the focus: the
// text goes to the window first.
TEST_F(Pipeline, TheTextReachesTheWindowBeforeTheHistoryAndTheNotices) {
    // Carries both a cleanup error and a banner marked "always", so that both kinds of notice are
    // due in the same dictation.
    proxy_body = R"({"text":"Hallo Welt","raw":"hallo welt this is five words","cleanup_error":"rate_limited",)"
                 R"("banner":{"id":"b3","text":"New version","frequency":"always"}})";
    std::vector<std::string> order;
    // Records how many entries the history holds at the moment of the paste, then calls the
    // original hook so the dictation goes on as usual. That hook is copied into the lambda, so
    // replacing services_.paste does not make it call itself.
    services_.paste = [&, paste = hooks_.paste](const std::string& text, bool restore) {
        order.push_back(fmt::format("paste, {} in the history", stores.history->get_recent().size()));
        paste(text, restore);
    };
    services_.notify_rate_limited = [&] { order.push_back("rate limit"); };
    services_.notify = [&](const std::string& message, const std::string&) { order.push_back(message); };
    Config config = make_config();
    run(config);
    // The history is empty at the paste and holds one entry after the run, so it was written in
    // between; both notices come after the paste.
    EXPECT_EQ(order, (std::vector<std::string>{"paste, 0 in the history", "rate limit", "New version"}));
    EXPECT_EQ(stores.history->get_recent().size(), 1u);
}

TEST_F(Pipeline, DeliveryFailuresAreReported) {
    // Transcription succeeds here and only the delivery fails, which must still be reported like
    // any other pipeline error.
    fakes.paster->fail_clipboard = true;
    LogCapture logs;
    Config config = make_config();
    std::string out = run(config);
    EXPECT_NE(out.find(CSI + "  ERROR: Could not put the text on the clipboard\n"), std::string::npos);
    EXPECT_TRUE(logs.has("Transcription pipeline error: Could not put the text on the clipboard"));
    EXPECT_EQ(played(), (std::vector<std::string>{"stop", "error"}));
    EXPECT_TRUE(fakes.paster->pastes().empty());
    EXPECT_EQ(stores.history->get_recent().size(), 1u);  // the history got the raw text all the same
}

// Each of the two dictations fails to save its history entry. Both texts must still be pasted, and
// the user is told about it once, not after each dictation.
TEST_F(Pipeline, AHistoryThatCannotBeSavedIsToldOnce) {
    std::filesystem::create_directories(home.path("history.json.tmp"));  // no temporary file can be made
    Config config = make_config();
    run(config);
    run(config);
    EXPECT_EQ(fakes.paster->pastes(), (std::vector<std::string>{"Hallo Welt ", "Hallo Welt "}));
    std::string told_note = tray_state::SAVE_FAILED_TITLE;
    told_note += "|Your dictation history could not be saved";
    int told = 0;
    for (const std::string& note : icon->notes()) {
        // The comparison adds 1 for a note that begins with told_note and 0 for any other.
        told += note.rfind(told_note, 0) == 0;
    }
    EXPECT_EQ(told, 1);
    EXPECT_EQ(active_tray.refreshes.load(), 0) << "nothing new to show in the menu";
}

TEST(PipelineText, QuotedPreview) {
    // Quotes and backslashes get a backslash, line break and tab their short forms, and other
    // control characters \x with two hex digits, so a logged text stays on one line. The expected
    // value is a raw string, so its backslashes are literal.
    EXPECT_EQ(app::_quoted_preview("it's a \\ test\n\t\x01"), R"('it\'s a \\ test\n\t\x01')");
    EXPECT_EQ(app::_quoted_preview("Grüße"), "'Grüße'");
    std::string long_text;
    for (int i = 0; i < 250; ++i) {
        long_text += "é";
    }
    // 250 letters are cut so that 200 remain between the two quotes. The limit counts code points:
    // "é" takes two bytes in UTF-8, and a cut by bytes would keep fewer letters or split one.
    EXPECT_EQ(text::code_point_count(app::_quoted_preview(long_text)), 202u);
}

}  // namespace
}  // namespace ombrel
