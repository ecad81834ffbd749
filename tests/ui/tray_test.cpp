// The tray shell: menu structure, computed labels, notices, the icon image, quit and restart,
// and the refresh of the labels while the tray sits idle.
#include <sys/inotify.h>
#include <unistd.h>

#include <QLabel>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ombrel/app/tray_state.h"
#include "ombrel/base/atomic_file.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/settings/templates.h"
#include "testing/log_capture.h"
#include "ui/tray_fixture.h"
#include "ui/ui_testing.h"

using namespace ombrel;
using ombrel::testing::find_action;
using ombrel::testing::fire;
using ombrel::testing::labels;
using ombrel::testing::LogCapture;
using ombrel::testing::plain;
using ombrel::testing::save_artifact;

namespace {

// Counts the opens of one file through inotify on its folder, which also sees the files that an
// atomic save puts in its place. Closes are watched too: inotify merges an event into an identical
// one still queued, so back-to-back opens would count as one.
class OpenCounter {
  public:
    // Watches the parent folder, not the file, so the folder must exist by now. Opens that
    // happened before construction are not counted.
    explicit OpenCounter(const std::string& path)
        : name_(std::filesystem::path(path).filename().string()), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 ||
            inotify_add_watch(fd_, std::filesystem::path(path).parent_path().c_str(), IN_OPEN | IN_CLOSE) < 0) {
            throw std::runtime_error("inotify unavailable");
        }
    }
    ~OpenCounter() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close the same one twice.
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    // Drains the queued events and returns the total since construction, not since the last call.
    // A test that needs the opens of one phase must compare two totals or start a new counter.
    int opens() {
        // The events are read in place through a cast pointer, so the buffer needs the alignment
        // of the event struct.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // The descriptor does not block, so an empty queue makes read return -1 and ends the
            // loop. The kernel hands out whole events only, so nothing is left half read between
            // two reads.
            if (n <= 0) {
                return opens_;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The folder reports on all of its files, and events about the folder itself carry
                // no name, so the length is checked before the name is read. The close events are
                // skipped here: they are watched only to keep two opens apart in the queue.
                if ((event->mask & IN_OPEN) != 0 && event->len > 0 && name_ == event->name) {
                    ++opens_;
                }
                // Events vary in size: len counts the name with its padding of null bytes, so the
                // next event starts after the header plus len.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

  private:
    std::string name_;
    int fd_;
    int opens_ = 0;
};

}  // namespace

// Tests the tray against a fixture that is set up again for each function and data row. Structure
// and label tests build a menu with _build_menu and read it without starting the tray. The tests
// of notices, polling, label refresh and restart call start first and work on the live menu. State
// is changed from outside, through the config, the template file, the tray state or the recording
// flag, and the menu is then checked for following it.
class TrayTest : public QObject, public ombrel::testing::TrayFixture {
    Q_OBJECT

  private slots:
    void init() { set_up(); }
    void cleanup() { tear_down(); }

    void menu_structure_data() {
        QTest::addColumn<bool>("history_enabled");
        QTest::addColumn<QString>("banner");
        QTest::addColumn<QStringList>("expected");
        // The entries shared by all rows, with "---" for a separator. The rows differ only in what
        // follows: the history entry, the notice block and the closing entries.
        const QStringList head{"About Ombrel v1.7.1",
                               "Privacy Audit\u2026",
                               "Ready",
                               "---",
                               "Settings\u2026",
                               "Groq API Key\u2026",
                               "Custom Words\u2026",
                               "Custom Prompt\u2026",
                               "Local mode settings\u2026",
                               "  \u2713 General Cleanup",
                               "Speak in: English",
                               "Translate to: Off"};
        QTest::newRow("no notice") << true << ""
                                   << (head +
                                       QStringList{"Recent Dictations", "---", "Start at login", "Restart", "Quit"});
        // Switching history off removes the one entry but keeps the separator after it.
        QTest::newRow("history off") << false << "" << (head + QStringList{"---", "Start at login", "Restart", "Quit"});
        // The notice gets a separator of its own. Its first line carries the emoji, the second is
        // indented by three spaces, and the call to action comes last behind an arrow.
        QTest::newRow("notice with lines and cta")
            << true
            << R"({"id":"n1","text":"t","url":"https://ombrel.example/n","lines":["Big news",{"text":"More"}],"cta":"Read"})"
            << (head + QStringList{"Recent Dictations", "---", QString::fromStdString(fire() + " Big news"), "   More",
                                   "   \u2192 Read", "---", "Start at login", "Restart", "Quit"});
        // A call to action and a link alone do not make a notice. Without a line of text the whole
        // block is dropped, with its separator, so no two separators meet.
        QTest::newRow("notice without text or lines shows no block")
            << true << R"({"text":"","lines":[],"cta":"Read","url":"https://x.example"})"
            << (head + QStringList{"Recent Dictations", "---", "Start at login", "Restart", "Quit"});
    }

