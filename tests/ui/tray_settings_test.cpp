// The tray's settings entries: the clean-up toggle, the API key and custom words dialogs.
#include <QTest>

#include "ombrel/base/log.h"
#include "testing/log_capture.h"
#include "ui/tray_fixture.h"
#include "ui/ui_testing.h"

using namespace ombrel;
using ombrel::testing::config_file;
using ombrel::testing::find_action;
using ombrel::testing::LogCapture;
using ombrel::testing::plain;
using ombrel::testing::run_worker;
using ombrel::testing::wait_ready;

// Drives the tray's settings entries and checks each result in several places: the live config,
// config.json on disk, the log and the dialogs shown. The dialog tests replace the dialogs service
// with a handler that records every request and answers it from the data row. The dialog method
// runs on a worker while the test thread waits, and the recorded requests are read only once that
// worker is done.
class TraySettingsTest : public QObject, public ombrel::testing::TrayFixture {
    Q_OBJECT

  private slots:
    // Qt Test calls init and cleanup around each test function and again around each data row, so
    // a key or word list stored by one row is set up anew for the next.
    void init() { set_up(); }
    void cleanup() { tear_down(); }

    void toggle_twice_restores_and_writes_twice() {
        auto& tray = make_tray();
        tray.start();
        QAction* toggle = find_action(tray.menu(), "  \u2713 General Cleanup");
        QVERIFY(toggle != nullptr);
        LogCapture logs;
        toggle->trigger();
        // The fallback is true, so a toggle that stored nothing would fail here instead of passing
        // by accident.
        QCOMPARE(config_->get_bool("templates_enabled", true), false);
        QVERIFY(config_file(*home_)["templates_enabled"] == Json(false));
        QVERIFY(logs.has(log::Level::Info, "Custom prompt disabled"));
        tray.render_menu();
        QCOMPARE(plain(toggle->text()), QString("  \u2717 Custom Prompt Off"));  // same item, no rebuild
        // The pointer found before the first trigger is used again, so a tray that rebuilt its
        // menu on a toggle would break this test.
        toggle->trigger();
        QVERIFY(config_file(*home_)["templates_enabled"] == Json(true));
        QVERIFY(logs.has(log::Level::Info, "Custom prompt enabled"));
    }

