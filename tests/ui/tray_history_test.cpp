// The tray's Recent Dictations menu and replay.
#include <QTest>
#include <chrono>
#include <mutex>

#include "ombrel/base/log.h"
#include "ombrel/base/text.h"
#include "ombrel/fake/tray.h"
#include "ombrel/settings/history.h"
#include "testing/log_capture.h"
#include "testing/loopback.h"
#include "ui/tray_fixture.h"
#include "ui/ui_testing.h"

using namespace ombrel;
using ombrel::testing::find_action;
using ombrel::testing::labels;
using ombrel::testing::LogCapture;
using ombrel::testing::run_worker;
using ombrel::testing::submenu;
using ombrel::testing::wait_ready;

// The menu test drives the tray through history.json and menu clicks. The replay tests call
// _do_replay() on a worker thread, first against a scripted replay function and then against a
// local HTTP server, and judge it by the calls made and the text pasted.
class TrayHistoryTest : public QObject, public ombrel::testing::TrayFixture {
    Q_OBJECT

  private slots:
    void init() { set_up(); }
    void cleanup() { tear_down(); }

    void history_menu() {
        auto& tray = make_tray();
        tray.start();
        QCOMPARE(labels(submenu(tray.menu(), "Recent Dictations")), QStringList{"(empty \u2014 start dictating)"});
        // The placeholder is a real menu item, so it has to be disabled or it could be clicked
        // like a dictation.
        QVERIFY(!submenu(tray.menu(), "Recent Dictations")->actions()[0]->isEnabled());

        Json entries = Json::array();
        const double now =
            double(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count());
        // 55 entries, five more than the menu shows, so the cut-off is exercised. Each is a minute
        // older than the one before, which makes entry 0 the newest and the one expected on top.
        for (int i = 0; i < 55; ++i) {
            entries.push_back(Json{{"timestamp", now - 60.0 * i},
                                   {"raw_text", "entry number " + std::to_string(i) + " with enough words"},
                                   {"word_count", 6}});
        }
        home_->write("history.json", entries.dump(2));
        // The file was written behind the tray's back, so the menu is rebuilt by hand before it is
        // read.
        tray._refresh_menu();
        QStringList items = labels(submenu(tray.menu(), "Recent Dictations"));
        QCOMPARE(items.size(), 52);  // the 50 newest, a separator, "Clear all"
        QVERIFY(items[0].contains("entry number 0 "));
        QCOMPARE(items[50], QString("---"));
        QCOMPARE(items[51], QString("Clear all"));
        // No refresh follows this click: the action itself has to empty the store and rebuild the
        // menu.
        find_action(submenu(tray.menu(), "Recent Dictations"), "Clear all")->trigger();
        QCOMPARE(labels(submenu(tray.menu(), "Recent Dictations")), QStringList{"(empty \u2014 start dictating)"});
        QVERIFY(stores.history->get_recent().empty());
    }

    void replay_data() {
        QTest::addColumn<bool>("templates_enabled");
        // One string for each expected call, split at "|". "raw|rate_limited" is the text "raw"
        // with that cleanup_error; "Dear Sir|" has no error; "|" is an empty text.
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
        // The retry pause, kept short for the test. The elapsed-time check below relies on the
        // same 200 ms.
        s.replay_retry_delay_ms = 200;
        std::vector<std::pair<std::string, bool>> calls;
        s.replay = [&](const std::string& raw, const Config&, const std::string& prompt, bool cleanup) -> Json {
            // Recorded before anything can throw, so a failed call counts towards expected_calls
            // too.
            calls.emplace_back(prompt, cleanup);
            if (raw != "the raw words") {
                throw std::runtime_error("unexpected raw text");
            }
            // The first call takes answers[0], the second answers[1]. A row therefore needs as
            // many answers as the calls it expects.
            const QString a = answers[int(calls.size()) - 1];
            if (a == "throw") {
                throw std::runtime_error("connection refused");
            }
            Json r{{"text", a.section('|', 0, 0).toStdString()}};
            // The key is left out altogether when there is no error, as in "Hello there|", rather
            // than set to an empty string.
            if (!a.section('|', 1).isEmpty()) {
                r["cleanup_error"] = a.section('|', 1).toStdString();
            }
            return r;
        };
        auto& tray = make_tray(s);
        auto icon = std::make_shared<fake::FakeTrayIcon>();
        // Balloons go to this fake icon, whose notes() are read at the end.
        tray_state_->set_tray_icon(icon);
        LogCapture logs;
        const auto started = std::chrono::steady_clock::now();
        auto done = run_worker([&] {
            tray._do_replay("the raw words");
            return true;
        });
        // Must pass before calls is read: the worker fills that vector without a lock.
        QVERIFY(wait_ready(done));
        const auto elapsed = std::chrono::steady_clock::now() - started;
        QCOMPARE(int(calls.size()), expected_calls);
        for (const auto& [prompt, cleanup] : calls) {
            QCOMPARE(cleanup, templates_enabled);
            // Turning templates off has to show in both arguments: cleanup is false and the prompt
            // is empty. With templates on, the prompt must hold something.
            QCOMPARE(prompt.empty(), !templates_enabled);
        }
        // Two calls mean one retry, so at least one full pause must lie between start and end.
        if (expected_calls == 2) {
            QVERIFY(elapsed >= std::chrono::milliseconds(200));
            QVERIFY(logs.has(log::Level::Info, "Replay rate-limited on attempt 1, retrying after 2s"));
        }
        const auto pasted = pastes();
        if (expected_paste.isEmpty()) {
            QVERIFY(pasted.empty());
        } else {
            QCOMPARE(pasted, std::vector<std::string>{expected_paste.toStdString()});
            // The count is taken from the pasted text, where the trailing space adds no word:
            // "Hello there " logs 2 words.
            QVERIFY(logs.has(
                log::Level::Info,
                fmt::format("Replayed {} words", text::split_whitespace(expected_paste.toStdString()).size())));
        }
        const auto balloons = icon->notes();
        QCOMPARE(balloons.size(), size_t(balloon ? 1 : 0));
        if (balloon) {
            QCOMPARE(balloons[0],
                     std::string("Template not applied|Groq is rate-limited right now. Try again in a minute."));
            QVERIFY(logs.has(log::Level::Warning,
                             "Replay rate-limited after retry \u2014 refusing to paste un-templated text"));
            // The refusal also raises one message box besides the balloon. It is polled for, since
            // it may appear after the worker has finished.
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
        // The handler runs on a thread of the server, hence the atomic counters and the mutex
        // around bodies.
        proxy.server.Post("/v1/replay", [&](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(body_mutex);
                bodies.push_back(req.body);
            }
            const int n = ++calls;
            // Only the first request is limited at first, so one replay takes two requests:
            // limited, then accepted.
            const bool limited = always_limited || n == 1;
            res.set_content(limited ? R"({"text":"Dear team, the plan is set.","cleanup_error":"rate_limited"})"
                                    : R"({"text":"Dear team, the plan is set.","word_count":6})",
                            "application/json");
        });
        proxy.start();
        // The extra slash checks that a proxy address ending in "/" still reaches the /v1/replay
        // route.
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
        // The same tray is used again, so the counts carry on: two more requests make 4, while the
        // paste list stays at the one text from the first replay.
        auto again = run_worker([&] {
            tray._do_replay("dear team the plan is set");
            return true;
        });
        QVERIFY(wait_ready(again, 10000));
        QCOMPARE(calls.load(), 4);
        QCOMPARE(pastes().size(), size_t(1));
    }
};

QTEST_MAIN(TrayHistoryTest)
#include "tray_history_test.moc"
