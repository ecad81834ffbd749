// About, the update download and the start-up notice fetch.
#include <QTest>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "ombrel/base/log.h"
#include "ombrel/fake/tray.h"
#include "testing/log_capture.h"
#include "testing/loopback.h"
#include "ui/tray_fixture.h"
#include "ui/ui_testing.h"

using namespace ombrel;
using ombrel::testing::find_action;
using ombrel::testing::fire;
using ombrel::testing::LogCapture;
using ombrel::testing::run_worker;
using ombrel::testing::wait_ready;

// Each slot runs the real tray code against a loopback HTTP server and takes the place of the user
// and the desktop: dialogs are answered by a hook, and shown files, opened links and balloons are
// read back from fakes. The tray calls run on a worker, and the slot waits for its future before
// checking anything.
class AboutTest : public QObject, public ombrel::testing::TrayFixture {
    Q_OBJECT

  private slots:
    // Qt Test calls init and cleanup around every data row as well as every plain slot, so each
    // row of about() gets a new fixture while its static server stays.
    void init() { set_up(); }
    void cleanup() { tear_down(); }

    void about_data() {
        QTest::addColumn<QString>("health");  // body, or "500" / "notjson"
        QTest::addColumn<QString>("banner");  // the /v1/banner body
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        const QString head = "Ombrel v1.7.1\nPush-to-talk dictation for any app\n\n";
        // Without latest_client_version the client counts as up to date, and the missing llm_model
        // shows as a question mark.
        QTest::newRow("no latest version: up to date, plain alert")
            << R"({"version":"2.3.0","stt_model":"whisper-large-v3-turbo"})"
            << R"({"banner":null})"
            << "Alert" << head + "You're on the latest version\n\nServer: v2.3.0\nSTT: whisper-large-v3-turbo\nLLM: ?";
        // 1.7.0 is older than the running 1.7.1, so a differing version alone must not offer a
        // download.
        QTest::newRow("older server value: no download")
            << R"({"latest_client_version":"1.7.0","version":"2","stt_model":"s","llm_model":"l"})"
            << "{}"
            << "Alert" << head + "You're on the latest version\n\nServer: v2\nSTT: s\nLLM: l";
        // There is one YES button and two candidates for it. The update gets the button, and the
        // notice is still shown as text, without its link.
        QTest::newRow("update wins over the notice link")
            << R"({"latest_client_version":"1.8.0","version":"2","stt_model":"s","llm_model":"l"})"
            << R"({"banner":{"text":"News","emoji":"📣","url":"https://n.example"}})"
            << "YesNo"
            << head + QString::fromUtf8(
                          "Update available: v1.8.0\n\nServer: v2\nSTT: s\nLLM: l\n\n📣 News\n\nClick "
                          "YES to download the update now, NO to close.");
        // 1.10.0 has to be compared number by number: as text it would sort before 1.7.1 and the
        // update would be missed. The leading v must not be doubled in the output either.
        QTest::newRow("versions the server writes with v are shown with one")
            << R"({"latest_client_version":"v1.10.0","version":"v2.1","stt_model":"s","llm_model":"l"})"
            << "{}"
            << "YesNo"
            << head +
                   "Update available: v1.10.0\n\nServer: v2.1\nSTT: s\nLLM: l\n\nClick YES to download the update "
                   "now, NO to close.";
        // A failed health check does not hold back the notice. Its lines may be plain strings or
        // objects with a text, and the link offered depends on the url of the banner itself.
        QTest::newRow("notice link offered")
            << "notjson"
            << R"({"banner":{"lines":["One",{"text":"Two","url":"https://x"}],"url":"https://n.example"}})"
            << "YesNo" << head + "Could not check for updates\n\nOne\nTwo\n\nClick YES to open the link, NO to close.";
        // An empty url counts as no link, so there is nothing to ask. The blanks around the text
        // are kept.
        QTest::newRow("notice with empty url: plain alert")
            << "500"
            << R"({"banner":{"text":"  Hello  ","url":""}})"
            << "Alert" << head + "Could not check for updates\n\n  Hello  ";
        // This parses as JSON but is an array, so it must end like a failed check and not read
        // 1.9.0 as a version.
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
            // Atomic because the handler raises it before taking the mutex, while the test thread
            // resets and reads it.
            std::atomic<int> banner_calls{0};
        };
        // Built by the first row and never deleted, so the handlers' pointer stays valid for all
        // later rows. The handlers must not capture a row's locals, which are gone by the next
        // row; each row passes its data in through the struct.
        static Scripted* proxy_state = [] {
            auto* st = new Scripted;
            st->server.server.Get("/health", [st](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(st->mutex);
                st->health_query = req.get_param_value("platform");
                // "500" and "notjson" are markers from the data table, turned here into an error
                // status and a body that does not parse; other values are sent as they are.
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
            // The handlers run on the server's threads, so the texts are swapped under the same
            // lock they read them with.
            std::lock_guard lock(proxy_state->mutex);
            proxy_state->health = health.toStdString();
            proxy_state->banner = banner.toStdString();
        }
        // The counter is shared by all rows, and the check at the end expects the count of this
        // row alone.
        proxy_state->banner_calls = 0;
        auto& proxy = proxy_state->server;
        auto& query_mutex = proxy_state->mutex;
        auto& health_query = proxy_state->health_query;
        auto& banner_query = proxy_state->banner_query;
        auto& banner_calls = proxy_state->banner_calls;
        // The proxy address ends in two extra slashes, and the requests still have to arrive at
        // exactly /health and /v1/banner.
        config_->set("proxy_url", proxy.url() + "//");
        std::vector<ui::DialogRequest> seen;
        const ui::Dialogs dialogs([&](const ui::DialogRequest& r) {
            seen.push_back(r);
            // The hook answers no, which in the dialog's own words means close, so the YesNo rows
            // start no download and open no link.
            return ui::DialogAnswer{false, std::nullopt};
        });
        auto with_dialogs = services();
        with_dialogs.dialogs = dialogs;
        auto& tray = make_tray(with_dialogs);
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
        // The warning must be logged in exactly the rows whose text says the check failed, and be
        // absent from the others.
        QCOMPARE(logs.has("Update check failed: "), message.contains("Could not check"));
        // A fetched notice becomes the held one; the next About does not fetch again.
        const bool fetched = tray.held_banner().has_value();
        // A notice is held only when the server sent a banner object; {"banner":null} and {} leave
        // none.
        QCOMPARE(fetched, banner.contains("\"banner\":{"));
        if (fetched) {
            seen.clear();
            auto second = run_worker([&] {
                tray._about_dialog();
                return true;
            });
            QVERIFY(wait_ready(second, 10000));
            // Still 1 after two dialogs: the second one used the held notice.
            QCOMPARE(banner_calls.load(), 1);
        }
    }

    void update_download() {
        testing::LoopbackServer proxy;
        // Flipped by the test between downloads and read by the handler on a server thread, hence
        // atomic.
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
        auto icon = std::make_shared<fake::FakeTrayIcon>();
        tray_state_->set_tray_icon(icon);
        // The server's file has a fixed "latest" name; the saved file is named after the version
        // passed in.
        const std::string target = home_->dir() + "/Downloads/ombrel_1.8.0_amd64.deb";
        LogCapture logs;
        for (int round = 0; round < 2; ++round) {  // the second download overwrites the first
            auto done = run_worker([&] {
                tray._download_update("1.8.0");
                return true;
            });
            QVERIFY(wait_ready(done, 10000));
            // The full 200000 bytes must be there after both rounds; a second download appended to
            // the first would give 400000.
            QCOMPARE(std::filesystem::file_size(target), std::uintmax_t(200000));
        }
        // The .part name may exist during a download but must be gone once it has finished.
        QVERIFY(!std::filesystem::exists(target + ".part"));
        QVERIFY(logs.has(log::Level::Info, "Update saved to " + target));
        // Listed twice because each of the two rounds shows its finished file to the user.
        QCOMPARE(desktop_->shown_files(), (std::vector<std::string>{target, target}));
        auto balloons = icon->notes();
        QCOMPARE(balloons[0], std::string("Downloading update|Fetching v1.8.0..."));
        QCOMPARE(balloons[1], std::string("Update downloaded|Open ombrel_1.8.0_amd64.deb from Downloads to install"));

        // From here the server answers 404. The error body must not end up on disk under the final
        // or the .part name, and the user is sent to the browser instead.
        missing = true;
        auto failed = run_worker([&] {
            tray._download_update("1.9.0");
            return true;
        });
        QVERIFY(wait_ready(failed, 10000));
        QVERIFY(!std::filesystem::exists(home_->dir() + "/Downloads/ombrel_1.9.0_amd64.deb"));
        QVERIFY(!std::filesystem::exists(home_->dir() + "/Downloads/ombrel_1.9.0_amd64.deb.part"));
        QVERIFY(logs.has(log::Level::Warning, "In-app update download failed, opening browser: HTTP 404"));
        // Polled, since the browser call may come after the worker's future is ready. The page
        // opened is the proxy address itself.
        QTRY_COMPARE(desktop_->opened(), std::vector<std::string>{proxy.url()});
        // rfind with position 0 compares only at the start, so this checks the balloon's title and
        // leaves its message open.
        QVERIFY(icon->notes().back().rfind("Download failed|", 0) == 0);

        // A version text that is not a plain version never names a file.
        missing = false;
        // The server would deliver the file again, so the refusal has to come from the version
        // text alone. It ends in the same browser fallback as a failed download.
        auto traversal = run_worker([&] {
            tray._download_update("../../evil");
            return true;
        });
        QVERIFY(wait_ready(traversal, 10000));
        QVERIFY(!std::filesystem::exists(home_->dir() + "/evil_amd64.deb"));
        QVERIFY(logs.has("In-app update download failed, opening browser: the version text is not a plain version"));
    }

    void startup_notice_fetch() {
        testing::LoopbackServer proxy;
        proxy.server.Get("/v1/banner", [&](const httplib::Request& req, httplib::Response& res) {
            // On a mismatch QCOMPARE leaves this handler, not the slot; the notice is then not
            // sent and the wait below runs out as well.
            QCOMPARE(req.get_param_value("platform"), std::string("linux"));
            res.set_content(R"({"banner":{"id":"b1","text":"Fresh notice","url":"https://n.example"}})",
                            "application/json");
        });
        proxy.start();
        config_->set("proxy_url", proxy.url());
        auto& tray = make_tray();
        tray.start();
        // start() does not hand back the result of the fetch, so the menu is searched again and
        // again for up to 5 seconds until the notice appears as an entry.
        QTRY_VERIFY_WITH_TIMEOUT(find_action(tray.menu(), QString::fromStdString(fire() + " Fresh notice")) != nullptr,
                                 5000);
    }
};

QTEST_MAIN(AboutTest)
#include "about_test.moc"
