// The dialog primitives: exact results from a worker thread, cancel paths, window layout.
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "ombrel/app/tray_state.h"
#include "ombrel/ui/dialogs.h"
#include "ui/ui_testing.h"

using namespace ombrel;
using ombrel::testing::run_worker;
using ombrel::testing::save_artifact;
using ombrel::testing::wait_for_window;
using ombrel::testing::wait_ready;

Q_DECLARE_METATYPE(std::string)

namespace {

// button() returns the abstract base class; the result is null when the box has no such button.
QPushButton* box_button(QMessageBox* box, QMessageBox::StandardButton which) {
    return qobject_cast<QPushButton*>(box->button(which));
}

// The editor is a plain QWidget with no class of its own to search for, so it is found by its
// object name.
QWidget* text_editor() {
    return wait_for_window<QWidget>([](QWidget* w) { return w->objectName() == "ombrelTextEditor"; });
}

}  // namespace

// The functions under test block their caller until the user answers. Each test therefore calls
// them on a worker, while the main thread, which owns the windows, finds the window, plays the
// user and then checks the value that reached the worker's future. A test that returns early
// leaves its window to cleanup().
class DialogsTest : public QObject {
    Q_OBJECT

  private slots:
    void string_prompt_data() {
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("has_result");
        QTest::addColumn<QString>("expected");
        // An empty text is still an answer: the optional holds "", which callers can tell from a
        // cancel.
        QTest::newRow("enter on empty entry gives empty text") << ""
                                                               << ""
                                                               << "enter" << true << "";
        // Blanks around a pasted key come back untouched; trimming is left to the caller.
        QTest::newRow("ok keeps blanks as typed") << ""
                                                  << "  gsk_x  "
                                                  << "ok" << true << "  gsk_x  ";
        QTest::newRow("default kept") << "start"
                                      << ""
                                      << "enter" << true << "start";
        // In the three cancelling rows the typed text is dropped and no value comes back, so their
        // last column is not compared.
        QTest::newRow("escape cancels") << "start"
                                        << "more"
                                        << "escape" << false << "";
        QTest::newRow("cancel button") << ""
                                       << "abc"
                                       << "cancel" << false << "";
        QTest::newRow("close box cancels") << ""
                                           << "abc"
                                           << "close" << false << "";
    }

