// The first-launch wizard: screens, look, key saving rules, the provider picker and the model
// download panel fed from a download thread.
#include <QAbstractItemView>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>

#include "ombrel/fake/fake.h"
#include "ombrel/settings/api_key.h"
#include "ombrel/ui/onboarding.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"
#include "ui/ui_testing.h"

using namespace ombrel;
using ombrel::testing::LogCapture;
using ombrel::testing::save_artifact;

namespace {

// These tests drive the first-launch wizard against a temporary home, a fake desktop and a
// download function supplied by the test, so nothing is fetched or opened for real. The table of
// expected looks is indexed by screen number, the same number that render() takes and current()
// returns. make() builds a wizard whose download reports completion at once and is counted. Tests
// that must time a download build their own wizard and hold its thread with an atomic gate.
// Wizards delete themselves on close, so tests look for an open one instead of using the old
// pointer.
struct ScreenLook {
    const char* title;
    const char* next;
    // Expected visibility of the Skip button. The three flags after it say the same for the API
    // key, download and provider panels.
    bool skip;
    bool api;
    bool download;
    bool provider;
};

// The rows stand in the order of the screens: 2 is the download, 3 the provider choice, 4 the API
// key and 5 the last one. No row shows more than one panel, and Skip appears just on the rows that
// have one.
const ScreenLook SCREENS[] = {
    {"Welcome to Ombrel", "Next", false, false, false, false},
    {"Lock Mode — Hands-Free Dictation", "Next", false, false, false, false},
    {"Set up local speech-to-text", "Continue", true, false, true, false},
    {"Choose your cloud LLM provider", "Continue", true, false, false, true},
    {"Set Up Your API Key", "Next", true, true, false, false},
    {"You’re all set!", "Start Using Ombrel", false, false, false, false},
};

}  // namespace

class OnboardingTest : public QObject {
    Q_OBJECT

  private slots:
    // The file is written before the Config is loaded from it, so both start from an empty object
    // as on a first launch. The counter is new for each test, so a late download thread of an
    // earlier test would add to its own old counter.
    void init() {
        home_ = std::make_unique<testing::TempHome>();
        home_->write("config.json", "{}\n");
        config_ = std::make_unique<Config>(config::load_config(home_->path("config.json")));
        downloads_ = std::make_shared<std::atomic<int>>(0);
        desktop_ = std::make_shared<fake::FakeDesktop>();
    }

