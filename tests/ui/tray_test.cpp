// The tray: menu structure, computed labels, notices, language menus and the pin dialog, the
// history menu and replay, the key and vocabulary dialogs, About and the update download.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "ombrel/app/tray_state.h"
#include "ombrel/base/log.h"
#include "ombrel/base/text.h"
#include "ombrel/platform/platform.h"
#include "ombrel/settings/config.h"
#include "ombrel/settings/history.h"
#include "ombrel/settings/languages.h"
#include "ombrel/settings/templates.h"
#include "ombrel/ui/dialogs.h"
#include "ombrel/ui/tray.h"
#include "testing/loopback.h"
#include "testing/temp_home.h"
#include "ui/ui_testing.h"

using namespace ombrel;
using ombrel::testing::run_worker;
using ombrel::testing::save_artifact;
using ombrel::testing::wait_for_window;
using ombrel::testing::wait_ready;

namespace {

class RecordingDesktop : public platform::Desktop {
  public:
    bool open_url(const std::string& url) override {
        std::lock_guard lock(mutex);
        urls.push_back(url);
        return true;
    }
    bool show_in_file_manager(const std::string& path) override {
        std::lock_guard lock(mutex);
        shown.push_back(path);
        return true;
    }
    bool relaunch_detached() override { return true; }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex);
        return urls;
    }
    std::vector<std::string> shown_files() {
        std::lock_guard lock(mutex);
        return shown;
    }
    std::mutex mutex;
    std::vector<std::string> urls, shown;
};

class CountingBoxes : public platform::MessageBoxes {
  public:
    platform::BoxAnswer show(const std::string& title, const std::string&, platform::BoxIcon,
                             platform::BoxButtons) override {
        std::lock_guard lock(mutex);
        titles.push_back(title);
        return platform::BoxAnswer::No;
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return titles.size();
    }
    std::mutex mutex;
    std::vector<std::string> titles;
};

class RecordingIcon : public tray_state::TrayIcon {
  public:
    void notify(const std::string& message, const std::string& title) override {
        std::lock_guard lock(mutex);
        calls.emplace_back(title, message);
    }
    std::vector<std::pair<std::string, std::string>> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;
};

// Captures log records for assertions.
class LogCapture {
  public:
    LogCapture() {
        log::set_observer([this](log::Level level, const std::string& m) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, m});
        });
    }
    ~LogCapture() { log::set_observer({}); }
    bool has(log::Level level, const std::string& m) {
        std::lock_guard lock(mutex_);
        for (const auto& [l, text] : lines_) {
            if (l == level && text == m) {
                return true;
            }
        }
        return false;
    }
    bool contains(const std::string& part) {
        std::lock_guard lock(mutex_);
        for (const auto& entry : lines_) {
            if (entry.second.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<log::Level, std::string>> lines_;
};

QString plain(const QString& menu_text) {
    QString s = menu_text;
    s.replace("&&", "&");
    return s;
}

// The labels of a menu, "---" for a separator.
QStringList labels(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) {
        out << (a->isSeparator() ? QString("---") : plain(a->text()));
    }
    return out;
}

QAction* find_action(QMenu* menu, const QString& label) {
    for (QAction* a : menu->actions()) {
        if (plain(a->text()) == label) {
            return a;
        }
    }
    return nullptr;
}

QMenu* submenu(QMenu* menu, const QString& prefix) {
    for (QAction* a : menu->actions()) {
        if (a->menu() != nullptr && plain(a->text()).startsWith(prefix)) {
            return a->menu();
        }
    }
    return nullptr;
}

Json config_file(const testing::TempHome& home) {
    return Json::parse(home.read("config.json"));
}

std::string fire() {
    return "\U0001F525";
}

}  // namespace

class TrayTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::TempHome> home_;
    std::unique_ptr<Config> config_;
    std::shared_ptr<RecordingDesktop> desktop_;
    std::shared_ptr<CountingBoxes> boxes_;
    std::unique_ptr<ui::OmbrelTray> tray_;
    std::atomic<bool> recording_{false};
    std::mutex paste_mutex_;
    std::vector<std::string> pastes_;

    ui::TrayServices services() {
        ui::TrayServices s;
        s.is_recording = [this] { return recording_.load(); };
        s.force_reset = [] {};
        s.schedule_relaunch = [] {};
        s.paste = [this](const std::string& text, bool restore) {
            QVERIFY(restore);
            std::lock_guard lock(paste_mutex_);
            pastes_.push_back(text);
        };
        return s;
    }
    ui::OmbrelTray& make_tray(ui::TrayServices s) {
        tray_ = std::make_unique<ui::OmbrelTray>(*config_, std::move(s));
        return *tray_;
    }
    ui::OmbrelTray& make_tray() { return make_tray(services()); }
    std::vector<std::string> pastes() {
        std::lock_guard lock(paste_mutex_);
        return pastes_;
    }

  private slots:
    void init() {
        home_ = std::make_unique<testing::TempHome>();
        home_->write("config.json", "{}\n");
        qputenv("HOME", QByteArray::fromStdString(home_->dir()));
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home_->path(".config")));
        Json values = config::DEFAULTS();
        values["proxy_url"] = "http://127.0.0.1:9";  // nothing listens: the start-up fetch fails at once
        config_ = std::make_unique<Config>(values);
        desktop_ = std::make_shared<RecordingDesktop>();
        boxes_ = std::make_shared<CountingBoxes>();
        platform::Platform p;
        p.desktop = desktop_;
        p.boxes = boxes_;
        platform::install(p);
        tray_state::reset_for_tests();
        recording_ = false;
        pastes_.clear();
    }

    void cleanup() {
        ui::set_dialog_hook({});
        for (QWidget* w : QApplication::topLevelWidgets()) {
            w->close();
        }
        QTest::qWait(10);
        tray_.reset();
        tray_state::set_tray_icon(nullptr);
        platform::install({});
        home_.reset();
    }

    // ---- 7.1 ----------------------------------------------------------------------------------

    void menu_structure_data() {
        QTest::addColumn<bool>("history_enabled");
        QTest::addColumn<QString>("banner");
        QTest::addColumn<QStringList>("expected");
        const QStringList head{"About Ombrel v1.7.1",
                               "Privacy Audit\u2026",
                               "Ready",
                               "---",
                               "Groq API Key\u2026",
                               "Custom Words\u2026",
                               "Custom Prompt\u2026",
                               "Local mode settings\u2026",
                               "  \u2713 General Cleanup",
                               "Speak in: English",
                               "Translate to: Off"};
        QTest::newRow("no notice") << true << "" << (head + QStringList{"Recent Dictations", "---", "Restart", "Quit"});
        QTest::newRow("history off") << false << "" << (head + QStringList{"---", "Restart", "Quit"});
        QTest::newRow("notice with lines and cta")
            << true
            << R"({"id":"n1","text":"t","url":"https://ombrel.example/n","lines":["Big news",{"text":"More"}],"cta":"Read"})"
            << (head + QStringList{"Recent Dictations", "---", QString::fromStdString(fire() + " Big news"), "   More",
                                   "   \u2192 Read", "---", "Restart", "Quit"});
        QTest::newRow("notice without text or lines shows no block")
            << true << R"({"text":"","lines":[],"cta":"Read","url":"https://x.example"})"
            << (head + QStringList{"Recent Dictations", "---", "Restart", "Quit"});
    }

    void menu_structure() {
        QFETCH(bool, history_enabled);
        QFETCH(QString, banner);
        QFETCH(QStringList, expected);
        config_->set("history_enabled", history_enabled);
        auto& tray = make_tray();
        if (!banner.isEmpty()) {
            tray.hold_banner(Json::parse(banner.toStdString()));
        }
        std::unique_ptr<QMenu> menu(tray._build_menu());
        const QStringList got = labels(menu.get());
        QCOMPARE(got, expected);
        for (int i = 1; i < got.size(); ++i) {
            QVERIFY2(!(got[i] == "---" && got[i - 1] == "---"), "two separators in a row");
        }
        QVERIFY(got.first() != "---" && got.last() != "---");
        QVERIFY(!find_action(menu.get(), "Ready")->isEnabled());
        QCOMPARE(menu->defaultAction(), nullptr);
        if (QTest::currentDataTag() == QString("no notice")) {
            menu->resize(menu->sizeHint());
            save_artifact(menu.get(), "tray_menu");
        }
    }

    void notice_lines_data() {
        QTest::addColumn<QString>("banner");
        QTest::addColumn<QStringList>("expected");  // label|url
        const QString f = QString::fromStdString(fire());
        QTest::newRow("string and map lines take the notice url")
            << R"({"url":"https://n.example","lines":["first",{"text":"second"}]})"
            << QStringList{f + " first|https://n.example", "   second|https://n.example"};
        QTest::newRow("without a url both lines are disabled")
            << R"({"lines":["first",{"text":"second"}]})" << QStringList{f + " first|", "   second|"};
        QTest::newRow("empty emoji leaves a leading space")
            << R"({"emoji":"","text":"hello"})" << QStringList{" hello|"};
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
        QTest::newRow("mistyped members read as empty")
            << R"({"text":"t","url":{"a":1},"emoji":5,"lines":[{"text":7},42,"ok"],"cta":{"url":3}})"
            << QStringList{f + " |", "   ok|", "   \u2192 |"};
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
        QTRY_VERIFY(find_action(tray.menu(), QString::fromStdString(fire() + " Visit")) != nullptr);
        find_action(tray.menu(), QString::fromStdString(fire() + " Visit"))->trigger();
        QCOMPARE(desktop_->opened(), std::vector<std::string>{"https://ombrel.example/x"});
        tray.set_banner(Json("a text, not a record"));  // ignored: the held notice stays
        QVERIFY(tray.held_banner()->at("text") == Json("Visit"));
    }

    void status_line_and_poller() {
        auto& tray = make_tray();
        tray.start();
        QAction* status = find_action(tray.menu(), "Ready");
        QVERIFY(status != nullptr);
        tray_state::set_transcribing(true);
        recording_ = true;
        QCOMPARE(tray._status_text(), std::string("Recording..."));  // recording wins
        QTRY_COMPARE_WITH_TIMEOUT(plain(status->text()), QString("Recording..."), 2000);
        QCOMPARE(tray.current_state(), std::string("recording"));
        recording_ = false;
        QTRY_COMPARE_WITH_TIMEOUT(plain(status->text()), QString("Transcribing..."), 2000);
        QCOMPARE(tray.current_state(), std::string("transcribing"));
        tray_state::set_transcribing(false);
        QTRY_COMPARE_WITH_TIMEOUT(plain(status->text()), QString("Ready"), 2000);
        QCOMPARE(tray.current_state(), std::string("idle"));
    }

    void toggle_label_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("active_id");
        QTest::addColumn<QString>("expected");
        QTest::newRow("active template name") << true << "default"
                                              << "  \u2713 General Cleanup";
        QTest::newRow("deleted template") << true << "gone1234"
                                          << "  \u2713 Custom Prompt On";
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

    void template_name_with_ampersand_is_shown_as_is() {
        auto list = templates::load_templates();
        list.push_back({"abcd1234", "Q&A notes", "p", false});
        templates::save_templates(list);
        config_->set("active_template_id", "abcd1234");
        auto& tray = make_tray();
        std::unique_ptr<QMenu> menu(tray._build_menu());
        QVERIFY(find_action(menu.get(), "  \u2713 Q&A notes") != nullptr);
    }

    void toggle_twice_restores_and_writes_twice() {
        auto& tray = make_tray();
        tray.start();
        QAction* toggle = find_action(tray.menu(), "  \u2713 General Cleanup");
        QVERIFY(toggle != nullptr);
        LogCapture logs;
        toggle->trigger();
        QCOMPARE(config_->get_bool("templates_enabled", true), false);
        QVERIFY(config_file(*home_)["templates_enabled"] == Json(false));
        QVERIFY(logs.has(log::Level::Info, "Custom prompt disabled"));
        tray.render_menu();
        QCOMPARE(plain(toggle->text()), QString("  \u2717 Custom Prompt Off"));  // same item, no rebuild
        toggle->trigger();
        QVERIFY(config_file(*home_)["templates_enabled"] == Json(true));
        QVERIFY(logs.has(log::Level::Info, "Custom prompt enabled"));
    }

    void icon_file_that_does_not_decode_gives_grey_square() {
        const std::string dir = home_->path("icons");
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/appicon.png") << "not a png";
        LogCapture logs;
        const QIcon icon = ui::load_tray_image(dir);
        QVERIFY(logs.has(log::Level::Warning, "Failed to load tray icon: " + dir + "/appicon.png"));
        const QImage image = icon.pixmap(64, 64).toImage();
        QCOMPARE(image.size(), QSize(64, 64));
        QVERIFY(image.pixelColor(10, 10) == QColor(128, 128, 128));
    }

    void shipped_icon_loads() {
        LogCapture logs;
        const QIcon icon = ui::load_tray_image(std::string(OMBREL_SOURCE_DIR) + "/resources/icons");
        QVERIFY(!logs.contains("Failed to load tray icon"));
        QVERIFY(!icon.pixmap(16, 16).isNull());
    }

    void quit_and_restart() {
        bool relaunched = false;
        bool reset = false;
        auto s = services();
        s.schedule_relaunch = [&] { relaunched = true; };
        s.force_reset = [&] { reset = true; };
        auto& tray = make_tray(s);
        LogCapture logs;
        tray.start();
        // The offscreen platform has no tray host: a warning says how to get one, and the
        // program keeps running.
        QVERIFY(logs.contains("No system tray found: "));
        QVERIFY(logs.contains("Start a tray host"));
        find_action(tray.menu(), "Restart")->trigger();
        QVERIFY(reset);
        QVERIFY(relaunched);
        QVERIFY(logs.has(log::Level::Info, "Restart requested from tray menu"));
        QVERIFY(logs.has(log::Level::Info, "Quit requested from tray menu"));
        QVERIFY(!tray.icon()->isVisible());
    }

    // ---- 7.3 ----------------------------------------------------------------------------------

    void language_menus_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("pinned");
        QTest::addColumn<QString>("speak_label");
        QTest::addColumn<QString>("translate_label");
        QTest::addColumn<QStringList>("speak_items");
        QTest::newRow("english pinned first though missing, mark on pinned item")
            << "fr"
            << "off"
            << R"(["fr","de"])" << QString::fromUtf8("Speak in: Français") << "Translate to: Off"
            << QStringList{"   Auto-detect", "---", "   English",    QString::fromUtf8("✓ Français"),
                           "   Deutsch",     "---", "All languages", "Pin languages\u2026"};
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
                                                                    "All languages",
                                                                    "Pin languages\u2026"};
        QTest::newRow("translation target shown")
            << "en"
            << "ja"
            << R"(["en"])"
            << "Speak in: English" << QString::fromUtf8("Translate to: 日本語")
            << QStringList{"   Auto-detect",     "---", QString::fromUtf8("✓ English"), "---", "All languages",
                           "Pin languages\u2026"};
        QTest::newRow("current code the catalogue does not know")
            << "zz"
            << "off"
            << R"(["en"])"
            << "Speak in: zz"
            << "Translate to: Off"
            << QStringList{"   Auto-detect", "---", "   English", "---", "All languages", "Pin languages\u2026"};
    }

    void language_menus() {
        QFETCH(QString, language);
        QFETCH(QString, output);
        QFETCH(QString, pinned);
        QFETCH(QString, speak_label);
        QFETCH(QString, translate_label);
        QFETCH(QStringList, speak_items);
        config_->set("language", language.toStdString());
        config_->set("output_language", output.toStdString());
        config_->set("pinned_input_languages", Json::parse(pinned.toStdString()));
        std::unique_ptr<QMenu> menu(make_tray()._build_menu());
        QMenu* speak = submenu(menu.get(), "Speak in: ");
        QMenu* translate = submenu(menu.get(), "Translate to: ");
        QVERIFY(speak && translate);
        QCOMPARE(plain(speak->title()), speak_label);
        QCOMPARE(plain(translate->title()), translate_label);
        QCOMPARE(labels(speak), speak_items);

        QMenu* all = submenu(speak, "All languages");
        QVERIFY(all != nullptr);
        const QStringList all_items = labels(all);
        QVERIFY(!all_items.contains("   English"));
        QVERIFY(!all_items.contains(QString::fromUtf8("✓ English")));
        int marks = 0;
        for (QMenu* m : {speak, all}) {
            for (const auto& l : labels(m)) {
                marks += l.startsWith(QString::fromUtf8("✓ ")) ? 1 : 0;
            }
        }
        const bool known = language == "auto" || languages::is_valid_code(language.toStdString());
        QCOMPARE(marks, known ? 1 : 0);
        // With output_language empty no item of "Translate to" is marked.
        if (output.isEmpty()) {
            for (QMenu* m : {translate, submenu(translate, "All languages")}) {
                for (const auto& l : labels(m)) {
                    QVERIFY(!l.startsWith(QString::fromUtf8("✓ ")));
                }
            }
        }
        QCOMPARE(all_items.size() + 3 /* en, fr/de ... */ >= 96, true);
    }

    void choosing_a_language_saves_and_rebuilds() {
        auto& tray = make_tray();
        tray.start();
        LogCapture logs;
        QMenu* all = submenu(submenu(tray.menu(), "Speak in: "), "All languages");
        find_action(all, "   Deutsch")->trigger();
        QCOMPARE(config_->get_string("language"), std::string("de"));
        QVERIFY(config_file(*home_)["language"] == Json("de"));
        QVERIFY(logs.has(log::Level::Info, "language set to: de"));
        QCOMPARE(plain(submenu(tray.menu(), "Speak in: ")->title()), QString("Speak in: Deutsch"));
        find_action(submenu(tray.menu(), "Translate to: "), QString::fromUtf8("✓ Off"))
            ->trigger();  // already marked: saved again
        QVERIFY(config_file(*home_)["output_language"] == Json("off"));
    }

    void pin_dialog_filter_and_save() {
        config_->set("pinned_output_languages", Json::array({"de", "xx"}));
        auto& tray = make_tray();
        tray.start();
        find_action(submenu(tray.menu(), "Translate to: "), "Pin languages\u2026")->trigger();
        auto* dialog = wait_for_window<QWidget>([](QWidget* w) { return w->objectName() == "ombrelPinLanguages"; });
        QVERIFY(dialog != nullptr);
        QCOMPARE(dialog->windowTitle(), QString("Pin output languages"));
        QCOMPARE(dialog->size(), QSize(460, 560));
        QVERIFY(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
        QTRY_VERIFY_WITH_TIMEOUT(!(dialog->windowFlags() & Qt::WindowStaysOnTopHint), 1000);
        auto* search = dialog->findChild<QLineEdit*>("search");
        QVERIFY(search->hasFocus() || QApplication::focusWidget() == search);
        auto* en = dialog->findChild<QCheckBox*>("lang_en");
        QVERIFY(en->isChecked() && !en->isEnabled());
        QVERIFY(dialog->findChild<QCheckBox*>("lang_de")->isChecked());
        QVERIFY(!dialog->findChild<QCheckBox*>("lang_fr")->isChecked());
        save_artifact(dialog, "pin_dialog");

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
        QCOMPARE(visible().size(), 99);
        save_artifact(dialog, "pin_dialog_filtered");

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
        QVERIFY(!home_->read("config.json").size() || !config_file(*home_).contains("pinned_input_languages") ||
                config_file(*home_)["pinned_input_languages"] == Json::array({"en"}));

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
        QTRY_VERIFY(bar->maximum() > 0);
        auto wheel = [&](QWidget* target, int delta) {
            QWheelEvent e(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(target, &e);
        };
        const int step = area->viewport()->height() / 10;
        wheel(dialog->findChild<QCheckBox*>("lang_fr"), 30);  // a touchpad's small delta
        wheel(dialog->findChild<QCheckBox*>("lang_fr"), -30);
        QCOMPARE(bar->value(), 0);
        wheel(dialog->findChild<QLineEdit*>("search"), -120);  // anywhere in the dialog
        QCOMPARE(bar->value(), step);
        wheel(dialog->findChild<QCheckBox*>("lang_fr"), -240);
        QCOMPARE(bar->value(), 3 * step);
        wheel(dialog, 120);
        QCOMPARE(bar->value(), 2 * step);
    }

    // ---- 7.4 ----------------------------------------------------------------------------------

    void history_menu() {
        auto& tray = make_tray();
        tray.start();
        QCOMPARE(labels(submenu(tray.menu(), "Recent Dictations")), QStringList{"(empty \u2014 start dictating)"});
        QVERIFY(!submenu(tray.menu(), "Recent Dictations")->actions()[0]->isEnabled());

        Json entries = Json::array();
        const double now =
            double(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count());
        for (int i = 0; i < 55; ++i) {
            entries.push_back(Json{{"timestamp", now - 60.0 * i},
                                   {"raw_text", "entry number " + std::to_string(i) + " with enough words"},
                                   {"word_count", 6}});
        }
        home_->write("history.json", entries.dump(2));
        tray._refresh_menu();
        QStringList items = labels(submenu(tray.menu(), "Recent Dictations"));
        QCOMPARE(items.size(), 52);  // the 50 newest, a separator, "Clear all"
        QVERIFY(items[0].contains("entry number 0 "));
        QCOMPARE(items[50], QString("---"));
        QCOMPARE(items[51], QString("Clear all"));
        find_action(submenu(tray.menu(), "Recent Dictations"), "Clear all")->trigger();
        QCOMPARE(labels(submenu(tray.menu(), "Recent Dictations")), QStringList{"(empty \u2014 start dictating)"});
        QVERIFY(history::get_recent().empty());
    }

    void replay_data() {
        QTest::addColumn<bool>("templates_enabled");
        QTest::addColumn<QStringList>("answers");  // text|cleanup_error, or "throw"
        QTest::addColumn<int>("expected_calls");
        QTest::addColumn<QString>("expected_paste");  // empty: nothing pasted
        QTest::addColumn<bool>("balloon");
        QTest::newRow("pastes the text and one space")
            << true << QStringList{"Hello there|"} << 1 << "Hello there " << false;
        QTest::newRow("rate-limited then success")
            << true << QStringList{"raw|rate_limited", "Dear Sir|"} << 2 << "Dear Sir " << false;
        QTest::newRow("rate-limited twice refuses to paste")
            << true << QStringList{"raw|rate_limited", "raw again|rate_limited"} << 2 << "" << true;
        QTest::newRow("template off: no retry, pasted as returned")
            << false << QStringList{"raw text|rate_limited"} << 1 << "raw text " << false;
        QTest::newRow("empty text pastes nothing") << true << QStringList{"|"} << 1 << "" << false;
        QTest::newRow("failed call pastes nothing") << true << QStringList{"throw"} << 1 << "" << false;
    }

    void replay() {
        QFETCH(bool, templates_enabled);
        QFETCH(QStringList, answers);
        QFETCH(int, expected_calls);
        QFETCH(QString, expected_paste);
        QFETCH(bool, balloon);
        config_->set("templates_enabled", templates_enabled);
        auto s = services();
        s.replay_retry_delay_ms = 200;
        std::vector<std::pair<std::string, bool>> calls;
        s.replay = [&](const std::string& raw, const Config&, const std::string& prompt, bool cleanup) -> Json {
            calls.emplace_back(prompt, cleanup);
            if (raw != "the raw words") {
                throw std::runtime_error("unexpected raw text");
            }
            const QString a = answers[int(calls.size()) - 1];
            if (a == "throw") {
                throw std::runtime_error("connection refused");
            }
            Json r{{"text", a.section('|', 0, 0).toStdString()}};
            if (!a.section('|', 1).isEmpty()) {
                r["cleanup_error"] = a.section('|', 1).toStdString();
            }
            return r;
        };
        auto& tray = make_tray(s);
        auto icon = std::make_shared<RecordingIcon>();
        tray_state::set_tray_icon(icon);
        LogCapture logs;
        const auto started = std::chrono::steady_clock::now();
        auto done = run_worker([&] {
            tray._do_replay("the raw words");
            return true;
        });
        QVERIFY(wait_ready(done));
        const auto elapsed = std::chrono::steady_clock::now() - started;
        QCOMPARE(int(calls.size()), expected_calls);
        for (const auto& [prompt, cleanup] : calls) {
            QCOMPARE(cleanup, templates_enabled);
            QCOMPARE(prompt.empty(), !templates_enabled);
        }
        if (expected_calls == 2) {
            QVERIFY(elapsed >= std::chrono::milliseconds(200));
            QVERIFY(logs.has(log::Level::Info, "Replay rate-limited on attempt 1, retrying after 2s"));
        }
        const auto pasted = pastes();
        if (expected_paste.isEmpty()) {
            QVERIFY(pasted.empty());
        } else {
            QCOMPARE(pasted, std::vector<std::string>{expected_paste.toStdString()});
            QVERIFY(logs.has(
                log::Level::Info,
                fmt::format("Replayed {} words", text::split_whitespace(expected_paste.toStdString()).size())));
        }
        const auto balloons = icon->snapshot();
        QCOMPARE(balloons.size(), size_t(balloon ? 1 : 0));
        if (balloon) {
            QCOMPARE(balloons[0].first, std::string("Template not applied"));
            QCOMPARE(balloons[0].second, std::string("Groq is rate-limited right now. Try again in a minute."));
            QVERIFY(logs.has(log::Level::Warning,
                             "Replay rate-limited after retry \u2014 refusing to paste un-templated text"));
            QTRY_COMPARE(boxes_->count(), size_t(1));
        }
        if (answers[0] == "throw") {
            QVERIFY(logs.has(log::Level::Error, "Replay failed: connection refused"));
        }
    }

    void replay_through_loopback_proxy() {
        testing::LoopbackServer proxy;
        std::atomic<int> calls{0};
        std::atomic<bool> always_limited{false};
        std::mutex body_mutex;
        std::vector<std::string> bodies;
        proxy.server.Post("/v1/replay", [&](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(body_mutex);
                bodies.push_back(req.body);
            }
            const int n = ++calls;
            const bool limited = always_limited || n == 1;
            res.set_content(limited ? R"({"text":"Dear team, the plan is set.","cleanup_error":"rate_limited"})"
                                    : R"({"text":"Dear team, the plan is set.","word_count":6})",
                            "application/json");
        });
        proxy.start();
        config_->set("proxy_url", proxy.url() + "/");
        auto s = services();
        s.replay = nullptr;  // the real proxy client
        s.replay_retry_delay_ms = 10;
        auto& tray = make_tray(s);
        auto done = run_worker([&] {
            tray._do_replay("dear team the plan is set");
            return true;
        });
        QVERIFY(wait_ready(done, 10000));
        QCOMPARE(calls.load(), 2);
        QCOMPARE(pastes(), std::vector<std::string>{"Dear team, the plan is set. "});
        {
            std::lock_guard lock(body_mutex);
            QVERIFY(bodies[0].find("dear team the plan is set") != std::string::npos);
        }

        // Two rate-limited answers: nothing is pasted.
        always_limited = true;
        auto again = run_worker([&] {
            tray._do_replay("dear team the plan is set");
            return true;
        });
        QVERIFY(wait_ready(again, 10000));
        QCOMPARE(calls.load(), 4);
        QCOMPARE(pastes().size(), size_t(1));
    }

    // ---- 7.5 ----------------------------------------------------------------------------------

    void api_key_dialog_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("open_browser");
        QTest::addColumn<QString>("entered");  // "<cancel>" for cancel
        QTest::addColumn<QString>("expected_key");
        QTest::addColumn<QStringList>("expected_dialogs");
        const QString no_key_msg =
            "You need a Groq API key to use Ombrel.\n\nClick OK, then paste your key. If you don't have one, cancel "
            "and visit https://console.groq.com/keys to get a free key.";
        const QString long_key = "gsk_" + QString(48, 'a') + "WXYZ";  // 56 characters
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
        QTest::newRow("short key is never shown")
            << "gsk_12345678" << false << "   "
            << "gsk_12345678"
            << QStringList{
                   "String|Groq API Key|Current key: ************\n\nPaste a new key to replace it, or "
                   "cancel."};
        QTest::newRow("another vendor's key is rejected")
            << "gsk_12345678" << false << "sk-proj-abcdefghijklmnop"
            << "gsk_12345678"
            << QStringList{
                   "String|Groq API Key|Current key: ************\n\nPaste a new key to replace it, or "
                   "cancel.",
                   "Alert|Wrong API key service|*"};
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
        bool masked_ok = true;
        ui::set_dialog_hook([&](const ui::DialogRequest& r) {
            seen.push_back(r);
            if (r.kind == ui::DialogRequest::Kind::OkCancel) {
                return ui::DialogAnswer{open_browser, std::nullopt};
            }
            if (r.kind == ui::DialogRequest::Kind::String) {
                masked_ok = masked_ok && r.echo == ui::Echo::Masked && r.default_text.empty();
                if (entered == "<cancel>") {
                    return ui::DialogAnswer{false, std::nullopt};
                }
                return ui::DialogAnswer{true, entered.toStdString()};
            }
            return ui::DialogAnswer{true, std::nullopt};
        });
        auto& tray = make_tray();
        LogCapture logs;
        auto done = run_worker([&] {
            tray._api_key_dialog();
            return true;
        });
        QVERIFY(wait_ready(done));
        QVERIFY(masked_ok);
        QStringList got;
        const char* kinds[] = {"Alert", "OkCancel", "YesNo", "String", "Multiline"};
        for (const auto& r : seen) {
            got << QString("%1|%2|%3")
                       .arg(kinds[int(r.kind)], QString::fromStdString(r.title), QString::fromStdString(r.message));
        }
        QCOMPARE(got.size(), expected_dialogs.size());
        for (int i = 0; i < got.size(); ++i) {
            if (expected_dialogs[i].endsWith("|*")) {
                QVERIFY(got[i].startsWith(expected_dialogs[i].chopped(1)));
            } else {
                QCOMPARE(got[i], expected_dialogs[i]);
            }
        }
        QCOMPARE(QString::fromStdString(config_->get_string("groq_api_key")), expected_key);
        QCOMPARE(desktop_->opened().size(), size_t(open_browser ? 1 : 0));
        if (expected_key != stored) {
            QVERIFY(logs.has(log::Level::Info, "Groq API key updated"));
            QVERIFY(!logs.contains(expected_key.toStdString()));  // the key never reaches the log
            QVERIFY(home_->read("config.json").find(expected_key.toStdString()) == std::string::npos);
        }
        if (QTest::currentDataTag() == QString("another vendor's key is rejected")) {
            QVERIFY(logs.contains("Rejecting non-Groq API key: "));
        }
    }

    void custom_words_dialog_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("default_text");
        QTest::addColumn<QString>("edited");
        QTest::addColumn<QString>("expected");  // JSON list
        QTest::newRow("pieces trimmed, phrases kept")
            << R"(["Kubernetes","Dr. Mbeki"])"
            << "Kubernetes, Dr. Mbeki"
            << " Kubernetes ,  Dr. Mbeki,\tpgvector \n, large language model"
            << R"(["Kubernetes","Dr. Mbeki","pgvector","large language model"])";
        QTest::newRow("only commas and spaces") << "[]"
                                                << ""
                                                << " , ,, ,  "
                                                << "[]";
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
        ui::set_dialog_hook([&](const ui::DialogRequest& r) {
            seen.push_back(r);
            return ui::DialogAnswer{true, edited.toStdString()};
        });
        auto& tray = make_tray();
        LogCapture logs;
        auto done = run_worker([&] {
            tray._custom_words_dialog();
            return true;
        });
        QVERIFY(wait_ready(done));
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
        QCOMPARE(seen[1].message, fmt::format("{} custom words saved.", words.size()));
        QVERIFY(logs.has(log::Level::Info, fmt::format("Custom words updated: {} words", words.size())));
    }

    // ---- 7.9 ----------------------------------------------------------------------------------

    void version_comparison_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("newer");
        QTest::newRow("minor") << "1.8.0"
                               << "1.7.1" << true;
        QTest::newRow("numeric not textual") << "1.10"
                                             << "1.9" << true;
        QTest::newRow("same") << "1.7.1"
                              << "1.7.1" << false;
        QTest::newRow("older") << "1.7.0"
                               << "1.7.1" << false;
        QTest::newRow("longer") << "1.7.1.1"
                                << "1.7.1" << true;
        QTest::newRow("leading v and blanks") << "  vv2.0 "
                                              << "1.7.1" << true;
        QTest::newRow("non-digit pieces dropped") << "1.8-beta.0"
                                                  << "1.7.1" << false;
        QTest::newRow("nothing numeric") << "latest"
                                         << "1.7.1" << false;
        QTest::newRow("empty") << ""
                               << "1.7.1" << false;
        QTest::newRow("huge numbers") << "1.99999999999999999999999"
                                      << "1.7" << true;
    }

    void version_comparison() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, newer);
        QCOMPARE(ui::is_newer(a.toStdString(), b.toStdString()), newer);
    }

    void about_data() {
        QTest::addColumn<QString>("health");  // body, or "500" / "notjson"
        QTest::addColumn<QString>("banner");  // the /v1/banner body
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        const QString head = "Ombrel v1.7.1\nPush-to-talk dictation for any app\n\n";
        QTest::newRow("no latest version: up to date, plain alert")
            << R"({"version":"2.3.0","stt_model":"whisper-large-v3-turbo"})"
            << R"({"banner":null})"
            << "Alert" << head + "You're on the latest version\n\nServer: v2.3.0\nSTT: whisper-large-v3-turbo\nLLM: ?";
        QTest::newRow("older server value: no download")
            << R"({"latest_client_version":"1.7.0","version":"2","stt_model":"s","llm_model":"l"})"
            << "{}"
            << "Alert" << head + "You're on the latest version\n\nServer: v2\nSTT: s\nLLM: l";
        QTest::newRow("update wins over the notice link")
            << R"({"latest_client_version":"1.8.0","version":"2","stt_model":"s","llm_model":"l"})"
            << R"({"banner":{"text":"News","emoji":"📣","url":"https://n.example"}})"
            << "YesNo"
            << head + QString::fromUtf8(
                          "Update available: v1.8.0\n\nServer: v2\nSTT: s\nLLM: l\n\n📣 News\n\nClick "
                          "YES to download the update now, NO to close.");
        QTest::newRow("notice link offered")
            << "notjson"
            << R"({"banner":{"lines":["One",{"text":"Two","url":"https://x"}],"url":"https://n.example"}})"
            << "YesNo" << head + "Could not check for updates\n\nOne\nTwo\n\nClick YES to open the link, NO to close.";
        QTest::newRow("notice with empty url: plain alert")
            << "500"
            << R"({"banner":{"text":"  Hello  ","url":""}})"
            << "Alert" << head + "Could not check for updates\n\n  Hello  ";
        QTest::newRow("health answer that is not an object") << R"(["1.9.0"])"
                                                             << "{}"
                                                             << "Alert" << head + "Could not check for updates";
    }

    void about() {
        QFETCH(QString, health);
        QFETCH(QString, banner);
        QFETCH(QString, kind);
        QFETCH(QString, message);
        // One server for every row: stopping a server waits out the client's kept-alive connection.
        struct Scripted {
            testing::LoopbackServer server;
            std::mutex mutex;
            std::string health, banner, health_query, banner_query;
            std::atomic<int> banner_calls{0};
        };
        static Scripted* proxy_state = [] {
            auto* st = new Scripted;
            st->server.server.Get("/health", [st](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(st->mutex);
                st->health_query = req.get_param_value("platform");
                if (st->health == "500") {
                    res.status = 500;
                } else {
                    res.set_content(st->health == "notjson" ? std::string("<html>") : st->health, "application/json");
                }
            });
            st->server.server.Get("/v1/banner", [st](const httplib::Request& req, httplib::Response& res) {
                ++st->banner_calls;
                std::lock_guard lock(st->mutex);
                st->banner_query = req.get_param_value("platform") + "&" + req.get_param_value("tier") + "&" +
                                   req.get_param_value("app_version");
                res.set_content(st->banner, "application/json");
            });
            st->server.start();
            return st;
        }();
        {
            std::lock_guard lock(proxy_state->mutex);
            proxy_state->health = health.toStdString();
            proxy_state->banner = banner.toStdString();
        }
        proxy_state->banner_calls = 0;
        auto& proxy = proxy_state->server;
        auto& query_mutex = proxy_state->mutex;
        auto& health_query = proxy_state->health_query;
        auto& banner_query = proxy_state->banner_query;
        auto& banner_calls = proxy_state->banner_calls;
        config_->set("proxy_url", proxy.url() + "//");
        std::vector<ui::DialogRequest> seen;
        ui::set_dialog_hook([&](const ui::DialogRequest& r) {
            seen.push_back(r);
            return ui::DialogAnswer{false, std::nullopt};
        });
        auto& tray = make_tray();
        LogCapture logs;
        auto done = run_worker([&] {
            tray._about_dialog();
            return true;
        });
        QVERIFY(wait_ready(done, 10000));
        QCOMPARE(seen.size(), size_t(1));
        QCOMPARE(seen[0].kind, kind == "Alert" ? ui::DialogRequest::Kind::Alert : ui::DialogRequest::Kind::YesNo);
        QCOMPARE(seen[0].title, std::string("About Ombrel v1.7.1"));
        QCOMPARE(QString::fromStdString(seen[0].message), message);
        {
            std::lock_guard lock(query_mutex);
            QCOMPARE(health_query, std::string("linux"));
            QCOMPARE(banner_query, std::string("linux&all&1.7.1"));
        }
        QCOMPARE(logs.contains("Update check failed: "), message.contains("Could not check"));
        // A fetched notice becomes the held one; the next About does not fetch again.
        const bool fetched = tray.held_banner().has_value();
        QCOMPARE(fetched, banner.contains("\"banner\":{"));
        if (fetched) {
            seen.clear();
            auto second = run_worker([&] {
                tray._about_dialog();
                return true;
            });
            QVERIFY(wait_ready(second, 10000));
            QCOMPARE(banner_calls.load(), 1);
        }
    }

    void update_download() {
        testing::LoopbackServer proxy;
        std::atomic<bool> missing{false};
        proxy.server.Get("/download/ombrel_latest_amd64.deb", [&](const httplib::Request&, httplib::Response& res) {
            if (missing) {
                res.status = 404;
                res.set_content("not here", "text/plain");
                return;
            }
            res.set_content(std::string(200000, 'D'), "application/vnd.debian.binary-package");
        });
        proxy.start();
        config_->set("proxy_url", proxy.url());
        auto& tray = make_tray();
        auto icon = std::make_shared<RecordingIcon>();
        tray_state::set_tray_icon(icon);
        const std::string target = home_->dir() + "/Downloads/ombrel_1.8.0_amd64.deb";
        LogCapture logs;
        for (int round = 0; round < 2; ++round) {  // the second download overwrites the first
            auto done = run_worker([&] {
                tray._download_update("1.8.0");
                return true;
            });
            QVERIFY(wait_ready(done, 10000));
            QCOMPARE(std::filesystem::file_size(target), std::uintmax_t(200000));
        }
        QVERIFY(!std::filesystem::exists(target + ".part"));
        QVERIFY(logs.has(log::Level::Info, "Update saved to " + target));
        QCOMPARE(desktop_->shown_files(), (std::vector<std::string>{target, target}));
        auto balloons = icon->snapshot();
        QCOMPARE(balloons[0], (std::pair<std::string, std::string>{"Downloading update", "Fetching v1.8.0..."}));
        QCOMPARE(balloons[1], (std::pair<std::string, std::string>{
                                  "Update downloaded", "Open ombrel_1.8.0_amd64.deb from Downloads to install"}));

        missing = true;
        auto failed = run_worker([&] {
            tray._download_update("1.9.0");
            return true;
        });
        QVERIFY(wait_ready(failed, 10000));
        QVERIFY(!std::filesystem::exists(home_->dir() + "/Downloads/ombrel_1.9.0_amd64.deb"));
        QVERIFY(!std::filesystem::exists(home_->dir() + "/Downloads/ombrel_1.9.0_amd64.deb.part"));
        QVERIFY(logs.has(log::Level::Warning, "In-app update download failed, opening browser: HTTP 404"));
        QTRY_COMPARE(desktop_->opened(), std::vector<std::string>{proxy.url()});
        QCOMPARE(icon->snapshot().back().first, std::string("Download failed"));

        // A version text that is not a plain version never names a file.
        missing = false;
        auto traversal = run_worker([&] {
            tray._download_update("../../evil");
            return true;
        });
        QVERIFY(wait_ready(traversal, 10000));
        QVERIFY(!std::filesystem::exists(home_->dir() + "/evil_amd64.deb"));
        QVERIFY(
            logs.contains("In-app update download failed, opening browser: the version text is not a plain version"));
    }

    void startup_notice_fetch() {
        testing::LoopbackServer proxy;
        proxy.server.Get("/v1/banner", [&](const httplib::Request& req, httplib::Response& res) {
            QCOMPARE(req.get_param_value("platform"), std::string("linux"));
            res.set_content(R"({"banner":{"id":"b1","text":"Fresh notice","url":"https://n.example"}})",
                            "application/json");
        });
        proxy.start();
        config_->set("proxy_url", proxy.url());
        auto& tray = make_tray();
        tray.start();
        QTRY_VERIFY_WITH_TIMEOUT(find_action(tray.menu(), QString::fromStdString(fire() + " Fresh notice")) != nullptr,
                                 5000);
    }
};

QTEST_MAIN(TrayTest)
#include "tray_test.moc"
