// The Settings window: the hotkey set by a key press (and the AltGr warning), the microphone list,
// start at login and the cloud choice, and what Save writes.
#include <QKeyEvent>
#include <QTest>
#include <cstdlib>
#include <memory>

#include "ombrel/app/autostart.h"
#include "ombrel/dictation/pipeline.h"
#include "ombrel/ui/settings_window.h"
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

ui::SettingsServices services(std::vector<platform::InputDevice> devices) {
    ui::SettingsServices s;
    s.list_input_devices = [devices] { return devices; };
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

const std::vector<platform::InputDevice> TWO_MICS = {
    {"alsa_input.usb-headset", 48000.0, "USB Headset Microphone"},
    {"alsa_input.pci-analog", 44100.0, "Built-in Audio Analog Stereo"},
};

void press(QWidget* w, Qt::Key key, std::uint32_t scan, std::uint32_t keysym) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, scan, keysym, 0);
    QApplication::sendEvent(w, &event);
}

}  // namespace

class SettingsWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        home_ = std::make_unique<testing::TempHome>();
        ::setenv("XDG_CONFIG_HOME", home_->path("xdg").c_str(), 1);
        Json c = config::DEFAULTS();
        c["input_device"] = "alsa_input.pci-analog";
        home_->write("config.json", c.dump(4) + "\n");
        config_ = std::make_unique<Config>(c);
    }

    void cleanup() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            w->close();
        }
        QTest::qWait(10);
        ::unsetenv("XDG_CONFIG_HOME");
        config_.reset();
        home_.reset();
    }

    void opens_with_the_stored_values() {
        auto* w = ui::_on_settings(*config_, services(TWO_MICS));
        QCOMPARE(w->windowTitle(), QString("Ombrel Settings"));
        QCOMPARE(w->hotkey_button()->text(), QString("Right Alt"));
        QStringList mics;
        for (int i = 0; i < w->microphone_box()->count(); ++i) {
            mics << w->microphone_box()->itemText(i);
        }
        QCOMPARE(mics, (QStringList{"System default", "USB Headset Microphone", "Built-in Audio Analog Stereo"}));
        QCOMPARE(w->microphone_box()->currentIndex(), 2);
        QVERIFY(!w->start_at_login_box()->isChecked());
        QVERIFY(!w->never_cloud_box()->isChecked());
        save_artifact(w, "settings_window");
    }

    void a_chosen_microphone_that_is_gone_is_kept() {
        config_->set("input_device", "alsa_input.unplugged");
        auto* w = ui::_on_settings(*config_, services(TWO_MICS));
        QCOMPARE(w->microphone_box()->currentText(), QString("alsa_input.unplugged (not connected)"));
        QCOMPARE(w->chosen_device(), std::string("alsa_input.unplugged"));
        // A back end that cannot list still leaves the system default to choose.
        auto s = services({});
        s.list_input_devices = []() -> std::vector<platform::InputDevice> { throw platform::AudioError("no server"); };
        config_->set("input_device", "");
        auto* bare = ui::_on_settings(*config_, s);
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
        config_->set("hotkey", "ctrl_l");
        auto* w = ui::_on_settings(*config_, services(TWO_MICS));
        press(w, Qt::Key(key), scan, keysym);  // not capturing yet: ignored
        QCOMPARE(w->chosen_hotkey(), std::string("ctrl_l"));
        config_->set("hotkey", "alt_r");
        w->close();
        w = ui::_on_settings(*config_, services(TWO_MICS));
        QTest::mouseClick(w->hotkey_button(), Qt::LeftButton);
        QVERIFY(w->capturing());
        QCOMPARE(w->hotkey_button()->text(), QString("Press a key…"));
        press(w, Qt::Key(key), scan, keysym);
        QVERIFY(!w->capturing());
        QCOMPARE(QString::fromStdString(w->chosen_hotkey()), setting);
        QCOMPARE(w->hotkey_button()->text(), label);
        QCOMPARE(w->hotkey_warning()->isVisibleTo(w), warns);
        if (QTest::currentDataTag() == QString("right alt as altgr")) {
            QVERIFY(w->hotkey_warning()->text().contains("Right Ctrl"));
            save_artifact(w, "settings_window_altgr");
        }
    }

    void save_writes_the_choices_and_start_at_login() {
        int switches = 0;
        auto s = services(TWO_MICS);
        s.switch_hotkey = [&] {
            ++switches;
            return config_->get_string("hotkey") == "ctrl_r";  // the new key is in the map by then
        };
        auto* w = ui::_on_settings(*config_, s);
        QTest::mouseClick(w->hotkey_button(), Qt::LeftButton);
        press(w, Qt::Key_Control, X_CTRL_R, 0xffe4);
        w->microphone_box()->setCurrentIndex(1);
        w->never_cloud_box()->setChecked(true);
        w->start_at_login_box()->setChecked(true);
        w->save_button()->click();
        QVERIFY(!w->isVisible());

        const Json stored = Json::parse(home_->read("config.json"));
        QCOMPARE(stored["hotkey"].get<std::string>(), std::string("ctrl_r"));
        QCOMPARE(stored["input_device"].get<std::string>(), std::string("alsa_input.usb-headset"));
        QCOMPARE(stored[app::NEVER_CLOUD_KEY].get<bool>(), true);
        QCOMPARE(config_->get_string("hotkey"), std::string("ctrl_r"));
        QCOMPARE(config_->get_string("input_device"), std::string("alsa_input.usb-headset"));
        QVERIFY(config_->get_bool(app::NEVER_CLOUD_KEY, false));
        QVERIFY(autostart::is_enabled());
        QCOMPARE(switches, 1);

        // "System default" is saved as no device; start at login turns off again.
        w = ui::_on_settings(*config_, s);
        QVERIFY(w->start_at_login_box()->isChecked());
        w->microphone_box()->setCurrentIndex(0);
        w->start_at_login_box()->setChecked(false);
        w->save_button()->click();
        QCOMPARE(Json::parse(home_->read("config.json"))["input_device"].get<std::string>(), std::string());
        QVERIFY(!autostart::is_enabled());
        QCOMPARE(switches, 1);  // the hotkey stayed: no switch
    }

  private:
    std::unique_ptr<testing::TempHome> home_;
    std::unique_ptr<Config> config_;
};

QTEST_MAIN(SettingsWindowTest)
#include "settings_window_test.moc"
