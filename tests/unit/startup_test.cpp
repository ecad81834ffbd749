/*
 * Checks start-up from the single-instance lock to the event loop, along with the banner and the
 * alert boxes. Most tests write a config.json into a temporary home, fill a Services object with
 * hooks that record their calls, run app::main and then compare the calls, the log and the
 * captured console output. The recorded event loop returns at once, so main comes to its end.
 * Paths that end the process are run as death tests in a child, whose traces are read from its
 * exit status, its standard error and files on disk.
 */
#include "ombrel/app/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ombrel/app/model_downloader.h"
#include "ombrel/app/services.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/capture/hotkey_routes.h"
#include "ombrel/fake/fake.h"
#include "ombrel/settings/api_key.h"
#include "testing/log_capture.h"
#include "testing/stores.h"
#include "testing/temp_home.h"

// POSIX leaves it to the program to declare this variable; the child process below is started with
// it.
extern char** environ;

namespace ombrel {
namespace {

using app::Services;
using testing::LogCapture;

// What the start-up hooks were called with, in order.
struct Calls {
    // Locked because hooks may be called from threads that start-up creates.
    void add(std::string what) {
        std::lock_guard lock(mutex);
        names.push_back(std::move(what));
    }
    // Returns a copy made under the lock, so a test can look through it while hooks are still
    // adding.
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return names;
    }
    std::mutex mutex;
    std::vector<std::string> names;
};

// ---- single instance ---------------------------------------------------------------------

TEST(InstanceLock, OneHolderAtATimeAndTheLoserLeavesThePidAlone) {
    testing::TempHome home;
    const std::string path = home.path("sub/dir/.ombrel.lock");  // the folder does not exist yet
    auto first = app::InstanceLock::acquire(path);
    ASSERT_TRUE(first.has_value());
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(home.read("sub/dir/.ombrel.lock"), pid);  // decimal, no line end

    // A second attempt is refused even inside the same process. The start-up test further down
    // relies on this to see from within the event loop whether main holds the lock.
    EXPECT_FALSE(app::InstanceLock::acquire(path).has_value());
    EXPECT_EQ(home.read("sub/dir/.ombrel.lock"), pid) << "a refused start must not empty the file";

    // Releasing gives up the lock but leaves the file, so a file on disk does not mean that a
    // program is running.
    first->release();
    EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file stays on disk";
    auto again = app::InstanceLock::acquire(path);
    EXPECT_TRUE(again.has_value());
}

TEST(InstanceLock, AChildProcessDoesNotInheritIt) {
    testing::TempHome home;
    const std::string path = home.path(".ombrel.lock");
    auto lock = app::InstanceLock::acquire(path);
    ASSERT_TRUE(lock.has_value());
    // A child started while the lock is held (as a restart does) must not keep it.
    pid_t child = 0;
    // These are arrays and not literals because argv takes pointers to non-const characters.
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    // No file actions or attributes are given, so the child inherits each descriptor that is not
    // marked close-on-exec. It sleeps far longer than the checks take and is killed afterwards.
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    lock->release();
    // If the child had inherited the lock's descriptor, the lock could outlive the release above
    // and a restarted program would find it taken by its own predecessor.
    EXPECT_TRUE(app::InstanceLock::acquire(path).has_value()) << "the child kept the lock";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(InstanceLock, AnUnopenableFileCountsAsTaken) {
    testing::TempHome home;
    // A folder where the file should be makes opening it fail. The caller gets the same empty
    // result as for a lock held by someone else; the log message tells the two apart.
    std::filesystem::create_directory(home.path(".ombrel.lock"));
    LogCapture logs;
    EXPECT_FALSE(app::InstanceLock::acquire(home.path(".ombrel.lock")).has_value());
    EXPECT_TRUE(logs.has("Cannot open the lock file"));
}

// ---- banner --------------------------------------------------------------------------------

TEST(Banner, LinesFollowTheSettings) {
    const std::string rule(50, '=');
    Json cfg = config::DEFAULTS();
    // Positions in this list are the indexes used by the table below: 3 is the hotkey, 4 the
    // recogniser, 5 the proxy, 6 the mode or remote address, 7 the warning and 8 the quit line.
    EXPECT_EQ(app::banner_lines(cfg), (std::vector<std::string>{
                                          rule,
                                          "  Ombrel v1.7.1",
                                          rule,
                                          "  Hotkey : hold [alt_r] or [ctrl_r] to talk, double-tap [alt_r] to lock",
                                          "  STT    : Groq Whisper (via proxy)",
                                          "  Proxy  : http://127.0.0.1:8787",
                                          "  Mode   : local (paste via Ctrl+V)",
                                          "  WARNING: No Groq API key set — enter one in the tray menu",
                                          "  Quit   : Ctrl+C or tray > Quit",
                                          rule,
                                      }));

    struct Case {
        Json changes;
        std::size_t index;
        std::string line;
        // Ten lines with the warning about the key, nine without. When the warning goes, the quit
        // line moves up from index 8 to 7.
        std::size_t size;
    };
    const std::vector<Case> cases = {
        // An empty secondary hotkey has no " or [" part; the lock hint shows whatever double_tap_lock says.
        {{{"hotkey_secondary", ""}, {"double_tap_lock", false}},
         3,
         "  Hotkey : hold [alt_r] to talk, double-tap [alt_r] to lock",
         10},
        {{{"hotkey", "f9"}, {"hotkey_secondary", "shift_l"}},
         3,
         "  Hotkey : hold [f9] or [shift_l] to talk, double-tap [f9] to lock",
         10},
        {{{"remote_url", "http://10.0.0.5:9000"}}, 6, "  Remote : http://10.0.0.5:9000", 10},
        {{{"proxy_url", "https://proxy.example"}}, 5, "  Proxy  : https://proxy.example", 10},
        // A key (even with blanks around it) removes the warning line; blanks alone do not.
        {{{"groq_api_key", " gsk_abc "}}, 7, "  Quit   : Ctrl+C or tray > Quit", 9},
        {{{"groq_api_key", "   "}}, 7, "  WARNING: No Groq API key set — enter one in the tray menu", 10},
        // Local mode names the model it recognises with; cloud mode names the proxy's service.
        {{{"mode", "local"}, {"stt", {{"model_size", "base"}}}},
         4,
         "  STT    : Whisper base on this computer (private mode)",
         10},
        {{{"mode", "local"}}, 4, "  STT    : Whisper medium.en on this computer (private mode)", 10},
        {{{"mode", "cloud"}, {"stt", {{"model_size", "base"}}}}, 4, "  STT    : Groq Whisper (via proxy)", 10},
    };
    for (const Case& c : cases) {
        Json changed = config::DEFAULTS();
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it) {
            // Replaces the whole value of a top-level key and does not merge. A case that gives
            // "stt" with a model size alone drops the other defaults under "stt".
            changed[it.key()] = it.value();
        }
        auto lines = app::banner_lines(changed);
        // Stops the test before the index is used, which could lie past the end of a shorter list.
        ASSERT_EQ(lines.size(), c.size) << c.changes.dump();
        EXPECT_EQ(lines[c.index], c.line) << c.changes.dump();
    }
    // The secret itself never reaches the banner.
    Json with_key = config::DEFAULTS();
    with_key["groq_api_key"] = "gsk_secret";
    for (const auto& line : app::banner_lines(with_key)) {
        EXPECT_EQ(line.find("gsk_secret"), std::string::npos);
    }
}

TEST(Alerts, TextsAndBoxes) {
    EXPECT_EQ(app::no_api_key_alert_text(),
              "No Groq API key configured.\n\nGet a free key at https://console.groq.com/keys\n"
              "then enter it via the Ombrel tray menu.");
    fake::FakePlatform fakes;
    // This call shows its box before it returns, so the fake can be read straight away; the boxes
    // of a full start-up come from threads and have to be waited for.
    app::_alert_no_mic(fakes.boxes.get());
    ASSERT_EQ(fakes.boxes->boxes().size(), 1u);
    const auto box = fakes.boxes->boxes()[0];
    EXPECT_EQ(box.title, "Ombrel");
    EXPECT_EQ(box.text, "No microphone detected — recording will not work.");
    EXPECT_EQ(box.icon, platform::BoxIcon::Information);
    EXPECT_EQ(box.buttons, platform::BoxButtons::Ok);
    app::_alert_no_api_key(nullptr);  // no message boxes in this build: nothing happens, nothing breaks
}

// ---- the whole start-up ----------------------------------------------------------------------

// Hooks for every component, recording their calls; no microphone unless `mic` is set.
Services recording_components(Calls& calls, std::optional<std::string> mic = std::nullopt) {
    Services c;
    c.start_ui = [&calls](platform::Platform&) { calls.add("start_ui"); };
    // The microphone is captured by value, because the parameter is gone by the time start-up
    // calls the hook. An empty value means that no microphone was found.
    c.describe_default_input_device = [&calls, mic] {
        calls.add("mic");
        return mic;
    };
    c.make_dispatch = [&calls](Config&, const app::KeyCodes& hotkeys, const app::KeyCodes& locks,
                               std::function<void(Config&)>) {
        // Records how many key codes came for the hotkeys and for the locks, so "make_dispatch 2
        // 2" means two of each.
        calls.add(fmt::format("make_dispatch {} {}", hotkeys.size(), locks.size()));
        app::Dispatch d;
        d.reset_lock_state = [&calls] { calls.add("reset_lock_state"); };
        d.is_recording_locked = [] { return false; };
        return d;
    };
    c.start_hotkey_listener = [&calls](const app::KeyCodes& hotkeys, const app::Dispatch&) {
        // Takes the last of the ordered codes in hexadecimal: for A3 and A5 it records "listener
        // A5".
        calls.add(fmt::format("listener {:X}", *hotkeys.rbegin()));
        return std::function<void()>([] {});
    };
    c.stop_and_transcribe = [&calls](Config&) { calls.add("stop_and_transcribe"); };
    // Returns at once instead of waiting for events, which lets app::main finish inside the test.
    c.run_event_loop = [&calls] { calls.add("loop"); };
    return c;
}

TEST(Startup, RunsTheStepsInOrderSharesOneMapAndReleasesTheLock) {
    testing::TempHome home;
    // The empty key calls for an alert, and the unfinished onboarding makes start-up show the
    // wizard.
    home.write("config.json", R"({"groq_api_key": "", "onboarding_completed": false})");
    fake::FakePlatform fakes;
    Calls calls;
    Services c = recording_components(calls);
    // The boxes below reach the fakes only through the platform that start_ui fills in.
    c.start_ui = [&calls, &fakes](platform::Platform& desktop) {
        calls.add("start_ui");
        desktop = fakes.platform();
    };
    c.should_show_onboarding = [&calls](const Json& cfg) {
        calls.add("should_show_onboarding");
        return !cfg["onboarding_completed"].get<bool>();
    };
    c.show_onboarding = [&calls, &home](Config&) {
        calls.add("show_onboarding");
        // The wizard saves its choices to the file; start-up must load them.
        config::save_config_key("onboarding_completed", true, home.path("config.json"));
        config::save_config_key("sound_on", false, home.path("config.json"));
    };
    // Lives outside the hook so that the callbacks can be tried after main has returned.
    app::WatchdogWiring wiring;
    c.start_watchdog = [&calls, &wiring](const app::WatchdogWiring& w) {
        calls.add("watchdog");
        wiring = w;
    };
    bool lock_held_in_loop = false;
    c.run_event_loop = [&] {
        calls.add("loop");
        // Tries to take the lock while main is in its loop; an empty result shows that main still
        // holds it.
        lock_held_in_loop = !app::InstanceLock::acquire(paths::get_lock_path()).has_value();
    };

    LogCapture logs;
    ::testing::internal::CaptureStdout();
    int status = app::main(c);
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, 0);
    // The platform must be filled in before the wizard, and the wizard must be done before the
    // later steps read the settings it saved. The event loop comes last because nothing after it
    // runs until the program quits.
    EXPECT_EQ(calls.get(), (std::vector<std::string>{"start_ui", "should_show_onboarding", "show_onboarding", "mic",
                                                     "make_dispatch 2 2", "listener A5", "watchdog", "loop"}));
    EXPECT_TRUE(lock_held_in_loop);
    EXPECT_TRUE(app::InstanceLock::acquire(paths::get_lock_path()).has_value()) << "lock kept after main";
    EXPECT_TRUE(logs.has(log::Level::Info, "Showing first-launch onboarding wizard"));
    EXPECT_TRUE(logs.has(log::Level::Info, "Listening... hold your hotkey and speak."));
    // The file said false at the start, so true here can only come from loading it again after the
    // wizard had saved.
    EXPECT_EQ(app::shared_config().get_bool("onboarding_completed", false), true) << "reloaded after the wizard";

