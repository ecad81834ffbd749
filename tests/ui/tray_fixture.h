/*
 * Builds what a tray needs in dependency order and takes it down again around a test. set_up()
 * makes the home, config, fakes and tray state; services() turns the recorder flag and the paste
 * list into callbacks; make_tray() builds the tray on the config and state, so it must come after
 * set_up(). A test changes config_ or its copy of the services first, then makes the tray and
 * reads the results from the fakes, config.json or pastes().
 */
#pragma once
// What the tray tests share: a private home with the shipped defaults, the fake desktop and
// message boxes, a tray whose recorder state and paste the test controls, and the helpers
// that read a menu as its labels.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ombrel/app/tray_state.h"
#include "ombrel/fake/fake.h"
#include "ombrel/platform/platform.h"
#include "ombrel/settings/config.h"
#include "ombrel/ui/dialogs.h"
#include "ombrel/ui/tray.h"
#include "testing/stores.h"
#include "testing/temp_home.h"

namespace ombrel::testing {

// A menu label as shown, with the "&&" that keeps "&" from starting a mnemonic undone.
inline QString plain(const QString& menu_text) {
    QString s = menu_text;
    s.replace("&&", "&");
    return s;
}

// The labels of a menu, "---" for a separator.
inline QStringList labels(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) {
        out << (a->isSeparator() ? QString("---") : plain(a->text()));
    }
    return out;
}

// The match is exact and includes the mark or indent, so a marked item is found as "✓ Off", not
// "Off". Null when no label matches.
inline QAction* find_action(QMenu* menu, const QString& label) {
    for (QAction* a : menu->actions()) {
        if (plain(a->text()) == label) {
            return a;
        }
    }
    return nullptr;
}

// Matches by prefix because some titles end in the current value: "Speak in: " finds "Speak in:
// Deutsch" as well. Null when there is no such submenu.
inline QMenu* submenu(QMenu* menu, const QString& prefix) {
    for (QAction* a : menu->actions()) {
        if (a->menu() != nullptr && plain(a->text()).startsWith(prefix)) {
            return a->menu();
        }
    }
    return nullptr;
}

inline Json config_file(const TempHome& home) {
    return Json::parse(home.read("config.json"));
}

inline std::string fire() {
    return "\U0001F525";
}

class TrayFixture {
  protected:
    void set_up() {
        home_ = std::make_unique<TempHome>();
        home_->write("config.json", "{}\n");
        // Both variables point into the new home before the Config is made. The stores member is
        // older: it is built with the fixture, before the first set_up().
        qputenv("HOME", QByteArray::fromStdString(home_->dir()));
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home_->path(".config")));
        Json values = config::DEFAULTS();
        values["proxy_url"] = "http://127.0.0.1:9";  // nothing listens: the start-up fetch fails at once
        config_ = std::make_unique<Config>(values);
        desktop_ = std::make_shared<fake::FakeDesktop>();
        boxes_ = std::make_shared<fake::FakeMessageBoxes>();
        boxes_->answer = platform::BoxAnswer::No;
        platform::Platform p;
        p.desktop = desktop_;
        p.boxes = boxes_;
        platform_ = std::make_shared<const platform::Platform>(p);
        tray_state_ = std::make_unique<app::TrayState>(platform_);
        recording_ = false;
        // Qt Test runs the test functions of a class on one object, so pastes of the previous test
        // must be dropped here.
        std::lock_guard lock(paste_mutex_);
        pastes_.clear();
    }

    void tear_down() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            w->close();
        }
        QTest::qWait(10);
        // The tray goes before the tray state it was built on, and the home goes last.
        tray_.reset();
        tray_state_.reset();
        home_.reset();
    }

    ui::TrayServices services() {
        ui::TrayServices s;
        s.platform = platform_;
        s.stores = stores;
        s.is_recording = [this] { return recording_.load(); };
        s.force_reset = [] {};
        s.schedule_relaunch = [] {};
        s.paste = [this](const std::string& text, bool restore) {
            // A failed QVERIFY returns from this lambda only: the test is marked failed, the text
            // is not recorded, and the caller goes on.
            QVERIFY(restore);
            std::lock_guard lock(paste_mutex_);
            pastes_.push_back(text);
        };
        return s;
    }
    // A second call in one test destroys the earlier tray, so references to that one must not be
    // used afterwards.
    ui::OmbrelTray& make_tray(ui::TrayServices s) {
        tray_ = std::make_unique<ui::OmbrelTray>(*config_, *tray_state_, std::move(s));
        return *tray_;
    }
    ui::OmbrelTray& make_tray() { return make_tray(services()); }
    std::vector<std::string> pastes() {
        std::lock_guard lock(paste_mutex_);
        return pastes_;
    }

    std::unique_ptr<TempHome> home_;
    Stores stores = real_stores();
    std::unique_ptr<Config> config_;
    std::shared_ptr<fake::FakeDesktop> desktop_;
    std::shared_ptr<fake::FakeMessageBoxes> boxes_;
    std::shared_ptr<const platform::Platform> platform_;
    std::unique_ptr<app::TrayState> tray_state_;
    std::unique_ptr<ui::OmbrelTray> tray_;
    std::atomic<bool> recording_{false};

  private:
    // Guards pastes_, which a replay on a worker thread appends to while the test thread may read
    // it.
    std::mutex paste_mutex_;
    std::vector<std::string> pastes_;
};

}  // namespace ombrel::testing
