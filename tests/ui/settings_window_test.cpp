// The Settings window: the hotkey set by a key press (and the AltGr warning), the microphone list,
// the Whisper size and the models' download from a loopback hub, start at login and the cloud
// choice, and what Save writes.
#include <QKeyEvent>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "ombrel/app/autostart.h"
#include "ombrel/app/tray_state.h"
#include "ombrel/dictation/pipeline.h"
#include "ombrel/ui/settings_window.h"
#include "testing/fake_hub.h"
#include "testing/temp_home.h"
#include "ui/ui_testing.h"

using namespace ombrel;
using ombrel::testing::save_artifact;

namespace {

// X keycodes (evdev + 8) of a few keys, and the virtual keys the platform gives them.
constexpr std::uint32_t X_ALT_R = 108;
constexpr std::uint32_t X_CTRL_R = 105;
constexpr std::uint32_t X_F9 = 75;
constexpr std::uint32_t X_TAB = 23;
constexpr std::uint32_t X_LETTER_Q = 24;

// Stands in for the platform. Both lambdas hold their data by value or need none, so the result
// can be copied, altered and used for several windows in one test.
ui::SettingsServices services(std::vector<platform::InputDevice> devices) {
    ui::SettingsServices s;
    s.list_input_devices = [devices] { return devices; };
    // A key without a case gives 0, which is what marks it as unusable for a hotkey: X_F9 (75)
    // gives 0x78, while X_LETTER_Q (24) falls through to 0.
    s.vk_for_native_key = [](std::uint32_t code) -> std::uint32_t {
        switch (code) {
            case X_ALT_R:
                return 0xA5;
            case X_CTRL_R:
                return 0xA3;
            case X_F9:
                return 0x78;
            case X_TAB:
                return 0x09;
            default:
                return 0;
        }
    };
    return s;
}

// The order matters, as the tests choose by row. The window puts "System default" at row 0, so the
// headset is row 1 and the built-in audio is row 2.
const std::vector<platform::InputDevice> TWO_MICS = {
    {"alsa_input.usb-headset", 48000.0, "USB Headset Microphone"},
    {"alsa_input.pci-analog", 44100.0, "Built-in Audio Analog Stereo"},
};

// sendEvent delivers the event before it returns and takes no ownership, so a local event will do
// and the caller can check the window on the next line. The final 0 means no native modifiers.
void press(QWidget* w, Qt::Key key, std::uint32_t scan, std::uint32_t keysym) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, scan, keysym, 0);
    QApplication::sendEvent(w, &event);
}

// Balloons, as the tray icon would show them.
struct Balloons : tray_state::TrayIcon {
    // Guards `list`, so that notify may run on another thread than the one that calls get.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> list;  // title, message
    void notify(const std::string& message, const std::string& title) override {
        std::lock_guard lock(mutex);
        // The pair is stored title first although the arguments come message first, so readers
        // find the title in `first` and the text in `second`.
        list.emplace_back(title, message);
    }
    // Returns a copy made under the lock, so the caller can look through it while further balloons
    // arrive.
    std::vector<std::pair<std::string, std::string>> get() {
        std::lock_guard lock(mutex);
        return list;
    }
};

// Processes events until `done` holds; false on time-out.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 15000) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds returns true at once,
    // without processing any events.
    while (!done()) {
        if (timer.elapsed() > timeout_ms) {
            return false;
        }
        // Handling events here is what lets queued updates reach the widgets; a plain sleep would
        // leave the window unchanged until the time-out. The short qWait keeps the loop from
        // spinning at full speed.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

}  // namespace