    // Banner, then the microphone warning, then the listening line and an empty line.
    auto banner = out.find("  Ombrel v1.7.1\n");
    auto no_mic = out.find("  WARNING: No microphone detected — recording will not work\n");
    auto listening = out.find("  Listening... hold your hotkey and speak.\n\n");
    ASSERT_NE(banner, std::string::npos) << out;
    ASSERT_NE(no_mic, std::string::npos) << out;
    ASSERT_NE(listening, std::string::npos) << out;
    EXPECT_LT(banner, no_mic);
    EXPECT_LT(no_mic, listening);

    // The watchdog got the setting as reloaded, the key codes, and a time-out that clears the
    // lock flag before the pipeline runs.
    EXPECT_FALSE(wiring.sound_on);
    EXPECT_EQ(wiring.hotkey_codes, (app::KeyCodes{0xA3, 0xA5}));
    ASSERT_TRUE(wiring.on_timeout);
    ASSERT_TRUE(wiring.is_locked);
    EXPECT_FALSE(wiring.is_locked());
    wiring.on_timeout(true);
    auto after = calls.get();
    // Compares just the last two calls, the ones made by on_timeout. The lock flag has to be
    // cleared before the recording is handed on.
    EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()),
              (std::vector<std::string>{"reset_lock_state", "stop_and_transcribe"}));

    // No microphone and no key: two boxes, each from a thread of its own.
    ASSERT_TRUE(fakes.boxes->wait_for(2));
    std::vector<std::string> texts;
    for (const auto& b : fakes.boxes->boxes()) {
        texts.push_back(b.text);
    }
    // Either thread may show its box first. Sorting fixes the order: "No G" comes before "No m",
    // because capitals sort before small letters.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{app::no_api_key_alert_text(), app::NO_MIC_ALERT}));
}