    void menu_structure() {
        QFETCH(bool, history_enabled);
        QFETCH(QString, banner);
        QFETCH(QStringList, expected);
        config_->set("history_enabled", history_enabled);
        auto& tray = make_tray();
        if (!banner.isEmpty()) {
            // Must come before the build, since the menu takes its notice lines from the notice
            // held at that moment.
            tray.hold_banner(Json::parse(banner.toStdString()));
        }
        // The caller owns the built menu. Being a local, it is destroyed before cleanup takes down
        // the tray that it came from.
        std::unique_ptr<QMenu> menu(tray._build_menu());
        const QStringList got = labels(menu.get());
        QCOMPARE(got, expected);
        for (int i = 1; i < got.size(); ++i) {
            QVERIFY2(!(got[i] == "---" && got[i - 1] == "---"), "two separators in a row");
        }
        QVERIFY(got.first() != "---" && got.last() != "---");
        QVERIFY(!find_action(menu.get(), "Ready")->isEnabled());
        QCOMPARE(menu->defaultAction(), nullptr);
        // One row is enough for the picture. The menu is never shown here, so it is given its
        // natural size by hand before it is saved.
        if (QTest::currentDataTag() == QString("no notice")) {
            menu->resize(menu->sizeHint());
            save_artifact(menu.get(), "tray_menu");
        }
    }

