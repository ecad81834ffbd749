// The template manager: selection is activation, edits are kept across selection changes,
// "+ New" and "Delete" rules, Save and Cancel, and the persisting step with its alert.
#include <QListWidget>
#include <QTest>
#include <memory>

#include "ombrel/settings/templates.h"
#include "ombrel/ui/dialogs.h"
#include "ombrel/ui/template_manager.h"
#include "testing/stores.h"
#include "testing/temp_home.h"
#include "ui/ui_testing.h"

using namespace ombrel;
using ombrel::templates::Template;
using ombrel::testing::run_worker;
using ombrel::testing::save_artifact;
using ombrel::testing::wait_for_window;
using ombrel::testing::wait_ready;

namespace {

// Built-in templates take rows 0 and 1, user templates rows 2 and 3. The tests rely on these
// positions and on which rows are built in, so a change here shifts their expected rows.
std::vector<Template> sample() {
    return {Template{"default", "General Cleanup", "clean it", true}, Template{"b2", "Email", "mail it", true},
            Template{"u1", "Mine", "my prompt", false}, Template{"u2", "Other", "other prompt", false}};
}

// `called` tells "no answer yet" from "answered with nothing". After a cancel it is true while
// `result` is empty; before any answer both are unset.
struct Outcome {
    bool called = false;
    std::optional<ui::TemplateManagerResult> result;
};

ui::TemplateManager* open(const std::vector<Template>& list, const std::string& active, bool enabled,
                          std::shared_ptr<Outcome> out) {
    // The callback holds its own share of the outcome. A failed check returns from the test early,
    // and cleanup then closes the window, so the callback may run after the test's own pointer is
    // gone.
    return ui::open_template_manager(list, active, enabled, [out](std::optional<ui::TemplateManagerResult> r) {
        out->called = true;
        out->result = std::move(r);
    });
}

bool is_id(const std::string& id) {
    // The length is tested as well because all_of is true for an empty string. "1a2b3c4d" passes;
    // "1A2B3C4D" fails, as only lowercase hex digits count.
    return id.size() == 8 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

class TemplateManagerTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        home_ = std::make_unique<testing::TempHome>();
        // The file starts as an empty object, so the keys a test later finds in it must have been
        // written by the code under test.
        home_->write("config.json", "{}\n");
    }