TEST(Startup, LocalModeWarmsUpOrDownloads) {
    struct Case {
        // Whether each model is on disk, and whether the local hooks are set at all.
        bool whisper, gliner, hooks;
        std::vector<std::string> expected;
        std::string log;
        // When false, warm_up_stt stays unset while the other local hooks are set, as in a program
        // built without local speech recognition.
        bool stt_engine = true;
    };
    // Both models must be present for a warm-up; if either is missing, the download starts
    // instead. Presence is looked at before the engine: the last row downloads although there is
    // no speech engine. With both models present and no engine, neither warm-up runs, not even the
    // one for redaction.
    const std::vector<Case> cases = {
        {true, true, true, {"warm_up_stt", "warm_up_redact"}, "warm-up of the Whisper and GLiNER models scheduled"},
        {true, false, true, {"download"}, "models missing — starting background download"},
        {false, true, true, {"download"}, "models missing — starting background download"},
        {false, false, false, {}, "Local model warm-up failed (non-fatal): local mode is not built into this program"},
        {true, true, true, {}, "(non-fatal): local speech recognition is not built into this program", false},
        {false, true, true, {"download"}, "models missing — starting background download", false},
    };
    for (const Case& tc : cases) {
        testing::TempHome home;
        home.write("config.json", R"({"mode": "local", "groq_api_key": "gsk_k"})");
        Calls calls;
        // Kept apart from calls so that the expected lists name the local-mode hooks alone.
        Calls local;
        Services c = recording_components(calls, "VirtualMicrophone (44100 Hz)");
        std::string download_dir;
        if (tc.hooks) {
            c.pipeline.is_whisper_present = [&](const std::string&, const std::string&) { return tc.whisper; };
            c.pipeline.is_gliner_present = [&](const std::string&) { return tc.gliner; };
            if (tc.stt_engine) {
                c.warm_up_stt = [&](Config& cfg) {
                    EXPECT_EQ(cfg.get_string("mode"), "local");
                    local.add("warm_up_stt");
                };
            }
            c.warm_up_redact = [&](const std::string&) { local.add("warm_up_redact"); };
            c.pipeline.kickoff_local_models_download = [&](const std::string& dir, const std::string&) {
                download_dir = dir;
                local.add("download");
            };
        }
        LogCapture logs;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(app::main(c), 0);
        std::string out = ::testing::internal::GetCapturedStdout();
        // Read right after main returns with no waiting, so the hooks must have been called by
        // then and in this order.
        EXPECT_EQ(local.get(), tc.expected);
        EXPECT_TRUE(logs.has(tc.log)) << tc.log;
        // Stays empty in the rows without a download, where there is no folder to check.
        if (!download_dir.empty()) {
            EXPECT_EQ(download_dir, home.path("models"));
        }
        // Start-up went on to the end, with a microphone and a key: no warnings on the console.
        EXPECT_EQ(calls.get().back(), "loop");
        // The key and the microphone are both given, so a warning here would mean that a
        // local-mode failure had leaked onto the console as one.
        EXPECT_EQ(out.find("  WARNING: "), std::string::npos) << out;
    }
}

