// The local mode settings window: what Save writes, what a test sends, a slow probe.
#include <QTest>
#include <atomic>
#include <memory>

#include <thread>

#include "ombrel/settings/api_key.h"
#include "ombrel/ui/dialogs.h"
#include "ombrel/ui/local_settings.h"
#include "testing/temp_home.h"
#include "ui/ui_testing.h"

using namespace ombrel;
using ombrel::testing::save_artifact;

// Each test opens the settings window over a temporary home whose config.json and in-memory Config
// start from the same stored_config() value. It then works the widgets and compares what the
// window shows, what the file holds and what the shared Config returns. The probe tests pass in
// their own test function, which spins on an atomic flag, so the test decides when the probe ends.
// The std::string metatype is declared because the data tables carry columns of that type.
Q_DECLARE_METATYPE(std::string)

namespace {

// The providers have different keys, so a key found in a widget or in the file tells which block
// it came from. Only the custom block has a URL.
Json stored_config() {
    Json c = Json::object();
    c["mode"] = "cloud";
    c["active_provider"] = "openai";
    c["providers"] = Json{{"openai", {{"key", "sk-open"}, {"model", "gpt-4o-mini"}}},
                          {"groq", {{"key", "gsk-groq"}, {"model", "llama"}}},
                          {"custom", {{"key", ""}, {"model", "local-model"}, {"url", "http://stored/v1"}}}};
    // The labels are not changed through any widget used here. They are stored so that a Save
    // which rebuilt the block, instead of changing only "enabled", would be noticed.
    c["redaction"] = Json{{"enabled", true}, {"labels", {"person name"}}};
    return c;
}

// Turns a provider id into an index for the window's provider box, which relies on the box listing
// PROVIDER_CHOICES in the same order. An id that is not listed gives -1, which would leave the box
// with no selection.
int provider_index(const std::string& id) {
    for (std::size_t i = 0; i < ui::PROVIDER_CHOICES().size(); ++i) {
        if (ui::PROVIDER_CHOICES()[i].second == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

class LocalSettingsTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs before each test and each data row, so no row sees what an earlier one saved. The home
    // must exist before the file can be written into it.
    void init() {
        home_ = std::make_unique<testing::TempHome>();
        home_->write("config.json", stored_config().dump(4) + "\n");
        config_ = std::make_unique<Config>(stored_config());
    }

    // The windows go first because they were opened on *config_, and the Config must outlive them.
    // Resetting it earlier would leave an open window with a dangling reference.
    void cleanup() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            w->close();
        }
        // Runs the event loop so that deletions deferred by close() happen while the Config and
        // the home still exist.
        QTest::qWait(10);
        config_.reset();
        home_.reset();
    }

    void opens_with_the_stored_values() {
        auto* w = ui::_on_local_mode_settings(*config_, tray_);
        QCOMPARE(w->windowTitle(), QString("Local Mode Settings"));
        QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(!w->local_box()->isChecked());
        QVERIFY(w->redaction_box()->isChecked());
        QCOMPARE(w->provider_box()->currentText(), QString("OpenAI"));
        QCOMPARE(w->key_edit()->text(), QString("sk-open"));
        QCOMPARE(w->key_edit()->echoMode(), QLineEdit::Password);
        // The URL entry shows the custom provider's URL even though OpenAI is the active one.
        QCOMPARE(w->url_edit()->text(), QString("http://stored/v1"));
        QCOMPARE(w->hint_label()->text().toStdString(), api_key::describe_provider_key_format("openai"));
        save_artifact(w, "local_mode_settings");
    }

    // "mistral" is not among the choices, so the box falls back to Groq while the key entry is
    // still filled from the mistral block. Saving then stores that key under groq: "gsk-groq" is
    // replaced by "m-key" and the active provider becomes groq.
    void unknown_provider_opens_on_groq_with_its_own_key() {
        Json c = stored_config();
        c["active_provider"] = "mistral";
        c["providers"]["mistral"] = Json{{"key", "m-key"}};
        Config config(c);
        auto* w = ui::_on_local_mode_settings(config, tray_);
        QCOMPARE(w->provider_box()->currentText(), QString("Groq (free)"));
        QCOMPARE(w->key_edit()->text(), QString("m-key"));
        QCOMPARE(w->hint_label()->text(), QString(""));
        w->save();
        Json file = stored_file();
        QCOMPARE(file["active_provider"].get<std::string>(), std::string("groq"));
        QCOMPARE(file["providers"]["groq"]["key"].get<std::string>(), std::string("m-key"));
    }

    // Each row gives what is entered, then what the file must hold. The same URL is typed in all
    // rows, so the last column shows whether the chosen provider lets it through.
    void save_writes_four_keys_data() {
        QTest::addColumn<std::string>("provider");
        QTest::addColumn<QString>("typed_key");
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("redact");
        QTest::addColumn<std::string>("stored_key");
        QTest::addColumn<std::string>("stored_custom_url");
        QTest::newRow("typed key, trimmed") << std::string("openai") << " sk-new " << true << false
                                            << std::string("sk-new") << std::string("http://stored/v1");
        QTest::newRow("empty key is stored empty")
            << std::string("groq") << "" << false << true << std::string("") << std::string("http://stored/v1");
        QTest::newRow("custom takes the URL entry") << std::string("custom") << "c-key" << true << true
                                                    << std::string("c-key") << std::string("http://typed/v1");
    }

    void save_writes_four_keys() {
        QFETCH(std::string, provider);
        QFETCH(QString, typed_key);
        QFETCH(bool, local);
        QFETCH(bool, redact);
        QFETCH(std::string, stored_key);
        QFETCH(std::string, stored_custom_url);
        auto* w = ui::_on_local_mode_settings(*config_, tray_);
        // The provider has to be chosen before the key is typed, because changing it refills the
        // key entry and would wipe the row's text.
        w->provider_box()->setCurrentIndex(provider_index(provider));
        w->key_edit()->setText(typed_key);
        w->url_edit()->setText("  http://typed/v1 ");
        w->local_box()->setChecked(local);
        w->redaction_box()->setChecked(redact);
        QTest::mouseClick(w->save_button(), Qt::LeftButton);

        Json file = stored_file();
        QCOMPARE(file["mode"].get<std::string>(), std::string(local ? "local" : "cloud"));
        QCOMPARE(file["active_provider"].get<std::string>(), provider);
        QCOMPARE(file["providers"][provider]["key"].get<std::string>(), stored_key);
        QCOMPARE(file["providers"]["custom"]["url"].get<std::string>(), stored_custom_url);
        // Models and the other blocks and redaction fields stay as stored.
        QCOMPARE(file["providers"]["openai"]["model"].get<std::string>(), std::string("gpt-4o-mini"));
        QCOMPARE(file["providers"]["custom"]["model"].get<std::string>(), std::string("local-model"));
        // The groq row stores an empty key over "gsk-groq", so the check for an untouched groq key
        // applies only to the other rows.
        if (provider != "groq") {
            QCOMPARE(file["providers"]["groq"]["key"].get<std::string>(), std::string("gsk-groq"));
        }
        QVERIFY(file["redaction"] == (Json{{"enabled", redact}, {"labels", {"person name"}}}));
        // The shared map follows, so the next dictation uses the new values.
        QVERIFY(config_->get("providers")[provider] == file["providers"][provider]);
        QCOMPARE(config_->get_string("mode"), file["mode"].get<std::string>());
        QVERIFY(config_->get("redaction") == file["redaction"]);
    }

    // The key entry belongs to the selected provider and is reloaded from its stored block, while
    // the URL entry is left alone. This keeps a key typed for one provider from being saved under
    // another.
    void changing_provider_drops_the_typed_key() {
        auto* w = ui::_on_local_mode_settings(*config_, tray_);
        w->key_edit()->setText("typed for openai");
        w->url_edit()->setText("http://kept");
        w->provider_box()->setCurrentIndex(provider_index("groq"));
        QCOMPARE(w->key_edit()->text(), QString("gsk-groq"));
        QCOMPARE(w->url_edit()->text(), QString("http://kept"));
        QCOMPARE(w->hint_label()->text().toStdString(), api_key::describe_provider_key_format("groq"));
        w->save();
        QCOMPARE(stored_file()["providers"]["groq"]["key"].get<std::string>(), std::string("gsk-groq"));
    }

    // The box is ticked first so that there is a change to discard. The raw file text is compared,
    // so even a rewrite with the same values in another layout would fail.
    void cancel_writes_nothing() {
        const std::string before = home_->read("config.json");
        auto* w = ui::_on_local_mode_settings(*config_, tray_);
        w->local_box()->setChecked(true);
        QTest::mouseClick(w->cancel_button(), Qt::LeftButton);
        QCOMPARE(home_->read("config.json"), before);
        QCOMPARE(config_->get_string("mode"), std::string("cloud"));
    }

    void probe_data() {
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("title");
        QTest::newRow("ok") << true << "Connection OK";
        QTest::newRow("failed") << false << "Connection failed";
    }

    void probe() {
        QFETCH(bool, success);
        QFETCH(QString, title);
        std::mutex mutex;
        std::vector<ui::DialogRequest> boxes;
        // Records the request and answers at once, so no real message box holds up the test.
        const ui::Dialogs dialogs([&](const ui::DialogRequest& r) {
            std::lock_guard lock(mutex);
            boxes.push_back(r);
            return ui::DialogAnswer{true, std::nullopt};
        });
        // Both are shared pointers captured by value, because the probe may still be running when
        // a failed check makes the test function return early.
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto seen = std::make_shared<std::pair<std::string, Json>>();
        const std::string before = home_->read("config.json");
        auto* w = ui::_on_local_mode_settings(
            *config_, tray_,
            [release, seen, success](const std::string& provider, const Json& block, double timeout_s) {
                seen->first = provider;
                seen->second = block;
                // The timeout is added to the recorded block so that one comparison further down
                // covers it together with the key, model and URL.
                seen->second["timeout"] = timeout_s;
                while (!release->load()) {  // a slow endpoint
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                // The message is 604 characters long, 600 times x and then "tail". The box must
                // show the first 500, so neither the last hundred x nor the tail appears.
                return std::pair<bool, std::string>{success, std::string(600, 'x') + "tail"};
            },
            dialogs);
        w->provider_box()->setCurrentIndex(provider_index("custom"));
        w->key_edit()->setText("  typed  ");
        w->url_edit()->setText(" http://typed/v1 ");
        QTest::mouseClick(w->test_button(), Qt::LeftButton);
        // The window keeps working while the probe runs, and says that it is testing.
        QTest::qWait(50);
        QVERIFY(w->probing());
        QVERIFY(!w->test_button()->isEnabled());
        QCOMPARE(w->test_button()->text(), QString("Testing…"));
        w->local_box()->setChecked(true);
        QVERIFY(w->local_box()->isChecked());
        release->store(true);
        // The result needs the event loop to reach the window, so this check and the next one keep
        // it running while they wait.
        QTRY_VERIFY(!w->probing());
        QTRY_COMPARE(boxes.size(), size_t(1));
        QCOMPARE(QString::fromStdString(boxes[0].title), title);
        QCOMPARE(boxes[0].message, std::string(500, 'x'));
        QCOMPARE(seen->first, std::string("custom"));
        // The probe gets the typed key and URL, trimmed, and the model from the stored block,
        // though nothing has been saved.
        QVERIFY2(seen->second ==
                     (Json{{"key", "typed"}, {"model", "local-model"}, {"url", "http://typed/v1"}, {"timeout", 10.0}}),
                 seen->second.dump().c_str());
        QVERIFY(w->test_button()->isEnabled());
        QCOMPARE(home_->read("config.json"), before);
    }

    // The window is closed while the probe still waits on the flag, and the probe is released only
    // after that, so its result arrives with no window left to show it.
    void probe_outliving_its_window_is_harmless() {
        const ui::Dialogs dialogs([](const ui::DialogRequest&) { return ui::DialogAnswer{true, std::nullopt}; });
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto* w = ui::_on_local_mode_settings(
            *config_, tray_,
            [release, finished](const std::string&, const Json&, double) {
                while (!release->load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                finished->store(true);
                return std::pair<bool, std::string>{true, "ok"};
            },
            dialogs);
        QTest::mouseClick(w->test_button(), Qt::LeftButton);
        w->close();
        QTest::qWait(20);
        release->store(true);
        QTRY_VERIFY(finished->load());
        QTest::qWait(50);  // the dropped update must not touch the deleted window
    }

  private:
    app::TrayState tray_{nullptr};
    // config.json as the program reads it (secrets unsealed).
    Json stored_file() const { return config::load_config(home_->path("config.json")); }
    std::unique_ptr<testing::TempHome> home_;
    std::unique_ptr<Config> config_;
};

QTEST_MAIN(LocalSettingsTest)
#include "local_settings_test.moc"