    void cleanup() {
        // Closing counts as an answer of nothing, so a window left open by a failed test is
        // finished here, while the home directory still exists.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            w->close();
        }
        QTest::qWait(10);
        home_.reset();
    }

    void opening_marks_the_active_template() {
        auto out = std::make_shared<Outcome>();
        auto* w = open(sample(), "u1", true, out);
        QCOMPARE(w->windowTitle(), QString("Custom Prompts"));
        QCOMPARE(w->size(), QSize(700, 480));
        QCOMPARE(w->minimumSize(), QSize(600, 400));
        QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(w->row_labels(), (QStringList{"  General Cleanup", "  Email", "● Mine", "  Other"}));
        QCOMPARE(w->list()->currentRow(), 2);
        QCOMPARE(w->name_edit()->text(), QString("Mine"));
        QVERIFY(w->name_edit()->isEnabled());
        QCOMPARE(w->prompt_edit()->toPlainText(), QString("my prompt"));
        QVERIFY(w->enabled_box()->isChecked());
        QCOMPARE(w->list()->parentWidget()->width(), 180 + 12);
        save_artifact(w, "template_manager");
    }

    void missing_active_id_selects_row_zero_without_circle() {
        auto out = std::make_shared<Outcome>();
        // The id matches no template, so a row has to be selected without being marked as active.
        auto* w = open(sample(), "gone", false, out);
        QCOMPARE(w->selected_row(), 0);
        for (const QString& row : w->row_labels()) {
            QVERIFY2(!row.startsWith("●"), qPrintable(row));
        }
        QVERIFY2(!w->name_edit()->isEnabled(), "built-in names cannot be edited");
        QVERIFY(!w->enabled_box()->isChecked());
        QTest::mouseClick(w->save_button(), Qt::LeftButton);
        QVERIFY(out->called && out->result);
        // Save reports the selected row, so the unknown id is replaced by that of row 0 even
        // though the user touched nothing.
        QCOMPARE(out->result->active_id, std::string("default"));
        QCOMPARE(out->result->enabled, false);
    }

    void switching_rows_keeps_edits_and_moves_the_circle() {
        auto out = std::make_shared<Outcome>();
        auto* w = open(sample(), "u1", true, out);
        // These edits live in the widgets alone until the selection changes. The window must then
        // store them under the old row before it loads the new one, or they would end up in the
        // wrong template.
        w->name_edit()->setText("  Renamed  ");
        w->prompt_edit()->setPlainText("edited prompt\nsecond line");
        w->list()->setCurrentRow(0);  // as a click does
        QCOMPARE(w->selected_row(), 0);
        QCOMPARE(w->row_labels()[0], QString("● General Cleanup"));
        // The label is a two-character prefix followed by the name. An inactive row has two
        // spaces, and "  Renamed  " brings two of its own, which makes four in front.
        QCOMPARE(w->row_labels()[2], QString("    Renamed  "));  // names are kept untrimmed
        QVERIFY(!w->name_edit()->isEnabled());
        // A built-in's prompt may be edited; its name entry is ignored.
        w->prompt_edit()->setPlainText("built-in edit");
        // setText works on a disabled field too, so this shows that the name is ignored when the
        // row is stored and not merely blocked from typing.
        w->name_edit()->setText("ignored");
        w->list()->setCurrentRow(2);
        QCOMPARE(w->prompt_edit()->toPlainText(), QString("edited prompt\nsecond line"));
        QTest::mouseClick(w->save_button(), Qt::LeftButton);
        QVERIFY(out->result);
        const auto& list = out->result->templates;
        QCOMPARE(list[0], (Template{"default", "General Cleanup", "built-in edit", true}));
        QCOMPARE(list[2], (Template{"u1", "  Renamed  ", "edited prompt\nsecond line", false}));
        // Selecting a row also activates it, so returning to row 2 makes u1 active again after the
        // visit to row 0.
        QCOMPARE(out->result->active_id, std::string("u1"));
    }

    void new_template_gets_an_id_and_the_boilerplate() {
        auto out = std::make_shared<Outcome>();
        auto* w = open(sample(), "default", true, out);
        // Leaves an unsaved edit in the prompt field. "+ New" changes the selection, so it must
        // store this edit first, which is checked on row 0 further down.
        w->prompt_edit()->setPlainText("kept before new");
        QTest::mouseClick(w->new_button(), Qt::LeftButton);
        QCOMPARE(w->working_copy().size(), size_t(5));
        const Template& t = w->working_copy().back();
        QVERIFY2(is_id(t.id), t.id.c_str());
        QCOMPARE(t.name, std::string("New Template"));
        QCOMPARE(t.prompt, std::string(templates::NEW_TEMPLATE_BOILERPLATE));
        QVERIFY(!t.builtin);
        QCOMPARE(w->selected_row(), 4);
        QCOMPARE(w->active_id(), t.id);
        QCOMPARE(w->row_labels().back(), QString("● New Template"));
        QCOMPARE(w->working_copy()[0].prompt, std::string("kept before new"));
        QVERIFY(w->name_edit()->isEnabled());
    }

    void delete_rules_data() {
        QTest::addColumn<QString>("active");
        QTest::addColumn<int>("rows_after");
        QTest::addColumn<int>("selected_after");
        QTest::addColumn<QString>("active_after");
        // b2 sits at row 1 and is built in, so all four rows stay and it remains selected and
        // active.
        QTest::newRow("built-in: nothing happens") << "b2" << 4 << 1 << "b2";
        // Removing row 2 moves u2 up from row 3, so the same row number now belongs to u2.
        QTest::newRow("middle user row: the next one takes its place") << "u1" << 3 << 2 << "u2";
        // Removing row 3 leaves rows 0 to 2, so the selection has to step back to row 2, which is
        // u1.
        QTest::newRow("last row: the new last row") << "u2" << 3 << 2 << "u1";
    }

    void delete_rules() {
        QFETCH(QString, active);
        QFETCH(int, rows_after);
        QFETCH(int, selected_after);
        QFETCH(QString, active_after);
        auto out = std::make_shared<Outcome>();
        auto* w = open(sample(), active.toStdString(), true, out);
        QTest::mouseClick(w->delete_button(), Qt::LeftButton);
        QCOMPARE(static_cast<int>(w->working_copy().size()), rows_after);
        QCOMPARE(w->selected_row(), selected_after);
        QCOMPARE(QString::fromStdString(w->active_id()), active_after);
        QVERIFY(w->row_labels()[selected_after].startsWith("● "));
        // The fields must be reloaded from the newly selected template. If they kept the deleted
        // one's text, the next change of selection would write it into the wrong template.
        QCOMPARE(w->name_edit()->text(),
                 QString::fromStdString(w->working_copy()[static_cast<size_t>(selected_after)].name));
        // Deleting affects just the working copy; the caller hears nothing until the window is
        // answered.
        QVERIFY(!out->called);
    }

    void an_empty_list_still_works() {
        auto out = std::make_shared<Outcome>();
        auto* w = open({}, "default", true, out);
        // With no rows the selection is -1, which must not be used as an index. The Delete click
        // below tests exactly that.
        QCOMPARE(w->selected_row(), -1);
        QVERIFY(w->row_labels().isEmpty());
        QVERIFY(!w->name_edit()->isEnabled());
        QTest::mouseClick(w->delete_button(), Qt::LeftButton);  // nothing to delete
        QTest::mouseClick(w->new_button(), Qt::LeftButton);
        QCOMPARE(w->row_labels(), QStringList{"● New Template"});
        QTest::mouseClick(w->save_button(), Qt::LeftButton);
        QVERIFY(out->result);
        QCOMPARE(out->result->templates.size(), size_t(1));
        QCOMPARE(out->result->active_id, out->result->templates[0].id);
    }

    void cancel_and_close_box_give_nothing_data() {
        QTest::addColumn<bool>("close_box");
        QTest::newRow("cancel") << false;
        QTest::newRow("close box") << true;
    }

    void cancel_and_close_box_give_nothing() {
        QFETCH(bool, close_box);
        auto out = std::make_shared<Outcome>();
        auto* w = open(sample(), "u1", true, out);
        // The working copy is changed first, so the empty result shows that a made change is
        // dropped too, not just that nothing had happened.
        QTest::mouseClick(w->new_button(), Qt::LeftButton);
        if (close_box) {
            w->close();
        } else {
            QTest::mouseClick(w->cancel_button(), Qt::LeftButton);
        }
        QVERIFY(out->called);
        QVERIFY(!out->result);
    }

    void saving_persists_and_reports_data() {
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("alert");
        QTest::newRow("enabled") << true << "Custom prompt: Active: My Notes";
        QTest::newRow("disabled still stores the selection") << false << "Custom prompt: Disabled";
    }

    void saving_persists_and_reports() {
        QFETCH(bool, checked);
        QFETCH(QString, alert);
        std::vector<ui::DialogRequest> alerts;
        std::mutex mutex;
        // The flow calls this from the worker thread, hence the lock. It refers to local
        // variables, so the worker has to finish before this function returns.
        const ui::Dialogs dialogs([&](const ui::DialogRequest& r) {
            std::lock_guard lock(mutex);
            alerts.push_back(r);
            return ui::DialogAnswer{true, std::nullopt};
        });
        Config config(Json{{"active_template_id", "default"}, {"templates_enabled", true}});
        // The flow waits for the window's answer, so it runs on a worker while this thread stays
        // free to handle the window's events. Called directly, it would block the clicks it is
        // waiting for.
        auto done = run_worker([&] { ui::_custom_prompt_flow(config, *stores.templates, dialogs); });
        auto* w = wait_for_window<ui::TemplateManager>();
        QVERIFY(w != nullptr);
        QTest::mouseClick(w->new_button(), Qt::LeftButton);
        w->name_edit()->setText("My Notes");
        w->enabled_box()->setChecked(checked);
        // Read while the window is still open, since the id is made up anew for each new template
        // and cannot be known in advance.
        const std::string new_id = w->active_id();
        QTest::mouseClick(w->save_button(), Qt::LeftButton);
        // Storing and reporting happen on the worker after the Save click. Without this wait the
        // checks below could read the files too early.
        QVERIFY(wait_ready(done));

        auto stored = stores.templates->load_templates();
        QCOMPARE(stored.back().name, std::string("My Notes"));
        QCOMPARE(stored.back().id, new_id);
        Json file = Json::parse(home_->read("config.json"));
        QCOMPARE(file["active_template_id"].get<std::string>(), new_id);
        QCOMPARE(file["templates_enabled"].get<bool>(), checked);
        QCOMPARE(config.get_string("active_template_id"), new_id);
        // The fallback is the opposite of the expected value, so a missing key fails in both rows:
        // for the disabled row it would give true where false is expected.
        QCOMPARE(config.get_bool("templates_enabled", !checked), checked);
        QCOMPARE(alerts.size(), size_t(1));
        QCOMPARE(alerts[0].title, std::string("Ombrel"));
        QCOMPARE(QString::fromStdString(alerts[0].message), alert);
    }

    void cancel_touches_nothing() {
        // The returned list is not needed. Loading first puts templates.json in its settled state,
        // so the text taken next is a fair base for the comparison.
        stores.templates->load_templates();
        const std::string before_templates = home_->read("templates.json");
        const std::string before_config = home_->read("config.json");
        Config config(Json{{"active_template_id", "default"}});
        auto done = run_worker([&] { ui::_custom_prompt_flow(config, *stores.templates); });
        auto* w = wait_for_window<ui::TemplateManager>();
        QVERIFY(w != nullptr);
        QTest::mouseClick(w->new_button(), Qt::LeftButton);
        QTest::mouseClick(w->delete_button(), Qt::LeftButton);
        // After New and Delete this edit falls on the row that Delete selected, so Cancel has to
        // discard a pending edit as well as the changes to the list.
        w->prompt_edit()->setPlainText("changed");
        QTest::mouseClick(w->cancel_button(), Qt::LeftButton);
        QVERIFY(wait_ready(done));
        QCOMPARE(home_->read("templates.json"), before_templates);
        QCOMPARE(home_->read("config.json"), before_config);
        QCOMPARE(config.get_string("active_template_id"), std::string("default"));
    }

  private:
    std::unique_ptr<testing::TempHome> home_;
    // Made once with the test object and shared by its slots, unlike home_, which init replaces
    // for each of them.
    Stores stores = testing::real_stores();
};

QTEST_MAIN(TemplateManagerTest)
#include "template_manager_test.moc"
