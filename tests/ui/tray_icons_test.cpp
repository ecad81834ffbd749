// The tray icon's looks: every state drawn for light and dark panels, the icon and tooltip
// following the dictation, and the menu on a left click.
#include <QMenu>
#include <QPalette>
#include <QTest>
#include <map>

#include "ombrel/app/tray_state.h"
#include "ombrel/ui/tray_icons.h"
#include "ui/tray_fixture.h"
#include "ui/ui_testing.h"

using namespace ombrel;
using ombrel::testing::save_artifact;
using ui::Panel;
using ui::TrayLook;

namespace {

const char* name_of(TrayLook look) {
    switch (look) {
        case TrayLook::Idle:
            return "idle";
        case TrayLook::Recording:
            return "recording";
        case TrayLook::Locked:
            return "locked";
        case TrayLook::Transcribing:
            return "transcribing";
        case TrayLook::Error:
            return "error";
    }
    return "?";
}

QImage normalised(const QImage& image) {
    return image.convertToFormat(QImage::Format_ARGB32);
}

QImage shown(ui::OmbrelTray& tray) {
    return normalised(tray.icon()->icon().pixmap(64, 64).toImage());
}

QImage expected(TrayLook look, Panel panel) {
    return normalised(ui::draw_tray_look(look, panel, 64));
}

void use_panel(Panel panel) {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Window, panel == Panel::Dark ? QColor(0x25, 0x25, 0x25) : QColor(0xef, 0xef, 0xef));
    QApplication::setPalette(palette);
}

}  // namespace

class TrayIconsTest : public QObject, ombrel::testing::TrayFixture {
    Q_OBJECT

    bool locked_ = false;

  private slots:
    void init() {
        set_up();
        locked_ = false;
        use_panel(Panel::Light);
    }
    void cleanup() { tear_down(); }

    void every_look_differs_from_every_other() {
        // All ten images (five states on two panels) are told apart, at the panel's small size too.
        std::map<std::string, QImage> images;
        for (Panel panel : {Panel::Light, Panel::Dark}) {
            for (TrayLook look : ui::ALL_TRAY_LOOKS) {
                const std::string name =
                    std::string("tray-") + name_of(look) + (panel == Panel::Light ? "-light" : "-dark");
                QImage big = ui::draw_tray_look(look, panel, 64);
                save_artifact(big, name);
                QVERIFY(!big.isNull());
                QVERIFY2(big.pixelColor(32, 32).alpha() > 0, name.c_str());  // something is drawn
                QVERIFY2(big.pixelColor(0, 0).alpha() == 0, name.c_str());   // the panel shows around it
                images[name] = normalised(big);
                images[name + "-22"] = normalised(ui::draw_tray_look(look, panel, 22));
            }
        }
        for (auto a = images.begin(); a != images.end(); ++a) {
            for (auto b = std::next(a); b != images.end(); ++b) {
                if (a->second.size() == b->second.size()) {
                    QVERIFY2(a->second != b->second, (a->first + " looks like " + b->first).c_str());
                }
            }
        }
        // The idle glyph is dark on a light panel and light on a dark one.
        const QImage light = ui::draw_tray_look(TrayLook::Idle, Panel::Light, 64);
        const QImage dark = ui::draw_tray_look(TrayLook::Idle, Panel::Dark, 64);
        QVERIFY(light.pixelColor(32, 20).lightness() < 100);
        QVERIFY(dark.pixelColor(32, 20).lightness() > 200);
    }

    void icon_and_tooltip_follow_the_dictation() {
        auto s = services();
        s.is_locked = [this] { return locked_; };
        s.error_look_time = std::chrono::milliseconds(400);
        auto& tray = make_tray(s);
        tray.start();
        QCOMPARE(shown(tray), expected(TrayLook::Idle, Panel::Light));
        QCOMPARE(tray.icon()->toolTip(), QString::fromUtf8("Ombrel — Ready"));
        QVERIFY(!tray.following());  // an idle tray does not wake

        struct Step {
            bool recording, locked, transcribing, failed;
            TrayLook look;
            const char* tooltip;
        };
        const Step steps[] = {
            {true, false, false, false, TrayLook::Recording, "Ombrel — Recording"},
            {true, true, false, false, TrayLook::Locked, "Ombrel — Recording (locked)"},
            {false, false, true, false, TrayLook::Transcribing, "Ombrel — Transcribing"},
            {true, false, true, false, TrayLook::Recording, "Ombrel — Recording"},  // recording wins
            {false, false, false, true, TrayLook::Error, "Ombrel — Dictation failed"},
        };
        for (const Step& step : steps) {
            QTest::qWait(50);
            recording_ = step.recording;
            locked_ = step.locked;
            tray_state_->set_transcribing(step.transcribing);  // tells the tray itself
            if (step.failed) {
                tray_state_->mark_failed();
            } else {
                tray_state_->state_changed();  // what the recorder's start does
            }
            QTRY_COMPARE_WITH_TIMEOUT(tray.current_look(), step.look, 2000);
            QCOMPARE(shown(tray), expected(step.look, Panel::Light));
            QCOMPARE(tray.icon()->toolTip(), QString::fromUtf8(step.tooltip));
            save_artifact(shown(tray), std::string("tray-shown-") + name_of(step.look));
        }
        // The failure shows for its time, then the icon is idle and stops following.
        QTRY_COMPARE_WITH_TIMEOUT(tray.current_look(), TrayLook::Idle, 2000);
        QCOMPARE(shown(tray), expected(TrayLook::Idle, Panel::Light));
        QTRY_VERIFY_WITH_TIMEOUT(!tray.following(), 1000);

        // A recording changes nothing in the idle tray until the core says so.
        recording_ = true;
        QTest::qWait(300);
        QCOMPARE(tray.current_look(), TrayLook::Idle);
        tray_state_->state_changed();
        QTRY_COMPARE_WITH_TIMEOUT(tray.current_look(), TrayLook::Recording, 2000);

        // On a dark panel the dark variant is shown.
        use_panel(Panel::Dark);
        recording_ = false;
        QTRY_COMPARE_WITH_TIMEOUT(tray.current_look(), TrayLook::Idle, 2000);
        QCOMPARE(shown(tray), expected(TrayLook::Idle, Panel::Dark));
    }

    void left_click_opens_the_menu() {
        auto& tray = make_tray();
        tray.start();
        QVERIFY(!tray.menu()->isVisible());
        emit tray.icon()->activated(QSystemTrayIcon::Trigger);
        QTRY_VERIFY_WITH_TIMEOUT(tray.menu()->isVisible(), 2000);
        tray.menu()->hide();
    }
};

QTEST_MAIN(TrayIconsTest)
#include "tray_icons_test.moc"
