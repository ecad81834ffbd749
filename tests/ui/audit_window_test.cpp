// The privacy audit window: its text and the confirmed clear.
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <memory>

#include "ombrel/settings/audit.h"
#include "ombrel/ui/audit_window.h"
#include "testing/stores.h"
#include "testing/temp_home.h"
#include "ui/ui_testing.h"

using namespace ombrel;
using ombrel::testing::save_artifact;
using ombrel::testing::wait_for_window;

// Opens the real window over a real audit store in a private home. Each test prepares the log
// through the file or the store, then checks the window's text or what its buttons do to the
// store.
class AuditWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void init() { home_ = std::make_unique<testing::TempHome>(); }
    void cleanup() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            w->close();
        }
        // Lets the event loop finish with the closed windows before the home directory under them
        // is removed.
        QTest::qWait(10);
        home_.reset();
    }

    void empty_log_shows_the_placeholder() {
        auto* w = ui::_on_privacy_audit(stores.audit);
        QCOMPARE(w->windowTitle(), QString("Privacy Audit — Ombrel"));
        QCOMPARE(w->size(), QSize(680, 480));
        QCOMPARE(w->text_area()->toPlainText(),
                 QString("No dictations recorded yet.\n\nAfter your next dictation, this audit will show the raw "
                         "transcript, the redacted version sent to your cloud LLM, and a per-category count of what "
                         "was masked."));
        QVERIFY(w->text_area()->isReadOnly());
        QVERIFY(w->clear_button()->isVisible() && w->close_button()->isVisible());
        // Showing an empty log leaves a valid file holding an empty list.
        QCOMPARE(home_->read("audit.json"), std::string("[]\n"));
    }

    void entries_are_laid_out_exactly() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // 4102444800 is 2100-01-01 00:00 UTC and the second entry is 60 seconds earlier, hence
        // 2099-12-31 23:59; the time zone is pinned above so the text is the same on any machine.
        // The second entry has just a time and a raw text, which covers the fallbacks: "no
        // redactions", "? / ?" and an empty cloud part. Entries appear in file order.
        Json file = Json::array({Json{{"timestamp", 4102444800.0},
                                      {"raw_text", "call Anna"},
                                      {"redacted_text", "call [PERSON_1]"},
                                      {"counts", {{"PERSON", 1}}},
                                      {"redaction_count", 1},
                                      {"provider", "groq"},
                                      {"model", "llama"}},
                                 Json{{"timestamp", 4102444740.0}, {"raw_text", "hello"}}});
        home_->write("audit.json", file.dump());
        // The line character takes three bytes in UTF-8, so the string is built by appending;
        // std::string(70, c) repeats a single byte.
        std::string rule;
        for (int i = 0; i < 70; ++i) {
            rule += "─";
        }
        auto* w = ui::_on_privacy_audit(stores.audit);
        const std::string expected = rule + "\n2100-01-01 00:00  ·  PERSON×1\nsent to: groq / llama\n\n" +
                                     "RAW (on your computer only):\ncall Anna\n\nSENT TO CLOUD (redacted):\ncall "
                                     "[PERSON_1]\n\n" +
                                     rule + "\n2099-12-31 23:59  ·  no redactions\nsent to: ? / ?\n\n" +
                                     "RAW (on your computer only):\nhello\n\nSENT TO CLOUD (redacted):\n\n\n";
        QCOMPARE(w->text_area()->toPlainText().toStdString(), expected);
        save_artifact(w, "privacy_audit");
        ::unsetenv("TZ");
        ::tzset();
    }

    void clear_asks_first_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("yes clears and closes") << true;
        QTest::newRow("no changes nothing") << false;
    }

    void clear_asks_first() {
        QFETCH(bool, yes);
        ASSERT_ADD();
        auto* w = ui::_on_privacy_audit(stores.audit);
        // QPointer turns null when the window is deleted, so it can be tested after a yes has
        // destroyed it, when w itself would dangle.
        QPointer<QWidget> alive(w);
        // The click has to return while the question is still open. A handler that waited for the
        // answer in a loop of its own would keep the test from ever pressing a button.
        QTest::mouseClick(w->clear_button(), Qt::LeftButton);
        auto* box = wait_for_window<QMessageBox>();
        QVERIFY(box != nullptr);
        QCOMPARE(box->windowTitle(), QString("Clear Audit"));
        QCOMPARE(box->text(), QString("Delete all audit entries? This cannot be undone."));
        QTest::mouseClick(box->button(yes ? QMessageBox::Yes : QMessageBox::No), Qt::LeftButton);
        QTest::qWait(20);
        // One entry was added, so yes leaves 0 and no leaves 1.
        QCOMPARE(stores.audit->get_recent().size(), size_t(yes ? 0 : 1));
        QCOMPARE(alive.isNull(), yes);
    }

  private:
    void ASSERT_ADD() { QVERIFY(stores.audit->add_entry("kept until cleared", "", std::vector<std::string>{})); }
    std::unique_ptr<testing::TempHome> home_;
    // Built once with the test object, before the first init() sets OMBREL_HOME, so the store has
    // to look up its directory on use for each test to see its own home.
    Stores stores = testing::real_stores();
};

QTEST_MAIN(AuditWindowTest)
#include "audit_window_test.moc"