    void string_prompt() {
        QFETCH(QString, initial);
        QFETCH(QString, typed);
        QFETCH(QString, action);
        QFETCH(bool, has_result);
        QFETCH(QString, expected);
        auto result =
            run_worker([&] { return ui::_ask_string("Groq API Key", "Paste it here.", initial.toStdString()); });
        auto* dialog = wait_for_window<QInputDialog>();
        QVERIFY(dialog != nullptr);
        QCOMPARE(dialog->windowTitle(), QString("Groq API Key"));
        QVERIFY(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
        // The prompt must not be modal, or one open prompt would block the others;
        // two_windows_open_at_once depends on this.
        QVERIFY(!dialog->isModal());
        auto* edit = dialog->findChild<QLineEdit*>();
        QVERIFY(edit != nullptr);
        QCOMPARE(edit->text(), initial);
        // An empty "typed" leaves the field alone, which is how the "default kept" row gets
        // "start" back.
        if (!typed.isEmpty()) {
            QTest::keyClicks(edit, typed);
        }
        if (action == "enter") {
            QTest::keyClick(edit, Qt::Key_Return);
        } else if (action == "escape") {
            QTest::keyClick(edit, Qt::Key_Escape);
        } else if (action == "close") {
            dialog->close();
        } else {
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            QVERIFY(buttons != nullptr);
            auto* button = buttons->button(action == "ok" ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
            // The label is compared exactly, so a mnemonic such as "&OK" or a translated text
            // would fail.
            QCOMPARE(button->text(), action == "ok" ? QString("OK") : QString("Cancel"));
            button->click();
        }
        QVERIFY(wait_ready(result));
        const auto answer = result.get();
        // Whether there is an answer is checked first, because the optional may be read only when
        // it holds one.
        QCOMPARE(answer.has_value(), has_result);
        if (has_result) {
            QCOMPARE(QString::fromStdString(*answer), expected);
        }
    }

    void masked_prompt_hides_the_text() {
        auto result = run_worker([] { return ui::_ask_string("Key", "Secret", "", ui::Echo::Masked); });
        auto* dialog = wait_for_window<QInputDialog>();
        QVERIFY(dialog != nullptr);
        // Masking changes only what is displayed; the accepted value further down is the plain
        // text.
        QCOMPARE(dialog->findChild<QLineEdit*>()->echoMode(), QLineEdit::Password);
        dialog->findChild<QLineEdit*>()->setText("gsk_abc");
        save_artifact(dialog, "dialog_string_prompt_masked");
        dialog->accept();
        QVERIFY(wait_ready(result));
        // "none" stands in for a cancel, so a lost answer shows up as a different text in the
        // failure message.
        QCOMPARE(result.get().value_or("none"), std::string("gsk_abc"));
    }

    void text_editor_save_keeps_content_exactly() {
        // Trailing blanks, a tab, empty lines and a final line break: any trimming or joining of
        // lines on the way through the editor would change this text.
        const std::string text = "alpha, beta  \n\n\ngamma \t\n";
        auto result = run_worker([&] {
            return ui::_ask_text_multiline("Custom Words",
                                           "Enter custom words (comma-separated).\nThese help the transcriber "
                                           "recognise domain-specific terms.",
                                           text);
        });
        auto* editor = text_editor();
        QVERIFY(editor != nullptr);
        QCOMPARE(editor->size(), QSize(520, 320));
        QVERIFY(editor->windowFlags() & Qt::WindowStaysOnTopHint);
        save_artifact(editor, "dialog_text_editor");
        auto* edit = editor->findChild<QPlainTextEdit*>();
        QTest::keyClick(edit, Qt::Key_Escape);  // does nothing
        QTest::qWait(20);
        // Escape is sent to the edit field and must not close the editor, so a stray key does not
        // throw away a long text.
        QVERIFY(editor->isVisible());
        editor->findChild<QPushButton*>("save")->click();
        QVERIFY(wait_ready(result));
        QCOMPARE(result.get().value_or("none"), text);
    }

    void text_editor_enter_inserts_line_break_and_close_cancels() {
        auto result = run_worker([] { return ui::_ask_text_multiline("T", "M", "a"); });
        auto* editor = text_editor();
        QVERIFY(editor != nullptr);
        auto* edit = editor->findChild<QPlainTextEdit*>();
        // The cursor of a freshly filled editor is at the start, so without this the new line
        // would land before the "a".
        edit->moveCursor(QTextCursor::End);
        QTest::keyClick(edit, Qt::Key_Return);
        QTest::keyClicks(edit, "b");
        QCOMPARE(edit->toPlainText(), QString("a\nb"));
        // Return belongs to the text here; unlike in the one-line prompt it must not accept the
        // window.
        QVERIFY(editor->isVisible());
        // Closing drops the edited "a\nb" and gives no value, just as the cancel button does
        // below.
        editor->close();
        QVERIFY(wait_ready(result));
        QVERIFY(!result.get().has_value());

        auto cancelled = run_worker([] { return ui::_ask_text_multiline("T", "M", "x"); });
        editor = text_editor();
        QVERIFY(editor != nullptr);
        editor->findChild<QPushButton*>("cancel")->click();
        QVERIFY(wait_ready(cancelled));
        QVERIFY(!cancelled.get().has_value());
    }

    // Four ways to leave the box, and OK alone means yes; Escape and the close box must count as a
    // refusal.
    void ok_cancel_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("expected");
        QTest::newRow("ok") << "ok" << true;
        QTest::newRow("cancel") << "cancel" << false;
        QTest::newRow("escape") << "escape" << false;
        QTest::newRow("close box") << "close" << false;
    }

    void ok_cancel() {
        QFETCH(QString, action);
        QFETCH(bool, expected);
        auto result =
            run_worker([] { return ui::_ask_ok_cancel("Groq API Key", "Open browser to get a free Groq API key?"); });
        auto* box = wait_for_window<QMessageBox>();
        QVERIFY(box != nullptr);
        QCOMPARE(box->icon(), QMessageBox::Question);
        QVERIFY(box->windowFlags() & Qt::WindowStaysOnTopHint);
        if (action == "ok") {
            save_artifact(box, "dialog_ok_cancel");
            box_button(box, QMessageBox::Ok)->click();
        } else if (action == "cancel") {
            box_button(box, QMessageBox::Cancel)->click();
        } else if (action == "escape") {
            QTest::keyClick(box, Qt::Key_Escape);
        } else {
            box->close();
        }
        QVERIFY(wait_ready(result));
        QCOMPARE(result.get(), expected);
    }

    void yes_no_and_alert() {
        auto yes = run_worker([] { return ui::_ask_yes_no("About Ombrel v1.7.1", "Update?"); });
        auto* box = wait_for_window<QMessageBox>();
        QVERIFY(box != nullptr);
        // The yes/no box shows the information icon, while the OK/Cancel box above shows the
        // question icon.
        QCOMPARE(box->icon(), QMessageBox::Information);
        save_artifact(box, "dialog_yes_no");
        box_button(box, QMessageBox::Yes)->click();
        QVERIFY(wait_ready(yes));
        QVERIFY(yes.get());

        auto no = run_worker([] { return ui::_ask_yes_no("T", "M"); });
        box = wait_for_window<QMessageBox>();
        QVERIFY(box != nullptr);
        // Escape has to work as No even though the box has no Cancel button.
        QTest::keyClick(box, Qt::Key_Escape);
        QVERIFY(wait_ready(no));
        QVERIFY(!no.get());

        auto alert = run_worker([] {
            ui::_show_alert("Ombrel", "API key saved!");
            return true;
        });
        box = wait_for_window<QMessageBox>();
        QVERIFY(box != nullptr);
        QCOMPARE(box->text(), QString("API key saved!"));
        save_artifact(box, "dialog_alert");
        // The alert has no result to check, so this shows that the call really waits: 50 ms after
        // the box appeared the worker is still inside it, and it comes back only after OK is
        // pressed.
        QCOMPARE(alert.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        box_button(box, QMessageBox::Ok)->click();
        QVERIFY(wait_ready(alert));
    }

    // The second prompt is answered while the first is still open. Each caller must get the answer
    // of its own window, and finishing one must not end the other.
    void two_windows_open_at_once() {
        auto first = run_worker([] { return ui::_ask_string("first", "m"); });
        auto second = run_worker([] { return ui::_ask_string("second", "m"); });
        // The two workers may open their windows in either order, so they are told apart by title.
        auto* a = wait_for_window<QInputDialog>([](QInputDialog* d) { return d->windowTitle() == "first"; });
        auto* b = wait_for_window<QInputDialog>([](QInputDialog* d) { return d->windowTitle() == "second"; });
        QVERIFY(a != nullptr && b != nullptr);
        b->findChild<QLineEdit*>()->setText("2");
        b->accept();
        QVERIFY(wait_ready(second));
        QCOMPARE(second.get().value_or(""), std::string("2"));
        a->reject();
        QVERIFY(wait_ready(first));
        QVERIFY(!first.get().has_value());
    }

    // The main thread has to serve the window, so waiting there for an answer would hang for good.
    // The blocking forms return at once with the value of a cancel: no text, or false.
    void blocking_form_on_main_thread_opens_nothing() {
        QVERIFY(!ui::_ask_string("t", "m").has_value());
        QVERIFY(!ui::_ask_ok_cancel("t", "m"));
        // No filter and a short limit of 50 ms: no window of any kind may turn up.
        QCOMPARE(wait_for_window<QWidget>({}, 50), nullptr);
    }

    void message_boxes_service_maps_answers() {
        ui::QtMessageBoxes boxes;
        auto answer = run_worker([&] {
            return boxes.show("Ombrel", "No microphone detected — recording will not work.",
                              platform::BoxIcon::Information, platform::BoxButtons::YesNo);
        });
        auto* box = wait_for_window<QMessageBox>();
        QVERIFY(box != nullptr);
        QCOMPARE(box->text(), QString::fromUtf8("No microphone detected — recording will not work."));
        // The box has no Cancel button, so closing it must be reported as No.
        box->close();
        QVERIFY(wait_ready(answer));
        QCOMPARE(answer.get(), platform::BoxAnswer::No);
    }

    void boxes_the_program_raises_leave_the_focus_and_never_pile_up() {
        // Three failed presses without a microphone raise the same box three times: one opens,
        // without taking the focus, and all three callers get its answer.
        ui::QtMessageBoxes boxes;
        std::vector<std::future<platform::BoxAnswer>> answers;
        for (int i = 0; i < 3; ++i) {
            answers.push_back(run_worker([&] {
                return boxes.show("Ombrel", "No microphone detected — recording will not work.",
                                  platform::BoxIcon::Information, platform::BoxButtons::Ok);
            }));
        }
        auto* box = wait_for_window<QMessageBox>();
        QVERIFY(box != nullptr);
        // Gives the other two calls time to arrive and open a box of their own, if they were going
        // to; counting at once could miss them.
        QTest::qWait(200);
        int open = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // The conditional binds last, so this adds 1 only for a widget that is both a message
            // box and visible.
            open += qobject_cast<QMessageBox*>(w) != nullptr && w->isVisible() ? 1 : 0;
        }
        QCOMPARE(open, 1);
        QVERIFY(box->testAttribute(Qt::WA_ShowWithoutActivating));
        // A single click, after which all three waiting workers must receive Ok.
        box->button(QMessageBox::Ok)->click();
        for (auto& a : answers) {
            QVERIFY(wait_ready(a));
            QCOMPARE(a.get(), platform::BoxAnswer::Ok);
        }
        // Once it is closed, the next one opens again; a different text is a box of its own.
        auto again = run_worker([&] {
            return boxes.show("Ombrel", "No microphone detected — recording will not work.",
                              platform::BoxIcon::Information, platform::BoxButtons::Ok);
        });
        auto other = run_worker([&] {
            return boxes.show("Ombrel", "No Groq API key configured.", platform::BoxIcon::Information,
                              platform::BoxButtons::Ok);
        });
        // Both boxes have the same title, so they are picked by the start of their text. Both must
        // be open together, which shows that calls are merged by content and not by service.
        auto* second = wait_for_window<QMessageBox>([](QMessageBox* b) { return b->text().startsWith("No micro"); });
        auto* key = wait_for_window<QMessageBox>([](QMessageBox* b) { return b->text().startsWith("No Groq"); });
        QVERIFY(second != nullptr && key != nullptr && second != box);
        // An OK-only box can also be closed from its frame, and the call must still return.
        second->close();
        key->close();
        QVERIFY(wait_ready(again));
        QVERIFY(wait_ready(other));

        // A box the user asked for from the menu takes the focus as before.
        auto asked = run_worker([] { ui::_show_alert("Ombrel", "API key saved!"); });
        auto* saved = wait_for_window<QMessageBox>([](QMessageBox* b) { return b->text() == "API key saved!"; });
        QVERIFY(saved != nullptr);
        QVERIFY(!saved->testAttribute(Qt::WA_ShowWithoutActivating));
        saved->close();
        QVERIFY(wait_ready(asked));
    }

    // The tray state has no icon until one is set, and a notification sent before that must be
    // dropped without a crash.
    void notification_before_tray_does_nothing() {
        app::TrayState tray(nullptr);
        tray.notify("message", "title");
        QVERIFY(tray.get_tray_icon() == nullptr);
    }

    // With a hook installed the request goes to the function and no window is needed, which is how
    // other tests script the user. The default text and echo mode must reach the hook unchanged.
    void dialog_hook_answers_instead_of_a_window() {
        std::vector<ui::DialogRequest> seen;
        const ui::Dialogs dialogs([&](const ui::DialogRequest& r) {
            seen.push_back(r);
            // The true flag accepts and the text becomes the prompt's result, so "typed" comes
            // back and not the default "d".
            return ui::DialogAnswer{true, std::string("typed")};
        });
        auto result = run_worker([&dialogs] { return dialogs._ask_string("T", "M", "d", ui::Echo::Masked); });
        QVERIFY(wait_ready(result));
        QCOMPARE(result.get().value_or(""), std::string("typed"));
        QCOMPARE(seen.size(), size_t(1));
        QCOMPARE(seen[0].kind, ui::DialogRequest::Kind::String);
        QCOMPARE(seen[0].default_text, std::string("d"));
        QCOMPARE(seen[0].echo, ui::Echo::Masked);
    }

    // Runs after every row. A check that fails leaves its slot at once with the window still open;
    // closing it here releases the blocked worker and keeps the next row's wait_for_window from
    // finding an old window. The short wait lets pending deletions run.
    void cleanup() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            w->close();
        }
        QTest::qWait(10);
    }
};

QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