// With the program's own presence checks: the model of the configured size counts, and a
// medium.en folder would not stand in for it.
TEST(Startup, LocalModeFindsTheConfiguredModelSize) {
    for (const std::string size : {"base", "small.en"}) {
        testing::TempHome home;
        home.write("config.json",
                   R"({"mode": "local", "groq_api_key": "gsk_k", "stt": {"model_size": ")" + size + R"("}})");
        // For "base" the right model is installed. For "small.en" the folder of another size is
        // there, and it must not be accepted in its place.
        const std::string installed = size == "base" ? "base" : "medium.en";
        std::filesystem::create_directories(home.path("models/whisper/" + installed));
        std::filesystem::create_directories(home.path("models/gliner"));
        // The model file and the completion marker are both written, so that the folder passes for
        // a finished download. Their content does not matter to these checks.
        for (const std::string file : {"model.bin", model_downloader::COMPLETE_MARKER}) {
            home.write("models/whisper/" + installed + "/" + file, "x");
        }
        for (const std::string file : {"model.safetensors", model_downloader::COMPLETE_MARKER}) {
            home.write("models/gliner/" + file, "x");
        }
        Calls calls;
        Calls local;
        Services c = recording_components(calls, "VirtualMicrophone (44100 Hz)");
        // Builds the program's own services to borrow the two presence checks from them; the other
        // hooks stay recorders, so no model is loaded or downloaded.
        const app::PipelineServices real =
            app::core_services(std::make_shared<platform::Platform>(), std::make_shared<recorder::Recorder>(nullptr),
                               testing::real_stores())
                .pipeline;
        c.pipeline.is_whisper_present = real.is_whisper_present;
        c.pipeline.is_gliner_present = real.is_gliner_present;
        c.warm_up_stt = [&](Config&) { local.add("warm_up_stt"); };
        c.warm_up_redact = [&](const std::string&) { local.add("warm_up_redact"); };
        // Records the size as well, because the download must fetch the configured model and not a
        // default one.
        c.pipeline.kickoff_local_models_download = [&](const std::string&, const std::string& whisper_size) {
            local.add("download " + whisper_size);
        };
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(app::main(c), 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (size == "base") {
            EXPECT_EQ(local.get(), (std::vector<std::string>{"warm_up_stt", "warm_up_redact"}));
        } else {
            EXPECT_EQ(local.get(), std::vector<std::string>{"download small.en"});
        }
        EXPECT_NE(out.find("  STT    : Whisper " + size + " on this computer (private mode)"), std::string::npos)
            << out;
    }
}

TEST(Startup, MissingPiecesAreReportedAndStartUpGoesOn) {
    testing::TempHome home;
    home.write("config.json", R"({"groq_api_key": "gsk_k"})");
    Calls calls;
    // Just two hooks are set. Start-up has to cope with the empty ones, for example by logging
    // that hotkeys are not available, and still reach the loop.
    Services c;
    c.describe_default_input_device = [] { return std::optional<std::string>("mic"); };
    c.run_event_loop = [&calls] { calls.add("loop"); };
    LogCapture logs;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(app::main(c), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(logs.has("Hotkeys are not available in this build"));
    EXPECT_EQ(calls.get(), std::vector<std::string>{"loop"});
}

// Death tests run first, before any other test of this program has started a thread.
TEST(StartupDeathTest, SecondInstanceExitsWithZeroBeforeLoadingTheConfiguration) {
    testing::TempHome home;
    home.write("config.json", "{broken");  // loading it would end with status 1
    // Held by the test process, so the child started by EXPECT_EXIT finds it taken.
    auto lock = app::InstanceLock::acquire(paths::get_lock_path());
    ASSERT_TRUE(lock.has_value());
    Calls calls;
    Services c = recording_components(calls);
    // Runs in a child process, so what it adds to calls is not seen here. Status 0 is the
    // evidence: the broken file would have given 1. The empty pattern accepts any output.
    EXPECT_EXIT(app::main(c), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(home.read("config.json"), "{broken");
}

// Message boxes that print what they show on standard error, where a death test reads it.
class PrintedBoxes : public platform::MessageBoxes {
  public:
    platform::BoxAnswer show(const std::string& title, const std::string& text, platform::BoxIcon icon,
                             platform::BoxButtons) override {
        // Writes "BOX", the kind, the title and the text separated by bars, the form that the
        // patterns of the death tests expect.
        std::fprintf(stderr, "BOX %s|%s|%s\n", icon == platform::BoxIcon::Error ? "error" : "other", title.c_str(),
                     text.c_str());
        // Answers at once, so the child does not wait for a user and goes on to its exit.
        return platform::BoxAnswer::Ok;
    }
};

TEST(StartupDeathTest, BadConfigurationEndsWithOneAndLeavesTheFile) {
    testing::TempHome home;
    // The value after "x" is missing on the second line, which is the line number the messages
    // must give.
    home.write("config.json", "{\"hotkey\": \"alt_r\",\n\"x\": }");
    Calls calls;
    Services c = recording_components(calls);
    // Set on the platform before main runs, since the recorded start_ui leaves the platform as it
    // is.
    c.platform->boxes = std::make_shared<PrintedBoxes>();
    // Before it ends, a box names the file and the line of the mistake.
    EXPECT_EXIT(app::main(c), ::testing::ExitedWithCode(1),
                "BOX error\\|Ombrel cannot start\\|Ombrel cannot start because of a mistake in its settings "
                "file.\n\nCannot load " +
                    home.path("config.json") + ": not valid JSON: parse error at line 2");
    // A file with a mistake must keep the user's text so that it can be corrected, not be replaced
    // by defaults.
    EXPECT_EQ(home.read("config.json"), "{\"hotkey\": \"alt_r\",\n\"x\": }");
    // The child wrote this log. A capture in memory would stay in the child, so the test reads the
    // file in the shared temporary home.
    const std::string log = home.read("logs/ombrel.log");
    EXPECT_NE(log.find("[ERROR] Cannot load " + home.path("config.json") + ": not valid JSON: parse error at line 2"),
              std::string::npos)
        << log;
}

TEST(StartupDeathTest, UnknownHotkeyEndsWithOne) {
    testing::TempHome home;
    // This is valid JSON with a key name that does not exist, so loading succeeds and start-up
    // fails later, when the name is turned into a key code.
    home.write("config.json", R"({"hotkey": "hyper_r"})");
    Calls calls;
    Services c = recording_components(calls);
    c.platform->boxes = std::make_shared<PrintedBoxes>();
    // The box names the file and the setting for the user, while the log line checked below is
    // shorter and lists the options. The ".*" stands for the box's first paragraph.
    EXPECT_EXIT(app::main(c), ::testing::ExitedWithCode(1),
                "BOX error\\|Ombrel cannot start\\|.*\n\nIn " + home.path("config.json") +
                    ", the \"hotkey\" \"hyper_r\" is not a key Ombrel knows. Use one of: alt, alt_l, alt_r, caps_lock");
    EXPECT_NE(
        home.read("logs/ombrel.log").find("[ERROR] Unknown hotkey 'hyper_r'. Options: alt, alt_l, alt_r, caps_lock"),
        std::string::npos);
}

TEST(StartupDeathTest, SigtermAndSigintLogAndEndWithZero) {
    for (int signum : {SIGTERM, SIGINT}) {
        const std::string name = signum == SIGTERM ? "SIGTERM" : "SIGINT";
        testing::TempHome home;
        // The log is opened inside the child, which then signals itself and pauses for ever. It
        // can end with status 0 only through the handler, and a handler that did not exit would
        // leave the test hanging.
        EXPECT_EXIT(
            {
                log::init(home.path("signal.log"));
                app::install_sigterm_handler();
                ::raise(signum);
                for (;;) {
                    ::pause();
                }
            },
            ::testing::ExitedWithCode(0), "")
            << name;
        // The child has exited by now, so finding the line shows that it reached the file before
        // the process ended.
        EXPECT_NE(home.read("signal.log").find("[INFO] " + name + " received — shutting down"), std::string::npos)
            << name;
    }
}

}  // namespace
}  // namespace ombrel

namespace ombrel {
namespace {

// With only the command route running, start-up never claims to listen: it prints what to set
// up, and hands the same lines to the tray.
TEST(Startup, SaysWhatToSetUpWhenNoRouteHearsTheHotkey) {
    testing::TempHome home;
    // The key is set and onboarding is done, so neither an alert nor the wizard adds to the
    // output.
    home.write("config.json", R"({"groq_api_key": "gsk_x", "onboarding_completed": true})");
    Calls calls;
    Services c = recording_components(calls, std::string("mic"));
    c.tray_state = std::make_shared<app::TrayState>(c.platform);
    auto commands = std::make_shared<fake::FakeKeyboard>();
    // The list of routes is empty and just the command keyboard is given, so no route can hear a
    // key being held. The last argument supplies the advice text for that situation.
    c.platform->keyboard = std::make_shared<HotkeyRoutes>(std::vector<HotkeyRoutes::Route>{}, commands, nullptr,
                                                          [] { return hotkey_setup_advice(0xA5); });
    // Replaces the recorded hook, because the routes have to be started here for start-up to learn
    // what they can hear. The capture shares ownership of the keyboard.
    c.start_hotkey_listener = [keyboard = c.platform->keyboard](const app::KeyCodes&, const app::Dispatch&) {
        keyboard->start([](const platform::KeyEvent&) {});
        return std::function<void()>([] {});
    };

    LogCapture logs;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(app::main(c), 0);
    std::string out = ::testing::internal::GetCapturedStdout();

    // Neither the console nor the log may say that the program is listening, because holding the
    // hotkey would do nothing.
    EXPECT_EQ(out.find("Listening..."), std::string::npos) << out;
    EXPECT_FALSE(logs.has(log::Level::Info, "Listening... hold your hotkey and speak."));
    EXPECT_TRUE(logs.has(log::Level::Warning, app::HOTKEY_NOT_HEARD));
    // The advice must follow directly on the line after the notice, so the two are looked for as
    // one string.
    EXPECT_NE(out.find(std::string("  ") + app::HOTKEY_NOT_HEARD + "\n" + hotkey_setup_advice(0xA5)), std::string::npos)
        << out;
    // The tray gets the same advice as the console, so a user who started the program without a
    // terminal can read it too.
    EXPECT_EQ(c.tray_state->hotkey_advice(), hotkey_setup_advice(0xA5));
}

}  // namespace
}  // namespace ombrel