    // Windows are closed and given time to be deleted before the Config they were built on goes
    // away.
    void cleanup() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            w->close();
        }
        QTest::qWait(10);
        config_.reset();
        home_.reset();
    }

    // Walks through all six screens, checks each against its row, and finishes with the last
    // button.
    void screens_follow_the_table() {
        auto* w = make();
        QCOMPARE(w->windowTitle(), QString("Ombrel"));
        QCOMPARE(w->size(), QSize(500, 400));
        // Equal minimum and maximum sizes mean that the user can't resize the window, which the
        // fixed coordinates below depend on.
        QCOMPARE(w->minimumSize(), w->maximumSize());
        for (int i = 0; i < 6; ++i) {
            const ScreenLook& s = SCREENS[i];
            QCOMPARE(w->current(), i);
            QCOMPARE(w->title_label()->text(), QString(s.title));
            QCOMPARE(w->next_button()->text(), QString(s.next));
            QCOMPARE(w->page_label()->text(), QString("%1 / 6").arg(i + 1));
            QCOMPARE(w->skip_button()->isVisible(), s.skip);
            QCOMPARE(w->api_panel()->isVisible(), s.api);
            QCOMPARE(w->download_panel()->isVisible(), s.download);
            QCOMPARE(w->provider_panel()->isVisible(), s.provider);
            // Geometry of the look table.
            QCOMPARE(w->title_label()->geometry(), QRect(32, 30, 436, 40));
            QCOMPARE(w->body_label()->geometry().topLeft(), QPoint(32, 85));
            QCOMPARE(w->body_label()->width(), 436);
            QVERIFY(w->body_label()->height() >= 160);
            // Nothing is cut: the title fits its line and the body stays clear of the panel.
            QVERIFY(w->title_label()->fontMetrics().horizontalAdvance(w->title_label()->text()) <= 436);
            // The top edge of whatever lies under the body text. The panel values are the tops
            // checked after the loop, and 332 applies when there is no panel.
            const int panel_top = s.provider ? 200 : s.download ? 240 : s.api ? 250 : 332;
            // The body starts at y 85, so on the provider screen its wrapped text may be at most
            // 200 - 85 = 115 high, and on the download screen 155.
            QVERIFY(85 + w->body_label()->heightForWidth(436) <= panel_top);
            // QRect's right edge is the last pixel inside it, hence the -1: the button ends at x
            // 467, flush with the content column.
            QCOMPARE(w->next_button()->geometry().topRight(), QPoint(32 + 436 - 1, 340));
            if (s.skip) {
                // Skip ends at three quarters of the column: 436 * 3 / 4 = 327, plus the margin of
                // 32 gives 359.
                QCOMPARE(w->skip_button()->geometry().right() + 1, 32 + 436 * 3 / 4);
                QCOMPARE(w->skip_button()->y(), 340);
            }
            // Centred, unless a wide substitute font would make it run into Skip.
            QVERIFY(std::abs(w->page_label()->geometry().center().x() - (32 + 436 / 2)) <= 1 ||
                    (s.skip && w->page_label()->geometry().right() < w->skip_button()->x()));
            QVERIFY(!s.skip || w->page_label()->geometry().right() < w->skip_button()->x());
            QCOMPARE(w->page_label()->y(), 352);
            save_artifact(w, "onboarding_" + std::to_string(i + 1));
            if (i < 5) {
                // Skip is taken wherever there is one, because Continue on the download screen
                // would start a download and spoil the count checked below.
                if (s.skip) {
                    QTest::mouseClick(w->skip_button(), Qt::LeftButton);
                } else {
                    QTest::mouseClick(w->next_button(), Qt::LeftButton);
                }
            }
        }
        // The panels are hidden by now but keep their geometry, so all three can be checked from
        // the last screen.
        QCOMPARE(w->api_panel()->geometry(), QRect(32, 250, 436, 80));
        QCOMPARE(w->download_panel()->geometry(), QRect(32, 240, 436, 100));
        QCOMPARE(w->provider_panel()->geometry(), QRect(32, 200, 436, 140));
        QCOMPARE(downloads_->load(), 0);  // Skip starts no download
        QTest::mouseClick(w->next_button(), Qt::LeftButton);
        // The wizard may already be deleted here, so the test asks whether an open one exists and
        // leaves w alone.
        QTRY_VERIFY(!open_wizard());
        // Completion has to reach both the shared Config and the file. The default of false makes
        // a missing entry fail too.
        QVERIFY(config_->get_bool("onboarding_completed", false));
        QVERIFY(config::load_config(home_->path("config.json"))["onboarding_completed"].get<bool>());
    }

    void look_uses_the_palette() {
        auto* w = make();
        const QString style = w->styleSheet();
        for (const char* colour :
             {"#1e1e1e", "#f5f5f5", "#888888", "#6366f1", "#818cf8", "#2a2a2a", "#3a3a3a", "#ffffff"}) {
            // This shows only that each colour occurs somewhere in the style sheet, not which
            // control uses it. The colour is also the failure message.
            QVERIFY2(style.contains(colour), colour);
        }
        QCOMPARE(w->title_label()->font().pointSize(), 18);
        QCOMPARE(w->body_label()->font().pointSize(), 11);
        QCOMPARE(w->page_label()->font().pointSize(), 9);
        QCOMPARE(w->next_button()->font().pointSize(), 10);
        QVERIFY(w->key_link()->font().underline());
        QCOMPARE(w->key_link()->text(), QString("Get Free Key →"));
        QCOMPARE(w->next_button()->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(w->key_edit()->echoMode(), QLineEdit::Password);
    }

    void the_key_link_opens_the_console_page() {
        auto* w = make();
        QTest::mouseClick(w->key_link(), Qt::LeftButton);
        // The fake desktop records the address instead of starting a browser. Comparing the whole
        // list also catches a second opening from one click.
        QCOMPARE(desktop_->opened(), std::vector<std::string>{api_key::GROQ_KEYS_URL});
    }

    // Leaving with Escape counts as having seen the wizard, so it is marked completed even though
    // no key was given.
    void escape_on_the_first_screen_completes_without_a_key() {
        auto* w = make();
        QTest::keyClick(w, Qt::Key_Escape);
        QTRY_VERIFY(!open_wizard());
        Json file = config::load_config(home_->path("config.json"));
        QVERIFY(file["onboarding_completed"].get<bool>());
        QCOMPARE(file["groq_api_key"].get<std::string>(), std::string(""));
    }

    // The route says how the API key screen and then the wizard are left. Skip alone doesn't
    // decide the typed key's fate: finishing with the button afterwards drops it, while closing
    // the window saves it. An empty entry never erases a stored key.
    void key_rules_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("stored");
        QTest::newRow("enter saves, trimmed") << "  gsk_typed  "
                                              << "enter"
                                              << "gsk_typed";
        QTest::newRow("skip then finish saves nothing") << "gsk_typed"
                                                        << "skip-finish"
                                                        << "gsk_old";
        QTest::newRow("skip then close box saves") << "gsk_typed"
                                                   << "skip-close"
                                                   << "gsk_typed";
        QTest::newRow("empty entry keeps the stored key") << ""
                                                          << "enter"
                                                          << "gsk_old";
    }

    void key_rules() {
        QFETCH(QString, typed);
        QFETCH(QString, route);
        QFETCH(QString, stored);
        // The old key is put in the file and in the shared Config because both are compared at the
        // end, and before make() because the entry is filled when the wizard opens.
        config::save_config_key("groq_api_key", "gsk_old");
        config_->set("groq_api_key", "gsk_old");
        auto* w = make();
        QCOMPARE(w->key_edit()->text(), QString("gsk_old"));  // opens filled with the stored key
        w->render(4);
        w->key_edit()->setText(typed);
        if (route == "enter") {
            QTest::keyClick(w->key_edit(), Qt::Key_Return);
            // Enter moves on from screen 4 to 5 but doesn't close the wizard, so the last button
            // still has to be pressed.
            QCOMPARE(w->current(), 5);
            QTest::mouseClick(w->next_button(), Qt::LeftButton);
        } else {
            QTest::mouseClick(w->skip_button(), Qt::LeftButton);
            QCOMPARE(w->current(), 5);
            if (route == "skip-finish") {
                QTest::mouseClick(w->next_button(), Qt::LeftButton);
            } else {
                w->close();
            }
        }
        QTRY_VERIFY(!open_wizard());
        QCOMPARE(QString::fromStdString(config::load_config(home_->path("config.json"))["groq_api_key"]), stored);
        QCOMPARE(QString::fromStdString(config_->get_string("groq_api_key")), stored);
    }

    // Saves two providers one after the other. Each key goes to its own block, the later one
    // becomes the active provider, and saving switches the mode to local.
    void provider_picker_saves_keys_per_provider() {
        auto* w = make();
        w->render(3);
        QCOMPARE(w->provider_box()->currentText(), QString("Groq (free)"));
        QCOMPARE(w->provider_hint()->text().toStdString(), api_key::describe_provider_key_format("groq"));
        // The indexes used here follow the order of the choices: 0 is OpenAI and 2 is Groq.
        w->provider_box()->setCurrentIndex(0);
        QCOMPARE(w->provider_hint()->text().toStdString(), api_key::describe_provider_key_format("openai"));
        w->provider_key_edit()->setText(" sk-open ");
        QTest::mouseClick(w->save_provider_button(), Qt::LeftButton);
        w->provider_box()->setCurrentIndex(2);
        QCOMPARE(w->provider_key_edit()->text(), QString(" sk-open "));  // the entry keeps what was typed
        w->provider_key_edit()->setText("gsk-groq");
        QTest::mouseClick(w->save_provider_button(), Qt::LeftButton);
        Json file = config::load_config(home_->path("config.json"));
        QCOMPARE(file["providers"]["openai"]["key"].get<std::string>(), std::string("sk-open"));
        // The model was never typed. It must be in the block all the same, or the saved provider
        // would have a key but no model to use.
        QCOMPARE(file["providers"]["openai"]["model"].get<std::string>(), std::string("gpt-4o-mini"));
        QCOMPARE(file["providers"]["groq"]["key"].get<std::string>(), std::string("gsk-groq"));
        QCOMPARE(file["active_provider"].get<std::string>(), std::string("groq"));
        QCOMPARE(file["mode"].get<std::string>(), std::string("local"));
        QCOMPARE(config_->get_string("mode"), std::string("local"));
        // Enter in the key entry moves on and saves nothing more.
        w->provider_key_edit()->setText("");
        // The entry was emptied first, so it differs from the stored "gsk-groq" and a save on
        // Enter could be seen in the check that follows.
        QTest::keyClick(w->provider_key_edit(), Qt::Key_Return);
        QCOMPARE(w->current(), 4);
        QCOMPARE(config::load_config(home_->path("config.json"))["providers"]["groq"]["key"].get<std::string>(),
                 std::string("gsk-groq"));
    }

    // Two clicks on Skip lead from screen 2 over 3 to 4. The raw file text must stay the same, so
    // not even the mode may be written on the way.
    void skipping_the_local_screens_changes_nothing() {
        const std::string before = home_->read("config.json");
        auto* w = make();
        w->render(2);
        QTest::mouseClick(w->skip_button(), Qt::LeftButton);
        QTest::mouseClick(w->skip_button(), Qt::LeftButton);
        QCOMPARE(w->current(), 4);
        QCOMPARE(home_->read("config.json"), before);
        QCOMPARE(downloads_->load(), 0);
    }

    void download_progress_reaches_the_bar() {
        // Steps the download by hand: at 0 it waits after the first report, 1 lets it report a
        // quarter, and 2 makes it fail. Each state stays on screen until the test has checked it.
        auto gate = std::make_shared<std::atomic<int>>(0);
        auto* w = new ui::OnboardingWizard(*config_, tray_, desktop_,
                                           [gate](const std::string&, const std::string& size, auto cb) {
                                               // With an empty config the wizard must ask for this
                                               // size. Any other would end in a different failure
                                               // text, and the waits below would time out.
                                               if (size != "medium.en") {
                                                   throw std::runtime_error("wrong size");
                                               }
                                               cb("whisper", std::nullopt, "starting");
                                               while (gate->load() < 1) {
                                                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                               }
                                               cb("whisper", 0.25, "120 / 480 MB");
                                               while (gate->load() < 2) {
                                                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                               }
                                               // The exception is thrown inside the download
                                               // function, and the wizard has to turn it into a
                                               // status text.
                                               throw std::runtime_error("network down");
                                           });
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->show();
        w->render(2);
        // The bar counts in thousandths, so a reported fraction of 0.25 becomes the value 250.
        QCOMPARE(w->progress_bar()->maximum(), 1000);
        QCOMPARE(w->progress_bar()->value(), 0);
        QCOMPARE(w->download_status()->text(), QString(""));
        QTest::mouseClick(w->download_button(), Qt::LeftButton);
        QVERIFY(!w->download_button()->isEnabled());
        // Reports come from the download's thread and reach the label through the event loop, so
        // the text is waited for and not compared at once.
        QTRY_COMPARE(w->download_status()->text(), QString("whisper: starting"));
        QCOMPARE(w->progress_bar()->maximum(), 0);  // no fraction: a moving bar
        gate->store(1);
        QTRY_COMPARE(w->download_status()->text(), QString("whisper: 120 / 480 MB"));
        // A known fraction must bring back the range of 1000 after the moving bar, or the value of
        // 250 would mean nothing.
        QCOMPARE(w->progress_bar()->maximum(), 1000);
        QCOMPARE(w->progress_bar()->value(), 250);
        save_artifact(w, "onboarding_download");
        gate->store(2);
        QTRY_COMPARE(w->download_status()->text(), QString("Download failed: network down — try again from Settings."));
        QVERIFY(w->download_button()->isEnabled());  // a new attempt is possible
    }

    // The wizard moves to the next screen at once and doesn't wait for the download. The count is
    // waited for because the download function runs on a thread of its own.
    void continue_starts_the_download_once() {
        auto* w = make();
        w->render(2);
        QTest::mouseClick(w->next_button(), Qt::LeftButton);
        QCOMPARE(w->current(), 3);
        QTRY_COMPARE(downloads_->load(), 1);
    }

    // The download is held until the wizard has closed and only then reports, so the callback has
    // to cope with having no wizard.
    void a_download_outliving_the_wizard_reports_to_nothing() {
        auto gate = std::make_shared<std::atomic<bool>>(false);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto* w = new ui::OnboardingWizard(*config_, tray_, desktop_,
                                           [gate, ended](const std::string&, const std::string&, auto cb) {
                                               while (!gate->load()) {
                                                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                               }
                                               // The flag is set after the report, so seeing it
                                               // proves that the callback returned instead of
                                               // throwing.
                                               cb("gliner", 0.5, "late");
                                               ended->store(true);
                                           });
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->show();
        w->render(2);
        QTest::mouseClick(w->download_button(), Qt::LeftButton);
        w->close();
        QTRY_VERIFY(!open_wizard());
        gate->store(true);
        QTRY_VERIFY(ended->load());
        // Gives an update that may have been queued by the late report time to run, so a use of
        // the closed wizard would show up inside this test.
        QTest::qWait(50);
    }

    // Enter normally acts as Continue, but a focused provider box has to take the key for itself,
    // or the list could not be opened from the keyboard.
    void enter_in_the_provider_list_opens_it_instead_of_moving_on() {
        auto* w = make();
        w->render(3);
        w->provider_box()->setFocus();
        QTest::keyClick(w->provider_box(), Qt::Key_Return);
        QCOMPARE(w->current(), 3);
        QTRY_VERIFY(w->provider_box()->view()->isVisible());
        // The list is closed again so that the next Enter goes to the key entry and not to the
        // open popup.
        w->provider_box()->hidePopup();
        // Elsewhere on the screen Enter is still Continue.
        w->provider_key_edit()->setFocus();
        QTest::keyClick(w->provider_key_edit(), Qt::Key_Return);
        QCOMPARE(w->current(), 4);
    }

    // Covers where the Back button shows and sits, and that going back from screen 4 to 3 loses no
    // input, finishes nothing and starts no download.
    void back_returns_to_the_screen_before() {
        auto* w = make();
        QVERIFY(!w->back_button()->isVisible());  // nothing before the first screen
        QTest::mouseClick(w->next_button(), Qt::LeftButton);
        QVERIFY(w->back_button()->isVisible());
        QCOMPARE(w->back_button()->text(), QString("Back"));
        QCOMPARE(w->back_button()->geometry().topLeft(), QPoint(32, 340));
        // Back, the page number and the other buttons share one row, so Back must end before the
        // page number begins.
        QVERIFY(w->back_button()->geometry().right() < w->page_label()->x());
        w->render(4);
        w->key_edit()->setText("gsk-typed");
        QTest::mouseClick(w->back_button(), Qt::LeftButton);
        QCOMPARE(w->current(), 3);
        QCOMPARE(w->title_label()->text(), QString("Choose your cloud LLM provider"));
        QCOMPARE(w->key_edit()->text(), QString("gsk-typed"));  // what was typed stays
        QVERIFY(!w->finished());
        QCOMPARE(downloads_->load(), 0);  // going back starts nothing
    }

    // Once Continue has left the download screen, its status line and bar are out of view. A strip
    // on the later screens takes over their progress and, if it comes to that, the failure.
    void a_download_started_with_continue_stays_in_sight() {
        auto gate = std::make_shared<std::atomic<int>>(0);
        auto* w = new ui::OnboardingWizard(*config_, tray_, desktop_,
                                           [gate](const std::string&, const std::string&, auto cb) {
                                               cb("whisper", 0.25, "120 / 480 MB");
                                               while (gate->load() < 1) {
                                                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                               }
                                               throw std::runtime_error("network down");
                                           });
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->show();
        w->render(2);
        // The capture starts before the click, because the error is logged while the download
        // runs.
        LogCapture logs;
        QTest::mouseClick(w->next_button(), Qt::LeftButton);
        QCOMPARE(w->current(), 3);
        QTRY_VERIFY(w->download_strip()->isVisible());
        QTRY_COMPARE(w->download_strip()->text(), QString::fromUtf8("Model download — whisper: 120 / 480 MB"));
        QVERIFY(w->strip_progress()->isVisible());
        QCOMPARE(w->strip_progress()->value(), 250);
        // The strip has to fit between the page number and the lower edge of the window, which is
        // 400 high.
        QVERIFY(w->download_strip()->geometry().top() >= w->page_label()->geometry().bottom());
        QVERIFY(w->download_strip()->geometry().bottom() < 400);
        save_artifact(w, "onboarding_download_continues");
        gate->store(1);
        const QString failed = QString::fromUtf8("Download failed: network down — try again from Settings.");
        QTRY_COMPARE(w->download_strip()->text(), failed);
        QVERIFY(!w->strip_progress()->isVisible());
        // This is checked without waiting, so the error must already be logged when the failure
        // text appears in the strip.
        QVERIFY(logs.has(log::Level::Error, "Onboarding model download failed: network down"));
        save_artifact(w, "onboarding_download_failed_later");
        // Back on the download screen its own status line says it, and a new attempt can start.
        QTest::mouseClick(w->back_button(), Qt::LeftButton);
        QCOMPARE(w->download_status()->text(), failed);
        // The strip hides on the download screen, where it would repeat the status line.
        QVERIFY(!w->download_strip()->isVisible());
        QVERIFY(w->download_button()->isEnabled());
    }

    // Goes through all providers because their hints differ in length, and a layout that fits one
    // may cut another.
    void the_provider_hint_is_never_cut() {
        auto* w = make();
        w->render(3);
        for (int i = 0; i < w->provider_box()->count(); ++i) {
            w->provider_box()->setCurrentIndex(i);
            // Lets the layout settle for the new text. Without it the sizes measured below could
            // still belong to the previous provider.
            QApplication::processEvents();
            QLabel* hint = w->provider_hint();
            const QString name = w->provider_box()->currentText();
            // The room the text needs as the label lays it out (on one line unless it wraps).
            const QRect needed = hint->fontMetrics().boundingRect(
                QRect(0, 0, hint->width(), 10000), hint->wordWrap() ? Qt::TextWordWrap : 0, hint->text());
            // The text was measured at the label's own width with ample height, so a word too long
            // to wrap shows up as excess width and too many lines as excess height.
            QVERIFY2(needed.width() <= hint->width(), qPrintable(name));
            QVERIFY2(needed.height() <= hint->height(), qPrintable(name));
            // Everything of the panel stays inside it, above the navigation.
            const QRect panel = w->provider_panel()->rect();
            QVERIFY2(panel.contains(hint->geometry()), qPrintable(name));
            QVERIFY2(panel.contains(w->save_provider_button()->geometry()), qPrintable(name));
            if (i == 0) {
                QVERIFY(hint->text().contains("platform.openai.com/api-keys"));
                save_artifact(w, "onboarding_provider_openai");
            }
        }
    }

    void the_controls_match_the_dark_look() {
        auto* w = make();
        // Goes away from the download screen and back before measuring, so the colours are also
        // checked after a change of screen.
        w->render(2);
        w->render(3);
        w->render(2);
        // Averages the lightness of all pixels a widget paints, from 0 for black to 255 for white.
        // This judges the result on screen, which a style sheet alone doesn't guarantee. Taking at
        // least 1 as the divisor avoids dividing by zero for an empty image.
        auto lightness = [](QWidget* widget) {
            const QImage image = widget->grab().toImage();
            long sum = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    sum += image.pixelColor(x, y).lightness();
                }
            }
            return sum / std::max(1, image.width() * image.height());
        };
        QWidget* controls[] = {w->download_button(), w->progress_bar()};
        for (QWidget* c : controls) {
            // The palette's #2a2a2a has a lightness of 42 and white has 255, so 90 leaves room for
            // light text on a dark control but not for a control drawn in a light system style.
            QVERIFY2(lightness(c) < 90, qPrintable(c->objectName()));
        }
        w->render(3);
        // These belong to the provider screen, so they are measured after switching to it.
        QWidget* more[] = {w->provider_box(), w->provider_key_edit(), w->save_provider_button(), w->back_button()};
        for (QWidget* c : more) {
            QVERIFY2(lightness(c) < 90, qPrintable(c->objectName()));
        }
        save_artifact(w, "onboarding_provider");
    }

    void show_onboarding_returns_when_closed() {
        // show_onboarding blocks until the wizard closes, so the key press must be scheduled
        // beforehand and runs inside that call. The wizard isn't handed out, so the timer has to
        // search for it.
        QTimer::singleShot(100, [] {
            if (auto* w = open_wizard()) {
                QTest::keyClick(w, Qt::Key_Escape);
            }
        });
        ui::show_onboarding(*config_, tray_, desktop_, [](const std::string&, const std::string&, auto) {});
        // After closing, neither the shared Config nor the file may ask for the wizard again,
        // while an empty config still does.
        QVERIFY(!ui::should_show_onboarding(config_->snapshot()));
        QVERIFY(!ui::should_show_onboarding(config::load_config(home_->path("config.json"))));
        QVERIFY(ui::should_show_onboarding(Json::object()));
    }

  private:
    app::TrayState tray_{nullptr};
    // Finds a wizard that is still visible, or gives null. It goes through the application's
    // window list and never touches a pointer kept by a test, so it can be asked after a wizard
    // has deleted itself.
    static ui::OnboardingWizard* open_wizard() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* wiz = qobject_cast<ui::OnboardingWizard*>(w); wiz != nullptr && wiz->isVisible()) {
                return wiz;
            }
        }
        return nullptr;
    }

    // Builds and shows the wizard used where the download's timing doesn't matter. The returned
    // pointer is valid only until the wizard closes.
    ui::OnboardingWizard* make() {
        // The download function gets its own share of the counter instead of the test object, so a
        // thread that outlasts the test still has a counter to add to.
        auto counter = downloads_;
        auto* w = new ui::OnboardingWizard(*config_, tray_, desktop_,
                                           [counter](const std::string&, const std::string&, auto cb) {
                                               // Counted before the report, so the number says how
                                               // many downloads were started, whatever becomes of
                                               // the callback.
                                               ++*counter;
                                               cb("whisper", 1.0, "already installed");
                                           });
        // The wizard has no other owner, so closing it is what frees it.
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->show();
        (void)QTest::qWaitForWindowExposed(w);
        return w;
    }

    std::unique_ptr<testing::TempHome> home_;
    std::unique_ptr<Config> config_;
    std::shared_ptr<std::atomic<int>> downloads_;
    std::shared_ptr<fake::FakeDesktop> desktop_;
};

QTEST_MAIN(OnboardingTest)
#include "onboarding_test.moc"