// Qt Test calls init before and cleanup after each test slot, and again for each row of a
// data-driven one, so no row sees the settings or the download state of the row before. A slot
// ending in `_data` supplies the rows for the slot it is named after.
class SettingsWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        // The home comes first because the paths and files below are made inside it.
        // XDG_CONFIG_HOME is pointed there as well, which keeps configuration files that follow it
        // out of the real user's directory.
        home_ = std::make_unique<testing::TempHome>();
        ::setenv("XDG_CONFIG_HOME", home_->path("xdg").c_str(), 1);
        Json c = config::DEFAULTS();
        // The same JSON goes to the file and to config_, so the two agree at the start. The device
        // is the second entry of TWO_MICS, which lets a test tell a stored choice from the system
        // default.
        c["input_device"] = "alsa_input.pci-analog";
        home_->write("config.json", c.dump(4) + "\n");
        config_ = std::make_unique<Config>(c);
        tray_ = std::make_shared<app::TrayState>(nullptr);
        // The job is built on the same tray state that open() passes to the window, so both report
        // through one object.
        download_ = std::make_shared<app::ModelDownloadJob>(tray_);
    }

    void cleanup() {
        // Windows go first, since they work on the Config that is destroyed further down. The wait
        // then lets events caused by the closing run while config_ and home_ still exist.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            w->close();
        }
        QTest::qWait(10);
        ::unsetenv("XDG_CONFIG_HOME");
        config_.reset();
        home_.reset();
    }

    void opens_with_the_stored_values() {
        auto* w = open(services(TWO_MICS));
        QCOMPARE(w->windowTitle(), QString("Ombrel Settings"));
        QCOMPARE(w->hotkey_button()->text(), QString("Right Alt"));
        QStringList mics;
        for (int i = 0; i < w->microphone_box()->count(); ++i) {
            mics << w->microphone_box()->itemText(i);
        }
        QCOMPARE(mics, (QStringList{"System default", "USB Headset Microphone", "Built-in Audio Analog Stereo"}));
        // One row for the system default plus the second device's place in TWO_MICS gives row 2.
        QCOMPARE(w->microphone_box()->currentIndex(), 2);
        QVERIFY(!w->start_at_login_box()->isChecked());
        QVERIFY(!w->never_cloud_box()->isChecked());
        save_artifact(w, "settings_window");
    }

    void a_chosen_microphone_that_is_gone_is_kept() {
        config_->set("input_device", "alsa_input.unplugged");
        auto* w = open(services(TWO_MICS));
        QCOMPARE(w->microphone_box()->currentText(), QString("alsa_input.unplugged (not connected)"));
        // The device is compared without the "(not connected)" suffix: the suffix belongs to the
        // label, and saving it would store a device name that matches nothing.
        QCOMPARE(w->chosen_device(), std::string("alsa_input.unplugged"));
        // A back end that cannot list still leaves the system default to choose.
        auto s = services({});
        s.list_input_devices = []() -> std::vector<platform::InputDevice> { throw platform::AudioError("no server"); };
        // An empty device stands for the system default, so no row for a missing device is called
        // for and exactly one row must remain after the failed listing.
        config_->set("input_device", "");
        auto* bare = open(s);
        QCOMPARE(bare->microphone_box()->count(), 1);
        QCOMPARE(bare->chosen_device(), std::string());
    }

    void the_hotkey_is_set_by_pressing_it_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<uint>("scan");
        QTest::addColumn<uint>("keysym");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("warns");
        QTest::newRow("right ctrl") << int(Qt::Key_Control) << uint(X_CTRL_R) << 0xffe4u << "ctrl_r"
                                    << "Right Ctrl" << false;
        QTest::newRow("f9") << int(Qt::Key_F9) << uint(X_F9) << 0xffc6u << "f9"
                            << "F9" << false;
        // Tab would otherwise move the focus before the window saw it.
        QTest::newRow("tab") << int(Qt::Key_Tab) << uint(X_TAB) << 0xff09u << "tab"
                             << "Tab" << false;
        QTest::newRow("right alt as alt") << int(Qt::Key_Alt) << uint(X_ALT_R) << 0xffeau << "alt_r"
                                          << "Right Alt" << false;
        // The scan code is the same as in the row above; just the Qt key and the keysym differ.
        // Both rows must store alt_r, but this one must also warn, so the window cannot decide
        // from the scan code alone.
        QTest::newRow("right alt as altgr") << int(Qt::Key_AltGr) << uint(X_ALT_R) << 0xfe03u << "alt_r"
                                            << "Right Alt" << true;
        // A letter cannot be a hotkey: the old one stays, and the user is told.
        QTest::newRow("letter") << int(Qt::Key_Q) << uint(X_LETTER_Q) << 0x71u << "alt_r"
                                << "Right Alt" << true;
    }

    void the_hotkey_is_set_by_pressing_it() {
        QFETCH(int, key);
        QFETCH(uint, scan);
        QFETCH(uint, keysym);
        QFETCH(QString, setting);
        QFETCH(QString, label);
        QFETCH(bool, warns);
        // No row expects ctrl_l, so if the first press were taken by mistake, the check below
        // would notice it in the rows whose key can be a hotkey.
        config_->set("hotkey", "ctrl_l");
        auto* w = open(services(TWO_MICS));
        press(w, Qt::Key(key), scan, keysym);  // not capturing yet: ignored
        QCOMPARE(w->chosen_hotkey(), std::string("ctrl_l"));
        config_->set("hotkey", "alt_r");
        // The stored hotkey is read when a window opens, so the change to alt_r needs a new window
        // to show.
        w->close();
        w = open(services(TWO_MICS));
        QTest::mouseClick(w->hotkey_button(), Qt::LeftButton);
        QVERIFY(w->capturing());
        QCOMPARE(w->hotkey_button()->text(), QString("Press a key…"));
        press(w, Qt::Key(key), scan, keysym);
        // One press ends the capture whether or not the key was accepted; the letter row passes
        // through here too.
        QVERIFY(!w->capturing());
        QCOMPARE(QString::fromStdString(w->chosen_hotkey()), setting);
        QCOMPARE(w->hotkey_button()->text(), label);
        // isVisibleTo asks whether the label would show inside its window, so the answer does not
        // depend on the window itself being on screen.
        QCOMPARE(w->hotkey_warning()->isVisibleTo(w), warns);
        if (QTest::currentDataTag() == QString("right alt as altgr")) {
            QVERIFY(w->hotkey_warning()->text().contains("Right Ctrl"));
            save_artifact(w, "settings_window_altgr");
        }
    }

    void save_writes_the_choices_and_start_at_login() {
        int switches = 0;
        auto s = services(TWO_MICS);
        // The counter is captured by reference, so the two windows opened from copies of `s` add
        // to the same number. That is how the second Save can be shown to make no further call.
        s.switch_hotkey = [&] {
            ++switches;
            return config_->get_string("hotkey") == "ctrl_r";  // the new key is in the map by then
        };
        auto* w = open(s);
        QTest::mouseClick(w->hotkey_button(), Qt::LeftButton);
        press(w, Qt::Key_Control, X_CTRL_R, 0xffe4);
        w->microphone_box()->setCurrentIndex(1);
        w->never_cloud_box()->setChecked(true);
        w->start_at_login_box()->setChecked(true);
        w->save_button()->click();
        QVERIFY(!w->isVisible());

        // The file and config_ are checked separately, because Save has to update both: the file
        // for the next start, the Config for the running program.
        const Json stored = Json::parse(home_->read("config.json"));
        QCOMPARE(stored["hotkey"].get<std::string>(), std::string("ctrl_r"));
        QCOMPARE(stored["input_device"].get<std::string>(), std::string("alsa_input.usb-headset"));
        QCOMPARE(stored[app::NEVER_CLOUD_KEY].get<bool>(), true);
        QCOMPARE(config_->get_string("hotkey"), std::string("ctrl_r"));
        QCOMPARE(config_->get_string("input_device"), std::string("alsa_input.usb-headset"));
        // The fallback is false, so a key that was never set would fail here instead of passing by
        // default.
        QVERIFY(config_->get_bool(app::NEVER_CLOUD_KEY, false));
        QVERIFY(autostart::is_enabled());
        QCOMPARE(switches, 1);

        // "System default" is saved as no device; start at login turns off again.
        w = open(s);
        QVERIFY(w->start_at_login_box()->isChecked());
        w->microphone_box()->setCurrentIndex(0);
        w->start_at_login_box()->setChecked(false);
        w->save_button()->click();
        QCOMPARE(Json::parse(home_->read("config.json"))["input_device"].get<std::string>(), std::string());
        QVERIFY(!autostart::is_enabled());
        QCOMPARE(switches, 1);  // the hotkey stayed: no switch
    }

    void the_model_size_lists_each_download_and_is_saved() {
        auto* w = open(services(TWO_MICS));
        QStringList sizes;
        for (int i = 0; i < w->model_size_box()->count(); ++i) {
            sizes << w->model_size_box()->itemText(i);
        }
        QCOMPARE(sizes,
                 (QStringList{"base (145 MB download)", "base.en (145 MB download)", "small.en (484 MB download)",
                              "medium.en (1500 MB download)", "large-v3 (3000 MB download)"}));
        // The defaults choose medium.en, which is row 3, so picking row 4 below is a real change
        // to large-v3.
        QCOMPARE(w->chosen_model_size(), std::string("medium.en"));
        w->model_size_box()->setCurrentIndex(4);
        w->save_button()->click();
        const Json stored = Json::parse(home_->read("config.json"));
        QCOMPARE(stored["stt"]["model_size"].get<std::string>(), std::string("large-v3"));
        // model_size sits in the nested "stt" object. Save must change that one member and not
        // replace the whole object, or its neighbours would be lost.
        QCOMPARE(stored["stt"]["compute"].get<std::string>(), std::string("auto"));  // kept
        QCOMPARE(config_->get("stt")["model_size"].get<std::string>(), std::string("large-v3"));

        // A size this version does not know stays chosen, rather than turning into another one.
        config_->set("stt", Json{{"model_size", "tiny.en"}, {"compute", "auto"}});
        w = open(services(TWO_MICS));
        QCOMPARE(w->model_size_box()->currentText(), QString("tiny.en (unknown size)"));
        QCOMPARE(w->chosen_model_size(), std::string("tiny.en"));
    }

    void a_window_without_the_runs_download_is_refused() {
        // A job of the window's own would tell its end through no tray state of the run.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 ui::_on_settings(*config_, *tray_, nullptr, services(TWO_MICS)));
    }

    // Three stages that build on each other: a first run that gets Whisper but fails on GLiNER, a
    // retry from a second window that fetches the rest, and a failure with no window open. The
    // order cannot be changed, since each stage uses the files and the job state left by the one
    // before.
    void the_models_download_with_progress_and_a_retry() {
        testing::FakeHub hub;
        ::setenv("HF_ENDPOINT", hub.url().c_str(), 1);
        // Whisper is served, slowly enough for the progress to show; GLiNER is missing at first.
        hub.repos["Systran/faster-whisper-small.en"] = {{"model.bin", {std::string(200000, 'w'), true}}};
        // The delay keeps the download under way long enough to inspect the window in the middle
        // of it. It is set back to 0 afterwards so that the remaining requests finish quickly.
        hub.delay_ms = 1500;
        auto balloons = std::make_shared<Balloons>();
        tray_->set_tray_icon(balloons);
        auto& job = download_;
        auto s = services(TWO_MICS);
        s.models_dir = home_->path("models");

        auto* w = open(s);
        // The row is found by its stored value, as the visible label also carries the download
        // size.
        w->model_size_box()->setCurrentIndex(w->model_size_box()->findData("small.en"));
        QCOMPARE(w->download_status()->text(),
                 QString("Not downloaded yet: Whisper small.en (~484 MB) and GLiNER (~830 MB)."));
        QVERIFY(w->download_button()->isEnabled());
        QVERIFY(!w->download_progress()->isVisibleTo(w));

        QTest::mouseClick(w->download_button(), Qt::LeftButton);
        // Checked without waiting for events, so the click itself must disable the button. This
        // rules out a second click while the job is starting.
        QVERIFY(!w->download_button()->isEnabled());
        QVERIFY(wait_until([&] { return w->download_status()->text().startsWith("whisper-progress: "); }));
        // The served file has 200000 bytes, about 0.2 MB, so the text reads 0 MB however far the
        // transfer has come. The ~484 MB is the listed size, not that of the served file.
        QCOMPARE(w->download_status()->text(), QString("whisper-progress: 0 MB of ~484 MB"));
        QVERIFY(w->download_progress()->isVisibleTo(w));
        // A fixed maximum gives a bar that fills; a QProgressBar whose range is 0 to 0 would just
        // show a busy animation.
        QCOMPARE(w->download_progress()->maximum(), 1000);
        QVERIFY(!w->download_button()->isEnabled());
        save_artifact(w, "settings_window_downloading");
        hub.delay_ms = 0;

        QVERIFY(wait_until([&] { return w->download_button()->text() == "Retry"; }));
        QVERIFY(w->download_button()->isEnabled());
        QVERIFY(!w->download_progress()->isVisibleTo(w));
        QVERIFY2(w->download_status()->text().startsWith("Download failed: ") &&
                     w->download_status()->text().contains("HTTP 404"),
                 qPrintable(w->download_status()->text()));
        // The finished Whisper model survives the failure, so the retry has only GLiNER left to
        // fetch.
        QVERIFY(model_downloader::is_whisper_present(s.models_dir, "small.en"));
        QVERIFY(balloons->get().empty());  // the window showed it
        save_artifact(w, "settings_window_download_failed");

        // A window opened later shows the same failure, and its Retry fetches what is left.
        w->close();
        // The new window gets the same job through open(), and it is the job that remembers the
        // failure after the first window has closed.
        w = open(s);
        w->model_size_box()->setCurrentIndex(w->model_size_box()->findData("small.en"));
        QCOMPARE(w->download_button()->text(), QString("Retry"));
        hub.repos["microsoft/mdeberta-v3-base"] = {{"spm.model", {"spm", true}}};
        hub.repos["urchade/gliner_multi-v2.1"] = {{"model.safetensors", {"weights", true}}};
        w->download_button()->click();
        // The job can reach Done before the window has handled the update, so the wait covers the
        // state and the text together.
        QVERIFY(wait_until([&] {
            return job->status().state == app::ModelDownloadStatus::State::Done &&
                   w->download_status()->text() == "Whisper small.en and GLiNER are installed.";
        }));
        QVERIFY(!w->download_button()->isEnabled());
        QVERIFY(model_downloader::is_gliner_present(s.models_dir));
        QVERIFY(balloons->get().empty());

        // With the window closed, a failed download is told in a balloon that says where to retry.
        w->close();
        // Gives the closing time to take effect before the job starts; a window still counted as
        // open would keep the balloon away.
        QTest::qWait(10);
        // The size asked for next must not be on the hub. Whisper small.en and GLiNER are
        // installed by now, so the failure can come from medium.en alone.
        hub.repos.erase("Systran/faster-whisper-medium.en");
        QVERIFY(job->start(s.models_dir, "medium.en"));
        QVERIFY(wait_until([&] { return !balloons->get().empty(); }));
        const auto told = balloons->get();
        QCOMPARE(told.size(), std::size_t(1));
        QCOMPARE(told[0].first, std::string("Local model download failed"));
        // The reason for the failure varies, so the message is checked for the HTTP status
        // anywhere and for this sentence at its very end.
        const std::string tail = ". You can retry from the menu bar.";
        QVERIFY2(told[0].second.find("HTTP 404") != std::string::npos &&
                     told[0].second.substr(told[0].second.size() - tail.size()) == tail,
                 told[0].second.c_str());

        ::unsetenv("HF_ENDPOINT");
    }

  private:
    // The window with this test's tray state and download.
    ui::SettingsWindow* open(ui::SettingsServices s) {
        // `s` is already this function's own copy, so it can be moved on while the caller keeps
        // its services for another window.
        return ui::_on_settings(*config_, *tray_, download_, std::move(s));
    }

    std::shared_ptr<app::TrayState> tray_;
    std::shared_ptr<app::ModelDownloadJob> download_;
    std::unique_ptr<testing::TempHome> home_;
    std::unique_ptr<Config> config_;
};

// QTEST_MAIN creates the QApplication that widgets need and then runs the slots. The .moc file is
// included because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(SettingsWindowTest)
#include "settings_window_test.moc"