    // Each expected dialog is written as kind|title|message, in the order shown. An entry that
    // ends in "|*" leaves the message open.
    void api_key_dialog_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("open_browser");
        QTest::addColumn<QString>("entered");  // "<cancel>" for cancel
        QTest::addColumn<QString>("expected_key");
        QTest::addColumn<QStringList>("expected_dialogs");
        const QString no_key_msg =
            "You need a Groq API key to use Ombrel.\n\nClick OK, then paste your key. If you don't have one, cancel "
            "and visit https://console.groq.com/keys to get a free key.";
        // The prefix has 4 characters, the filler 48 and the tail 4. The preview keeps the first
        // eight and the last four, which gives gsk_aaaa...WXYZ.
        const QString long_key = "gsk_" + QString(48, 'a') + "WXYZ";  // 56 characters
        // Answering no to the browser question does not end the flow: the key prompt follows all
        // the same. The entered key has blanks on both sides and is stored without them.
        QTest::newRow("no key, cancel at the question still prompts")
            << "" << false << "  gsk_new_key_value_123  "
            << "gsk_new_key_value_123"
            << QStringList{"OkCancel|Groq API Key|Open browser to get a free Groq API key?",
                           "String|Groq API Key|" + no_key_msg, "Alert|Ombrel|API key saved!"};
        QTest::newRow("long key preview")
            << long_key << false << "<cancel>" << long_key
            << QStringList{
                   "String|Groq API Key|Current key: gsk_aaaa...WXYZ\n\nPaste a new key to replace it, or "
                   "cancel."};
        // The stored key has 12 characters and the prompt shows 12 stars, with no part of the key
        // readable. Confirming with blanks only counts as no entry: the old key stays and no alert
        // follows.
        QTest::newRow("short key is never shown")
            << "gsk_12345678" << false << "   "
            << "gsk_12345678"
            << QStringList{
                   "String|Groq API Key|Current key: ************\n\nPaste a new key to replace it, or "
                   "cancel."};
        // The rejected key leaves the stored one in place, and the alert comes instead of the "API
        // key saved!" message.
        QTest::newRow("another vendor's key is rejected")
            << "gsk_12345678" << false << "sk-proj-abcdefghijklmnop"
            << "gsk_12345678"
            << QStringList{
                   "String|Groq API Key|Current key: ************\n\nPaste a new key to replace it, or "
                   "cancel.",
                   "Alert|Wrong API key service|*"};
        // Opening the browser does not replace the prompt. It still appears, and cancelling it
        // leaves the key empty.
        QTest::newRow("ok at the question opens the console")
            << "" << true << "<cancel>"
            << ""
            << QStringList{"OkCancel|Groq API Key|Open browser to get a free Groq API key?",
                           "String|Groq API Key|" + no_key_msg};
    }

    void api_key_dialog() {
        QFETCH(QString, stored);
        QFETCH(bool, open_browser);
        QFETCH(QString, entered);
        QFETCH(QString, expected_key);
        QFETCH(QStringList, expected_dialogs);
        config_->set("groq_api_key", stored.toStdString());
        std::vector<ui::DialogRequest> seen;
        // The result is gathered in a flag because QVERIFY leaves the enclosing function without a
        // value, which a handler that must return an answer cannot do.
        bool masked_ok = true;
        const ui::Dialogs dialogs([&](const ui::DialogRequest& r) {
            seen.push_back(r);
            if (r.kind == ui::DialogRequest::Kind::OkCancel) {
                return ui::DialogAnswer{open_browser, std::nullopt};
            }
            if (r.kind == ui::DialogRequest::Kind::String) {
                // The stored key must not be prefilled: the field starts empty and its input is
                // masked, so the message text is the only place that hints at the current key.
                masked_ok = masked_ok && r.echo == ui::Echo::Masked && r.default_text.empty();
                if (entered == "<cancel>") {
                    return ui::DialogAnswer{false, std::nullopt};
                }
                return ui::DialogAnswer{true, entered.toStdString()};
            }
            return ui::DialogAnswer{true, std::nullopt};
        });
        auto with_dialogs = services();
        with_dialogs.dialogs = dialogs;
        auto& tray = make_tray(with_dialogs);
        LogCapture logs;
        // The handler writes to seen and masked_ok while the worker runs, so neither may be read
        // before wait_ready succeeds. The returned true only gives the worker a result to deliver.
        auto done = run_worker([&] {
            tray._api_key_dialog();
            return true;
        });
        QVERIFY(wait_ready(done));
        QVERIFY(masked_ok);
        QStringList got;
        // Indexed by the numeric value of the request kind, so the names must stay in the order of
        // the enum. A kind added in the middle would shift the names after it.
        const char* kinds[] = {"Alert", "OkCancel", "YesNo", "String", "Multiline"};
        for (const auto& r : seen) {
            got << QString("%1|%2|%3")
                       .arg(kinds[int(r.kind)], QString::fromStdString(r.title), QString::fromStdString(r.message));
        }
        // The sizes are compared first because QCOMPARE ends the test on a mismatch, which keeps
        // the index into expected_dialogs in range below.
        QCOMPARE(got.size(), expected_dialogs.size());
        for (int i = 0; i < got.size(); ++i) {
            if (expected_dialogs[i].endsWith("|*")) {
                // Only the star is cut off, so the bar before it stays and the title must match in
                // full: the text has to start with "Alert|Wrong API key service|".
                QVERIFY(got[i].startsWith(expected_dialogs[i].chopped(1)));
            } else {
                QCOMPARE(got[i], expected_dialogs[i]);
            }
        }
        QCOMPARE(QString::fromStdString(config_->get_string("groq_api_key")), expected_key);
        QCOMPARE(desktop_->opened().size(), size_t(open_browser ? 1 : 0));
        // Holds only for rows that change the key, here the first one. The others expect the
        // stored key back, so there is no update to look for.
        if (expected_key != stored) {
            QVERIFY(logs.has(log::Level::Info, "Groq API key updated"));
            QVERIFY(!logs.has(expected_key.toStdString()));  // the key never reaches the log
            // The config returns the key in plain form above, yet its file must not contain that
            // text.
            QVERIFY(home_->read("config.json").find(expected_key.toStdString()) == std::string::npos);
        }
        // The tag is a C string. Comparing it with a QString compares the characters, not the
        // pointers.
        if (QTest::currentDataTag() == QString("another vendor's key is rejected")) {
            QVERIFY(logs.has("Rejecting non-Groq API key: "));
        }
    }

    void custom_words_dialog_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("default_text");
        QTest::addColumn<QString>("edited");
        QTest::addColumn<QString>("expected");  // JSON list
        // The commas give four pieces. Blanks, the tab and the line break are stripped from the
        // ends of each, while the spaces inside "large language model" stay.
        QTest::newRow("pieces trimmed, phrases kept")
            << R"(["Kubernetes","Dr. Mbeki"])"
            << "Kubernetes, Dr. Mbeki"
            << " Kubernetes ,  Dr. Mbeki,\tpgvector \n, large language model"
            << R"(["Kubernetes","Dr. Mbeki","pgvector","large language model"])";
        // Four commas make five pieces, all blank, so nothing is left to store and the list is
        // saved empty.
        QTest::newRow("only commas and spaces") << "[]"
                                                << ""
                                                << " , ,, ,  "
                                                << "[]";
        // The break inside "alpha\nbeta" is kept because only the ends of a piece are trimmed, and
        // the repeated "gamma" is kept twice. In the expected raw string \n is a JSON escape,
        // which parsing turns into a real line break.
        QTest::newRow("line breaks are not separators") << "[]"
                                                        << ""
                                                        << "alpha\nbeta, gamma, gamma"
                                                        << R"(["alpha\nbeta","gamma","gamma"])";
    }

    void custom_words_dialog() {
        QFETCH(QString, stored);
        QFETCH(QString, default_text);
        QFETCH(QString, edited);
        QFETCH(QString, expected);
        config_->set("custom_words", Json::parse(stored.toStdString()));
        std::vector<ui::DialogRequest> seen;
        const ui::Dialogs dialogs([&](const ui::DialogRequest& r) {
            seen.push_back(r);
            return ui::DialogAnswer{true, edited.toStdString()};
        });
        auto with_dialogs = services();
        with_dialogs.dialogs = dialogs;
        auto& tray = make_tray(with_dialogs);
        LogCapture logs;
        auto done = run_worker([&] {
            tray._custom_words_dialog();
            return true;
        });
        QVERIFY(wait_ready(done));
        // One request for the editor and one for the confirmation. The check also guards the two
        // indexes used below.
        QCOMPARE(seen.size(), size_t(2));
        QCOMPARE(seen[0].kind, ui::DialogRequest::Kind::Multiline);
        QCOMPARE(seen[0].title, std::string("Custom Words"));
        QCOMPARE(seen[0].message, std::string("Enter custom words (comma-separated).\nThese help the transcriber "
                                              "recognise domain-specific terms."));
        QCOMPARE(QString::fromStdString(seen[0].default_text), default_text);
        const Json words = Json::parse(expected.toStdString());
        QVERIFY(config_->get("custom_words") == Json(words));
        QVERIFY(config_file(*home_)["custom_words"] == Json(words));
        QCOMPARE(seen[1].title, std::string("Saved"));
        // The count is that of the stored list, not of the typed pieces: 4 for the first row, 0
        // for the blank one and 3 for the last, where the duplicate counts.
        QCOMPARE(seen[1].message, fmt::format("{} custom words saved.", words.size()));
        QVERIFY(logs.has(log::Level::Info, fmt::format("Custom words updated: {} words", words.size())));
    }
};

// Expands to the program's main. The class with Q_OBJECT sits in a .cpp file, so its moc output
// has to be included after it.
QTEST_MAIN(TraySettingsTest)
#include "tray_settings_test.moc"
