// The language menus of the tray and the pin dialog.
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <memory>
#include <vector>

#include "ombrel/base/log.h"
#include "ombrel/settings/languages.h"
#include "ombrel/ui/glyphs.h"
#include "testing/log_capture.h"
#include "ui/tray_fixture.h"
#include "ui/ui_testing.h"

using namespace ombrel;
using ombrel::testing::config_file;
using ombrel::testing::find_action;
using ombrel::testing::labels;
using ombrel::testing::LogCapture;
using ombrel::testing::plain;
using ombrel::testing::save_artifact;
using ombrel::testing::submenu;
using ombrel::testing::wait_for_window;

// The tests set language keys in config_, make a tray and read its menus as labels. Choices are
// then made through the real picker and pin dialog, found by object name, and checked in the
// config, in config.json and in the rebuilt menu. In the labels, "✓ " marks the current item and
// three spaces stand before the others.
class TrayLanguagesTest : public QObject, public ombrel::testing::TrayFixture {
    Q_OBJECT

  private slots:
    void init() { set_up(); }
    void cleanup() { tear_down(); }

    void language_menus_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("output");
        // The pinned list as JSON text, parsed in the test before it goes into the config.
        QTest::addColumn<QString>("pinned");
        QTest::addColumn<QString>("speak_label");
        QTest::addColumn<QString>("translate_label");
        QTest::addColumn<QStringList>("speak_items");
        // The pins are French and German only, yet English heads the list and the pins follow in
        // their own order. The mark sits on French where it stands; the item is not moved up.
        QTest::newRow("english pinned first though missing, mark on pinned item")
            << "fr"
            << "off"
            << R"(["fr","de"])" << QString::fromUtf8("Speak in: Français") << "Translate to: Off"
            << QStringList{"   Auto-detect", "---", "   English",          QString::fromUtf8("✓ Français"),
                           "   Deutsch",     "---", "All languages\u2026", "Pin languages\u2026"};
        // "xx" yields no item, but the second "de" is kept and shown twice. The empty output
        // language reads as Off in the title.
        QTest::newRow("unknown and duplicate codes") << "auto"
                                                     << ""
                                                     << R"(["en","xx","de","de"])"
                                                     << "Speak in: Auto-detect"
                                                     << "Translate to: Off"
                                                     << QStringList{QString::fromUtf8("✓ Auto-detect"),
                                                                    "---",
                                                                    "   English",
                                                                    "   Deutsch",
                                                                    "   Deutsch",
                                                                    "---",
                                                                    "All languages\u2026",
                                                                    "Pin languages\u2026"};
        // The target shows in the "Translate to" title under its native name and has no effect on
        // the "Speak in" items.
        QTest::newRow("translation target shown")
            << "en"
            << "ja"
            << R"(["en"])"
            << "Speak in: English" << QString::fromUtf8("Translate to: 日本語")
            << QStringList{"   Auto-detect",     "---", QString::fromUtf8("✓ English"), "---", "All languages\u2026",
                           "Pin languages\u2026"};
        // "zz" has no name to show, so the title falls back to the bare code, and no item carries
        // the mark.
        QTest::newRow("current code the catalogue does not know")
            << "zz"
            << "off"
            << R"(["en"])"
            << "Speak in: zz"
            << "Translate to: Off"
            << QStringList{"   Auto-detect", "---", "   English", "---", "All languages\u2026", "Pin languages\u2026"};
    }

    void language_menus() {
        QFETCH(QString, language);
        QFETCH(QString, output);
        QFETCH(QString, pinned);
        QFETCH(QString, speak_label);
        QFETCH(QString, translate_label);
        QFETCH(QStringList, speak_items);
        // The settings go in before the tray is made, because the menu built below is compared
        // with exactly these values.
        config_->set("language", language.toStdString());
        config_->set("output_language", output.toStdString());
        config_->set("pinned_input_languages", Json::parse(pinned.toStdString()));
        // _build_menu() hands over a menu that the caller owns, so the test deletes it through the
        // unique_ptr.
        std::unique_ptr<QMenu> menu(make_tray()._build_menu());
        QMenu* speak = submenu(menu.get(), "Speak in: ");
        QMenu* translate = submenu(menu.get(), "Translate to: ");
        QVERIFY(speak && translate);
        QCOMPARE(plain(speak->title()), speak_label);
        QCOMPARE(plain(translate->title()), translate_label);
        QCOMPARE(labels(speak), speak_items);

        int marks = 0;
        for (const auto& l : labels(speak)) {
            marks += l.startsWith(QString::fromUtf8("✓ ")) ? 1 : 0;
        }
        // "auto" is not a language code but has its own item, so it counts as known. A known value
        // is marked exactly once, even with duplicate pins; "zz" gives no mark.
        const bool known = language == "auto" || languages::is_valid_code(language.toStdString());
        QCOMPARE(marks, known ? 1 : 0);
        // With output_language empty no item of "Translate to" is marked.
        if (output.isEmpty()) {
            for (const auto& l : labels(translate)) {
                QVERIFY(!l.startsWith(QString::fromUtf8("✓ ")));
            }
        }
    }

    void a_name_without_glyphs_falls_back_to_english() {
        // Hangul has no font here: Korean is named in English, every other name natively.
        auto s = services();
        // U+AC00 to U+D7A3 is the block of Hangul syllables. Other characters count as drawable,
        // so only names written in Hangul should fall back.
        s.has_glyph = [](char32_t c) { return c < 0xAC00 || c > 0xD7A3; };
        config_->set("pinned_input_languages", Json::array({"en", "ko"}));
        std::unique_ptr<QMenu> menu(make_tray(s)._build_menu());
        QMenu* speak = submenu(menu.get(), "Speak in: ");
        QVERIFY(labels(speak).contains("   Korean"));
        // Korean is unpinned again: the picker must apply the same fallback to a language that is
        // not in the short menu.
        config_->set("pinned_input_languages", Json::array({"en"}));
        make_tray(s)._open_language_picker("language");
        const QStringList all = picker_lines(open_picker());
        QVERIFY(all.contains("   Korean"));
        // Japanese stays native, which shows that the fallback is decided name by name and not for
        // the list as a whole.
        QVERIFY(all.contains(QString::fromUtf8("   日本語")));
    }

    void an_ascii_menu_asks_no_font() {
        // Fontconfig loads its whole configuration on the first question: the menu an English
        // user's tray builds at start asks none, a name beyond ASCII only for what is beyond it.
        auto asked = std::make_shared<std::vector<char32_t>>();
        // The callback is copied along with the services. The shared pointer lets those copies
        // write to the one vector read here.
        auto s = services();
        s.has_glyph = [asked](char32_t c) {
            asked->push_back(c);
            return true;
        };
        config_->set("language", "en");
        config_->set("output_language", "off");
        config_->set("pinned_input_languages", Json::array({"en"}));
        std::unique_ptr<QMenu> menu(make_tray(s)._build_menu());
        // Noted before can_draw() is called, because that call adds to the same vector.
        const bool none_asked = asked->empty();
        const bool drawn = ui::Glyphs(s.has_glyph).can_draw("Fran\u00e7ais (CA)");
        const std::vector<char32_t> french = *asked;
        QVERIFY(none_asked);
        QVERIFY(drawn);
        // Of "Français (CA)" only the ç, U+00E7, may be asked about; the letters, space and
        // brackets are ASCII.
        QVERIFY(french == std::vector<char32_t>{0xE7});
    }

    void every_native_name_has_its_glyphs() {
        // The fonts scripts/setup installs (and the package recommends) cover every name the
        // menus show: none falls back, none shows empty boxes.
        ui::Glyphs glyphs;
        // Gathers the names that fail, so one run reports them together instead of stopping at the
        // first.
        QStringList missing;
        for (const auto& lang : languages::ALL_LANGUAGES()) {
            if (!glyphs.can_draw(lang.native_name)) {
                missing << QString::fromUtf8(lang.english_name.data(), int(lang.english_name.size()));
            }
        }
        QVERIFY2(missing.isEmpty(), qPrintable("no glyphs for: " + missing.join(", ")));
        // The counter-check: a Glyphs that said yes to everything would pass the loop above but
        // fail here.
        QVERIFY(!glyphs.can_draw("\xF4\x8F\xBF\xBD"));  // U+10FFFD, a private-use code no font draws
    }

    void choosing_a_language_saves_and_rebuilds() {
        auto& tray = make_tray();
        tray.start();
        LogCapture logs;
        find_action(submenu(tray.menu(), "Speak in: "), "All languages\u2026")->trigger();
        auto* picker = open_picker();
        QVERIFY(picker != nullptr);
        // Typing narrows the list and selects a match, so Return can choose it without the list
        // ever having the focus.
        QTest::keyClicks(picker->findChild<QLineEdit*>("search"), "deutsch");
        QTest::keyClick(picker->findChild<QLineEdit*>("search"), Qt::Key_Return);
        QCOMPARE(config_->get_string("language"), std::string("de"));
        QVERIFY(config_file(*home_)["language"] == Json("de"));
        QVERIFY(logs.has(log::Level::Info, "language set to: de"));
        // The submenu is looked up afresh, because the choice rebuilds the menu and a pointer
        // taken earlier might be stale.
        QCOMPARE(plain(submenu(tray.menu(), "Speak in: ")->title()), QString("Speak in: Deutsch"));
        find_action(submenu(tray.menu(), "Translate to: "), QString::fromUtf8("✓ Off"))
            ->trigger();  // already marked: saved again
        QVERIFY(config_file(*home_)["output_language"] == Json("off"));
    }

    void language_picker_searches_and_chooses() {
        config_->set("language", "fr");
        auto& tray = make_tray();
        tray.start();
        find_action(submenu(tray.menu(), "Speak in: "), "All languages\u2026")->trigger();
        auto* picker = open_picker();
        QVERIFY(picker != nullptr);
        QCOMPARE(picker->windowTitle(), QString("Speak in"));
        auto* search = picker->findChild<QLineEdit*>("search");
        auto* list = picker->findChild<QListWidget*>("list");
        // The focus may arrive a little after the window appears, so it is polled for.
        QTRY_VERIFY(search->hasFocus() || QApplication::focusWidget() == search);
        // One column of every language, the current one marked and selected.
        const QStringList all = picker_lines(picker);
        QCOMPARE(all.size(), 99);
        // Filtering on the mark proves both that French is marked and that no other line is.
        QCOMPARE(all.filter(QString::fromUtf8("✓ ")), QStringList{QString::fromUtf8("✓ Français")});
        QCOMPARE(list->currentItem()->text(), QString::fromUtf8("✓ Français"));
        QCOMPARE(list->flow(), QListView::TopToBottom);
        save_artifact(picker, "language_picker");

        // The pin dialog's search: code, native name, English name, any case.
        search->setText(QString::fromUtf8("日本"));
        QCOMPARE(picker_lines(picker), QStringList{QString::fromUtf8("   日本語")});
        // Surrounding spaces and case are ignored. The check is contains() because other names may
        // hold the same two letters.
        search->setText("  JA ");
        QVERIFY(picker_lines(picker).contains(QString::fromUtf8("   日本語")));
        search->setText("nothing like it");
        QVERIFY(picker_lines(picker).isEmpty());
        // Return on an empty list must neither close the picker nor change the setting.
        QTest::keyClick(search, Qt::Key_Return);  // no line: nothing chosen
        QVERIFY(picker->isVisible());
        QCOMPARE(config_->get_string("language"), std::string("fr"));
        // The selection follows the filter, and the arrows move it from the search field.
        search->setText("an");
        const QStringList matches = picker_lines(picker);
        // The Down key needs a second line to move to, and more than two keeps that line from
        // being the last.
        QVERIFY(matches.size() > 2);
        QCOMPARE(list->currentItem()->text(), matches[0]);
        // The key goes to the search field, not the list: the field has to pass it on while it
        // keeps the focus.
        QTest::keyClick(search, Qt::Key_Down);
        QCOMPARE(list->currentItem()->text(), matches[1]);
        save_artifact(picker, "language_picker_filtered");
        QTest::keyClick(search, Qt::Key_Return);
        QTRY_VERIFY(!picker->isVisible());
        const std::string chosen = config_->get_string("language");
        // Turns the saved code back into a name to compare with the line. mid(2) drops "✓ " or two
        // of the three indent spaces, and trimmed() the third: "   Deutsch" becomes "Deutsch".
        QCOMPARE(QString::fromStdString(ui::Glyphs().drawable_language_name(chosen)), matches[1].mid(2).trimmed());
        QVERIFY(config_file(*home_)["language"] == Json(chosen));

        // "Translate to" has its own picker; Off is no language, so nothing is marked. A click chooses.
        find_action(submenu(tray.menu(), "Translate to: "), "All languages\u2026")->trigger();
        picker = open_picker();
        QVERIFY(picker != nullptr);
        QCOMPARE(picker->windowTitle(), QString("Translate to"));
        QVERIFY(picker_lines(picker).filter(QString::fromUtf8("✓ ")).isEmpty());
        picker->findChild<QLineEdit*>("search")->setText("german");
        // Fetched again, since the earlier list belongs to the "Speak in" picker.
        list = picker->findChild<QListWidget*>("list");
        QListWidgetItem* german = list->currentItem();
        QCOMPARE(german->text(), QString("   Deutsch"));
        // Item rectangles are in viewport coordinates, so the click goes to the viewport and not
        // to the list widget.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(german).center());
        QTRY_VERIFY(!picker->isVisible());
        QCOMPARE(config_->get_string("output_language"), std::string("de"));
        QCOMPARE(plain(submenu(tray.menu(), "Translate to: ")->title()), QString("Translate to: Deutsch"));

        // Escape leaves without a choice.
        tray._open_language_picker("output_language");
        picker = open_picker();
        QVERIFY(picker != nullptr);
        // Afterwards the language must still be "de", the value chosen by the click before.
        QTest::keyClick(picker, Qt::Key_Escape);
        QTRY_VERIFY(!picker->isVisible());
        QCOMPARE(config_->get_string("output_language"), std::string("de"));
    }

    void pin_dialog_filter_and_save() {
        // "xx" is not in the catalogue. It gets this far because set() does not reject it, and
        // saving the dialog has to drop it.
        config_->set("pinned_output_languages", Json::array({"de", "xx"}));
        auto& tray = make_tray();
        tray.start();
        find_action(submenu(tray.menu(), "Translate to: "), "Pin languages\u2026")->trigger();
        auto* dialog = wait_for_window<QWidget>([](QWidget* w) { return w->objectName() == "ombrelPinLanguages"; });
        QVERIFY(dialog != nullptr);
        QCOMPARE(dialog->windowTitle(), QString("Pin output languages"));
        QCOMPARE(dialog->size(), QSize(460, 560));
        QVERIFY(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
        // The dialog opens on top of other windows but must give that up within a second, or it
        // would keep covering them.
        QTRY_VERIFY_WITH_TIMEOUT(!(dialog->windowFlags() & Qt::WindowStaysOnTopHint), 1000);
        auto* search = dialog->findChild<QLineEdit*>("search");
        QVERIFY(search->hasFocus() || QApplication::focusWidget() == search);
        auto* en = dialog->findChild<QCheckBox*>("lang_en");
        // English is ticked and greyed out, so the user cannot unpin it.
        QVERIFY(en->isChecked() && !en->isEnabled());
        QVERIFY(dialog->findChild<QCheckBox*>("lang_de")->isChecked());
        QVERIFY(!dialog->findChild<QCheckBox*>("lang_fr")->isChecked());
        save_artifact(dialog, "pin_dialog");

        // The codes of the boxes the filter leaves, taken from the object names: "lang_ja" without
        // its first five characters is "ja". isHidden() looks at the box's own state, so it does
        // not depend on whether the dialog is on screen.
        auto visible = [&] {
            QStringList codes;
            for (auto* box : dialog->findChildren<QCheckBox*>()) {
                if (!box->isHidden()) {
                    codes << box->objectName().mid(5);
                }
            }
            return codes;
        };
        search->setText("  JA ");  // the code alone: neither name contains it
        QVERIFY(visible().contains("ja"));
        search->setText(QString::fromUtf8("日本"));  // the native name
        QCOMPARE(visible(), QStringList{"ja"});
        search->setText("german");  // the English name
        QCOMPARE(visible(), QStringList{"de"});
        search->setText("");
        // An empty search brings back the full catalogue, the same 99 languages as in the picker.
        QCOMPARE(visible().size(), 99);
        save_artifact(dialog, "pin_dialog_filtered");

        // French is ticked before Japanese on purpose: the saved list below has Japanese first, so
        // the order of clicks does not count.
        dialog->findChild<QCheckBox*>("lang_fr")->setChecked(true);
        dialog->findChild<QCheckBox*>("lang_ja")->setChecked(true);
        LogCapture logs;
        dialog->findChild<QPushButton*>("save")->click();
        // Catalogue order with English first; the unknown "xx" is gone.
        const Json expected = Json::array({"en", "ja", "fr", "de"});
        QVERIFY(config_->get("pinned_output_languages") == Json(expected));
        QVERIFY(config_file(*home_)["pinned_output_languages"] == Json(expected));
        QVERIFY(logs.has(log::Level::Info, "pinned_output_languages updated: [\"en\",\"ja\",\"fr\",\"de\"]"));
        QStringList items = labels(submenu(tray.menu(), "Translate to: "));
        // Skips the two lines above the pinned languages and takes the four pins, which shows that
        // saving rebuilt the menu in the new order.
        QCOMPARE(items.mid(2, 4), (QStringList{"   English", QString::fromUtf8("   日本語"),
                                               QString::fromUtf8("   Français"), "   Deutsch"}));
    }

    void pin_dialog_cancel_and_only_english() {
        auto& tray = make_tray();
        tray.start();
        tray._open_pin_languages_dialog("pinned_input_languages");
        auto* dialog = wait_for_window<QWidget>([](QWidget* w) { return w->objectName() == "ombrelPinLanguages"; });
        QVERIFY(dialog != nullptr);
        QCOMPARE(dialog->windowTitle(), QString("Pin input languages"));
        dialog->findChild<QCheckBox*>("lang_fr")->setChecked(true);
        dialog->findChild<QPushButton*>("cancel")->click();
        QVERIFY(config_->get("pinned_input_languages") == Json(Json::array({"en"})));
        // Cancel may leave the file empty, without the key or with the default. The size is tested
        // first, so an empty file is never parsed.
        QVERIFY(!home_->read("config.json").size() || !config_file(*home_).contains("pinned_input_languages") ||
                config_file(*home_)["pinned_input_languages"] == Json::array({"en"}));

        // Starts from a list with English second; unticking German must leave just English.
        config_->set("pinned_input_languages", Json::array({"de", "en"}));
        tray._open_pin_languages_dialog("pinned_input_languages");
        dialog = wait_for_window<QWidget>([](QWidget* w) { return w->objectName() == "ombrelPinLanguages"; });
        dialog->findChild<QCheckBox*>("lang_de")->setChecked(false);
        dialog->findChild<QPushButton*>("save")->click();
        QVERIFY(config_file(*home_)["pinned_input_languages"] == Json(Json::array({"en"})));
    }

    void pin_dialog_wheel_steps() {
        auto& tray = make_tray();
        tray._open_pin_languages_dialog("pinned_input_languages");
        auto* dialog = wait_for_window<QWidget>([](QWidget* w) { return w->objectName() == "ombrelPinLanguages"; });
        QVERIFY(dialog != nullptr);
        auto* area = dialog->findChild<QScrollArea*>("list");
        auto* bar = area->verticalScrollBar();
        // The scroll range is zero until the layout is done, and with no range the bar could not
        // move.
        QTRY_VERIFY(bar->maximum() > 0);
        // Sends a wheel event straight to a widget. Qt counts 120 units of angle for one notch,
        // and a negative delta scrolls down. sendEvent() returns after delivery, so the bar can be
        // read at once.
        auto wheel = [&](QWidget* target, int delta) {
            QWheelEvent e(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(target, &e);
        };
        // One notch moves a tenth of the visible height, rounded down: a viewport 455 pixels high
        // gives 45.
        const int step = area->viewport()->height() / 10;
        // The two small deltas cancel out, so the bar must end at the top with no remainder that
        // would upset the exact steps below.
        wheel(dialog->findChild<QCheckBox*>("lang_fr"), 30);  // a touchpad's small delta
        wheel(dialog->findChild<QCheckBox*>("lang_fr"), -30);
        QCOMPARE(bar->value(), 0);
        wheel(dialog->findChild<QLineEdit*>("search"), -120);  // anywhere in the dialog
        QCOMPARE(bar->value(), step);
        // -240 is two notches: from one step the bar goes to three, and the single notch up
        // afterwards brings it back to two.
        wheel(dialog->findChild<QCheckBox*>("lang_fr"), -240);
        QCOMPARE(bar->value(), 3 * step);
        wheel(dialog, 120);
        QCOMPARE(bar->value(), 2 * step);
    }

  private:
    // Waits for the picker by its object name, which both language settings share; the tests tell
    // the two apart by the window title.
    static QWidget* open_picker() {
        return wait_for_window<QWidget>([](QWidget* w) { return w->objectName() == "ombrelLanguagePicker"; });
    }
    // The lines the picker shows, in order.
    static QStringList picker_lines(QWidget* picker) {
        QStringList out;
        auto* list = picker->findChild<QListWidget*>("list");
        for (int i = 0; i < list->count(); ++i) {
            // The search hides items and leaves them in the list, so hidden ones have to be
            // skipped to get what the user sees.
            if (!list->item(i)->isHidden()) {
                out << list->item(i)->text();
            }
        }
        return out;
    }
};

QTEST_MAIN(TrayLanguagesTest)
#include "tray_languages_test.moc"