    // When no route hears the hotkey, the menu keeps the setup lines within reach.
    void hotkey_advice_item() {
        // The advice has to be set before the build, because the entry exists only when there is
        // advice to show.
        tray_state_->set_hotkey_advice(
            "Ombrel cannot hear your hotkey.\nbindsym --release Alt_R exec ombrel --release");
        auto& tray = make_tray();
        std::unique_ptr<QMenu> menu(tray._build_menu());
        const QStringList got = labels(menu.get());
        // Only the last six entries are compared, so the test does not depend on what stands above
        // the setup entry.
        QCOMPARE(got.mid(got.size() - 6),
                 (QStringList{"---", "Set Up the Hotkey\u2026", "---", "Start at login", "Restart", "Quit"}));
        find_action(menu.get(), "Set Up the Hotkey\u2026")->trigger();
        // The lambda is called in place, so each retry of the macro searches the open windows
        // anew. The window with the advice may appear only after the event loop has run, for which
        // it has two seconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            [] {
                for (QWidget* w : QApplication::topLevelWidgets()) {
                    for (QLabel* l : w->findChildren<QLabel*>()) {
                        // Hidden windows may hold the same text, so the label counts only if its
                        // window is visible.
                        if (w->isVisible() && l->text().contains("bindsym --release Alt_R exec ombrel --release")) {
                            return true;
                        }
                    }
                }
                return false;
            }(),
            2000);
    }

    // Each expected entry is label|url. Nothing after the bar means that the line has no link to
    // open.
    void notice_lines_data() {
        QTest::addColumn<QString>("banner");
        QTest::addColumn<QStringList>("expected");  // label|url
        const QString f = QString::fromStdString(fire());
        QTest::newRow("string and map lines take the notice url")
            << R"({"url":"https://n.example","lines":["first",{"text":"second"}]})"
            << QStringList{f + " first|https://n.example", "   second|https://n.example"};
        QTest::newRow("without a url both lines are disabled")
            << R"({"lines":["first",{"text":"second"}]})" << QStringList{f + " first|", "   second|"};
        // The first line is the emoji, a space and the text. An emoji given as empty leaves that
        // space, while a missing one falls back to the default.
        QTest::newRow("empty emoji leaves a leading space")
            << R"({"emoji":"","text":"hello"})" << QStringList{" hello|"};
        // A link on the line itself wins over the link of the notice, and the given emoji replaces
        // the default.
        QTest::newRow("own emoji and own link")
            << R"({"emoji":"🎉","url":"https://a.example","lines":[{"text":"x","url":"https://b.example"}]})"
            << QStringList{QString::fromUtf8("🎉 x|https://b.example")};
        QTest::newRow("cta map without url opens the notice url")
            << R"({"text":"t","url":"https://n.example","cta":{"text":"Go"}})"
            << QStringList{f + " t|https://n.example", "   \u2192 Go|https://n.example"};
        QTest::newRow("cta string") << R"({"text":"t","cta":"Go"})" << QStringList{f + " t|", "   \u2192 Go|"};
        QTest::newRow("empty cta is left out") << R"({"text":"t","cta":""})" << QStringList{f + " t|"};
        QTest::newRow("lines given as a text fall back to text")
            << R"({"text":"t","lines":"not a list"})" << QStringList{f + " t|"};
        // Wrong types do not reject the notice. The text 7 reads as empty but keeps its line, so
        // only the emoji and a space show. The 42 is neither a string nor a map and drops out,
        // which makes "ok" the second line. The call to action is a map, so it keeps its arrow
        // although it has no text, and the object given as url leaves every link empty.
        QTest::newRow("mistyped members read as empty")
            << R"({"text":"t","url":{"a":1},"emoji":5,"lines":[{"text":7},42,"ok"],"cta":{"url":3}})"
            << QStringList{f + " |", "   ok|", "   \u2192 |"};
        // The JSON is valid but holds a plain string, which gives no lines and no error.
        QTest::newRow("a notice that is not a record") << R"("just text")" << QStringList{};
        QTest::newRow("text and lines empty") << R"({"text":"","lines":[],"cta":"Go"})" << QStringList{};
    }

    void notice_lines() {
        QFETCH(QString, banner);
        QFETCH(QStringList, expected);
        QStringList got;
        for (const auto& line : ui::notice_menu_lines(Json::parse(banner.toStdString()))) {
            got << QString::fromStdString(line.label + "|" + line.url);
        }
        QCOMPARE(got, expected);
    }

    void notice_line_opens_its_link_and_set_banner_rebuilds() {
        auto& tray = make_tray();
        tray.start();
        tray.set_banner(Json{{"id", "n"}, {"text", "Visit"}, {"url", "https://ombrel.example/x"}});
        // The new notice may reach the menu only through the event loop, hence the retries. The
        // item is looked up again for the trigger, so no pointer is kept across a rebuild.
        QTRY_VERIFY(find_action(tray.menu(), QString::fromStdString(fire() + " Visit")) != nullptr);
        find_action(tray.menu(), QString::fromStdString(fire() + " Visit"))->trigger();
        QCOMPARE(desktop_->opened(), std::vector<std::string>{"https://ombrel.example/x"});
        // A value that is not a record must not clear the notice either: the one set before is
        // still held.
        tray.set_banner(Json("a text, not a record"));  // ignored: the held notice stays
        QVERIFY(tray.held_banner()->at("text") == Json("Visit"));
    }

    void idle_tray_reads_no_store_and_does_not_poll() {
        auto& tray = make_tray();
        tray.start();
        QTest::qWait(50);  // the start-up notice fetch fails at once
        // Created after the start and the short wait, so the reads made while starting up do not
        // count.
        OpenCounter templates_file(templates::templates_path());
        QTest::qWait(1600);
        QCOMPARE(templates_file.opens(), 0);
        // Checks the cause as well as the effect: no open was seen, and the tray itself reports
        // that it is not polling.
        QVERIFY(!tray.polling());

        // Opening the menu renders its labels at once and polls while it stays open.
        tray.menu()->popup(QPoint(10, 10));
        // No events are processed between popup and this check, so polling must begin within the
        // popup call itself.
        QVERIFY(tray.polling());
        // The total was 0 before the popup, so an open counted here comes from showing the menu.
        // More than one is allowed because a render may read the file repeatedly.
        QVERIFY(templates_file.opens() >= 1);
        tray.menu()->hide();
        QVERIFY(!tray.polling());
    }

    void labels_follow_state_and_store_changes() {
        auto list = stores.templates->load_templates();
        // The list stays in the test, since the renames below change its last element and write
        // the whole list again.
        list.push_back({"abcd1234", "Notes", "p", false});
        stores.templates->save_templates(list);
        config_->set("active_template_id", "abcd1234");
        auto& tray = make_tray();
        tray.start();
        QAction* status = find_action(tray.menu(), "Ready");
        QAction* toggle = find_action(tray.menu(), "  \u2713 Notes");
        QVERIFY(status != nullptr && toggle != nullptr);
        // Another window or program renames the template and a dictation starts while the menu is
        // closed: the menu shows both as soon as it opens.
        auto rename = [&](const std::string& name) {
            // Writes the file directly, past the template store, so the tray can learn of the new
            // name only by reading the file again.
            list.back().name = name;
            write_file_atomic(templates::templates_path(), templates::to_json(list).dump(2));
        };
        rename("Meeting notes");
        tray_state_->set_transcribing(true);
        tray.menu()->popup(QPoint(10, 10));
        // Compared without a retry: the labels must be right when popup returns, not after the
        // first poll. Both pointers were taken before the change, so the items are updated in
        // place.
        QCOMPARE(plain(toggle->text()), QString("  \u2713 Meeting notes"));
        QCOMPARE(plain(status->text()), QString("Transcribing..."));
        QCOMPARE(tray.current_state(), std::string("transcribing"));

        // While it stays open, changes of other threads and files show within a poll period.
        recording_ = true;
        // Transcribing is still set at this point, so both states hold and the order of precedence
        // decides. The text is computed on the call, while the label in the open menu catches up
        // with the next poll, hence the retry below.
        QCOMPARE(tray._status_text(), std::string("Recording..."));  // recording wins
        QTRY_COMPARE_WITH_TIMEOUT(plain(status->text()), QString("Recording..."), 2000);
        QCOMPARE(tray.current_state(), std::string("recording"));
        recording_ = false;
        // Both flags must be cleared to get back to "Ready". With only recording off, the status
        // would fall back to "Transcribing...".
        tray_state_->set_transcribing(false);
        rename("Standup");
        QTRY_COMPARE_WITH_TIMEOUT(plain(status->text()), QString("Ready"), 2000);
        QCOMPARE(tray.current_state(), std::string("idle"));
        QTRY_COMPARE_WITH_TIMEOUT(plain(toggle->text()), QString("  \u2713 Standup"), 2000);
        tray.menu()->hide();
    }

    void toggle_label_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("active_id");
        QTest::addColumn<QString>("expected");
        QTest::newRow("active template name") << true << "default"
                                              << "  \u2713 General Cleanup";
        // An id that matches no stored template gives a general label instead of a name, and the
        // tick stays because the setting is still on.
        QTest::newRow("deleted template") << true << "gone1234"
                                          << "  \u2713 Custom Prompt On";
        // The off state wins over the template: the id is valid, yet its name is not shown.
        QTest::newRow("switched off") << false << "default"
                                      << "  \u2717 Custom Prompt Off";
    }

    void toggle_label() {
        QFETCH(bool, enabled);
        QFETCH(QString, active_id);
        QFETCH(QString, expected);
        config_->set("templates_enabled", enabled);
        config_->set("active_template_id", active_id.toStdString());
        QCOMPARE(QString::fromStdString(make_tray()._toggle_label()), expected);
    }

    // Qt takes a single ampersand in a menu label as the mark of a shortcut letter and does not
    // draw it, so an unescaped "Q&A notes" would appear as "QA notes".
    void template_name_with_ampersand_is_shown_as_is() {
        auto list = stores.templates->load_templates();
        list.push_back({"abcd1234", "Q&A notes", "p", false});
        stores.templates->save_templates(list);
        config_->set("active_template_id", "abcd1234");
        auto& tray = make_tray();
        std::unique_ptr<QMenu> menu(tray._build_menu());
        QVERIFY(find_action(menu.get(), "  \u2713 Q&A notes") != nullptr);
    }

    void icon_file_that_does_not_decode_gives_grey_square() {
        const std::string dir = home_->path("icons");
        std::filesystem::create_directories(dir);
        // The stream is a temporary and closes at the end of the statement, so the content is on
        // disk before the icon is loaded.
        std::ofstream(dir + "/appicon.png") << "not a png";
        LogCapture logs;
        const QIcon icon = ui::load_tray_image(dir);
        QVERIFY(logs.has(log::Level::Warning, "Failed to load tray icon: " + dir + "/appicon.png"));
        const QImage image = icon.pixmap(64, 64).toImage();
        // QIcon does not scale a pixmap up, so a smaller fallback square would fail here.
        QCOMPARE(image.size(), QSize(64, 64));
        QVERIFY(image.pixelColor(10, 10) == QColor(128, 128, 128));
    }

    void shipped_icon_loads() {
        LogCapture logs;
        const QIcon icon = ui::load_tray_image(std::string(OMBREL_SOURCE_DIR) + "/resources/icons");
        // A missing warning alone would not prove that there is a picture, so the pixmap is
        // checked as well.
        QVERIFY(!logs.has("Failed to load tray icon"));
        QVERIFY(!icon.pixmap(16, 16).isNull());
    }

    void start_at_login_writes_and_removes_the_entry() {
        const std::string entry = home_->path(".config/autostart/ombrel.desktop");
        auto& tray = make_tray();
        std::unique_ptr<QMenu> menu(tray._build_menu());
        QAction* item = find_action(menu.get(), "Start at login");
        QVERIFY(item->isCheckable());
        QVERIFY(!item->isChecked());
        item->trigger();
        QVERIFY(item->isChecked());
        // The line breaks on both sides make this a match of the whole line, so extra arguments or
        // a longer path would fail. A missing file reads as an empty text and fails too.
        QVERIFY(read_file(entry).value_or("").find("\nExec=" + paths::executable_path() + "\n") != std::string::npos);
        item->trigger();
        QVERIFY(!item->isChecked());
        QVERIFY(!std::filesystem::exists(entry));

        // Removed behind the tray's back: the open menu shows it.
        write_file_atomic(entry, "[Desktop Entry]\nType=Application\nExec=ombrel\n");
        // Rendering takes the check mark from the entry on disk, not from the last click, so the
        // item turns on without being triggered.
        tray.render_menu();
        QVERIFY(item->isChecked());

        // An entry that cannot be written: the item stays off and the user is told.
        std::filesystem::remove(entry);
        // A directory with something in it can neither be replaced by renaming a file over it nor
        // be removed by a plain delete, so changing the entry fails in both directions.
        std::filesystem::create_directories(entry + "/in-the-way");
        LogCapture logs;
        item->trigger();
        QVERIFY(logs.has("Start at login could not be changed: "));
        // With the obstacle gone there is no entry on disk, and the next render must show the item
        // as off.
        std::filesystem::remove_all(entry);
        tray.render_menu();
        QVERIFY(!item->isChecked());
    }

    void quit_and_restart() {
        bool relaunched = false;
        bool reset = false;
        auto s = services();
        // The hooks only set flags, so the test process is neither reset nor started a second
        // time. They refer to locals of this function and must not be called after it returns.
        s.schedule_relaunch = [&] { relaunched = true; };
        s.force_reset = [&] { reset = true; };
        auto& tray = make_tray(s);
        // Created before the start, because the warning about the missing tray host is logged
        // while the tray starts.
        LogCapture logs;
        tray.start();
        // The offscreen platform has no tray host: a warning says how to get one, and the
        // program keeps running.
        QVERIFY(logs.has("No system tray found: "));
        QVERIFY(logs.has("Start a tray host"));
        // All effects are checked straight after the trigger, without retries, so restart must do
        // its work within the call.
        find_action(tray.menu(), "Restart")->trigger();
        QVERIFY(reset);
        QVERIFY(relaunched);
        QVERIFY(logs.has(log::Level::Info, "Restart requested from tray menu"));
        // Quit was never clicked: restart goes through the same quit path, which logs this line
        // and hides the icon.
        QVERIFY(logs.has(log::Level::Info, "Quit requested from tray menu"));
        QVERIFY(!tray.icon()->isVisible());
    }
};

QTEST_MAIN(TrayTest)
#include "tray_test.moc"
