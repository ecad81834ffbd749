// Desktop notifications against a stand-in notification service on a private session bus: the
// calls and their hints, one notification per kind, and the balloon when no service answers.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <thread>
#include <vector>

#include "ombrel/app/tray_state.h"
#include "ombrel/base/json.h"
#include "ombrel/ui/notifications.h"
#include "ombrel/ui/tray.h"
#include "ui/tray_fixture.h"

using namespace ombrel;

namespace {

const QString HERE = QStringLiteral(OMBREL_SOURCE_DIR "/tests");

}  // namespace

class NotificationsTest : public QObject, ombrel::testing::TrayFixture {
    Q_OBJECT

    QTemporaryDir dir_;
    QProcess bus_;
    QProcess service_;

    std::unique_ptr<ui::Notifier> notifier_;

    QString calls_path() const { return dir_.filePath("calls.jsonl"); }

    void start_service() {
        const QString ready = dir_.filePath("ready");
        QFile::remove(ready);
        service_.start("/usr/bin/python3", {HERE + "/ui/notification_standin.py", ready, calls_path()});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ready), 10000);
    }
    void stop_service() {
        service_.terminate();
        service_.waitForFinished(5000);
    }

    // The Notify calls the stand-in has seen, oldest first.
    std::vector<Json> calls() const {
        std::vector<Json> out;
        QFile f(calls_path());
        if (!f.open(QIODevice::ReadOnly)) {
            return out;
        }
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (!line.trimmed().isEmpty()) {
                out.push_back(Json::parse(line.toStdString()));
            }
        }
        return out;
    }
    // Waits until at least `n` calls arrived and the event loop had time for their replies.
    std::vector<Json> wait_calls(std::size_t n) {
        QElapsedTimer t;
        t.start();
        while (calls().size() < n && t.elapsed() < 5000) {
            QTest::qWait(20);
        }
        QTest::qWait(100);
        return calls();
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // A bus of this test's own, before anything in the process connects to a session bus.
        bus_.start("/usr/bin/dbus-daemon",
                   {"--config-file=" + HERE + "/wayland/session-bus.conf", "--nofork", "--print-address=1"});
        QVERIFY(bus_.waitForReadyRead(10000));
        const QByteArray address = bus_.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        start_service();
    }
    void cleanupTestCase() {
        stop_service();
        bus_.terminate();
        bus_.waitForFinished(5000);
    }
    void init() {
        QFile::remove(calls_path());
        notifier_ = std::make_unique<ui::Notifier>();
    }

    void a_call_names_the_program_and_its_desktop_entry() {
        notifier_->notify("proxy", "Ombrel — Dictation failed", "Can't reach the server");
        const auto seen = wait_calls(1);
        QCOMPARE(seen.size(), std::size_t(1));
        const Json& c = seen[0];
        QCOMPARE(c["app_name"].get<std::string>(), std::string("Ombrel"));
        QCOMPARE(c["app_icon"].get<std::string>(), std::string("ombrel"));
        QCOMPARE(c["summary"].get<std::string>(), std::string("Ombrel — Dictation failed"));
        QCOMPARE(c["body"].get<std::string>(), std::string("Can't reach the server"));
        QCOMPARE(c["replaces_id"].get<int>(), 0);
        // The desktop entry is the installed .desktop file's name, which lets the desktop show
        // the program's name and icon and group its notifications.
        QCOMPARE(c["hints"]["desktop-entry"].get<std::string>(), std::string("org.ombrel.Ombrel"));
        QCOMPARE(c["hint_types"]["desktop-entry"].get<std::string>(), std::string("String"));
        QCOMPARE(c["hints"]["urgency"].get<int>(), 1);
        QCOMPARE(c["hint_types"]["urgency"].get<std::string>(), std::string("Byte"));
        QCOMPARE(c["expire_timeout"].get<int>(), 10000);
    }

    void one_notification_per_kind() {
        notifier_->notify("mic", "No microphone", "first");
        const int mic_id = wait_calls(1).at(0)["id"].get<int>();
        notifier_->notify("mic", "No microphone", "second");
        notifier_->notify("key", "No API key", "other kind");
        const auto seen = wait_calls(3);
        QCOMPARE(seen.size(), std::size_t(3));
        QCOMPARE(seen[1]["body"].get<std::string>(), std::string("second"));
        QCOMPARE(seen[1]["replaces_id"].get<int>(), mic_id);
        QCOMPARE(seen[2]["replaces_id"].get<int>(), 0);
        QVERIFY(seen[2]["id"].get<int>() != mic_id);
    }

    void a_burst_from_several_threads_leaves_one_notification() {
        // Three failures in a row, before the service has answered the first: none of them may
        // open a second notification, and the newest text is the one left on screen.
        std::vector<std::thread> threads;
        for (int i = 1; i <= 3; ++i) {
            threads.emplace_back(
                [this, i] { notifier_->notify("mic", "No microphone", "failure " + std::to_string(i)); });
            threads.back().join();
        }
        const auto seen = wait_calls(2);
        QVERIFY(!seen.empty());
        const int id = seen[0]["id"].get<int>();
        for (std::size_t i = 1; i < seen.size(); ++i) {
            QCOMPARE(seen[i]["replaces_id"].get<int>(), id);
        }
        QCOMPARE(seen.back()["body"].get<std::string>(), std::string("failure 3"));
    }

    void the_core_balloons_reach_the_bus_through_the_tray() {
        set_up();
        auto& tray = make_tray(services());
        tray.start();
        // The offscreen platform has no tray host: that is told first.
        QCOMPARE(wait_calls(1).at(0)["summary"].get<std::string>(),
                 std::string("Ombrel is running without a tray icon"));
        tray_state_->notify("Started the local Ombrel proxy.", "Ombrel");
        const auto seen = wait_calls(2);
        QCOMPARE(seen.size(), std::size_t(2));
        QCOMPARE(seen[1]["summary"].get<std::string>(), std::string("Ombrel"));
        QCOMPARE(seen[1]["body"].get<std::string>(), std::string("Started the local Ombrel proxy."));
        tear_down();
    }

    void without_a_service_the_fallback_shows_it() {
        notifier_->notify("mic", "No microphone", "before");
        QVERIFY(!wait_calls(1).empty());
        stop_service();
        std::vector<std::pair<QString, QString>> shown;
        notifier_->set_fallback([&](const QString& t, const QString& b) { shown.emplace_back(t, b); });
        notifier_->notify("mic", "No microphone", "nobody listens");
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), std::size_t(1), 5000);
        QCOMPARE(shown[0].first, QString("No microphone"));
        QCOMPARE(shown[0].second, QString("nobody listens"));
        // Once a service is back, the kind starts afresh instead of naming a lost id.
        start_service();
        notifier_->notify("mic", "No microphone", "back");
        const auto seen = wait_calls(2);
        QCOMPARE(seen.back()["body"].get<std::string>(), std::string("back"));
        QCOMPARE(seen.back()["replaces_id"].get<int>(), 0);
        QCOMPARE(shown.size(), std::size_t(1));
    }
};

QTEST_MAIN(NotificationsTest)
#include "notifications_test.moc"
