#pragma once
// Helpers for window tests: finding the windows a worker opened, running workers while the
// main thread keeps the event loop going, and saving screenshots as test artefacts.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace ombrel::testing {

// The first visible top-level widget of type W that `accept` accepts, waiting up to timeout_ms
// while events are processed; null when none appears.
template <typename W>
W* wait_for_window(std::function<bool(W*)> accept = {}, int timeout_ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeout_ms) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* typed = qobject_cast<W*>(w);
            if (typed != nullptr && typed->isVisible() && (!accept || accept(typed))) {
                return typed;
            }
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(10);
    }
    return nullptr;
}

// Starts `fn` on a worker thread; the result arrives through the future.
template <typename F>
auto run_worker(F fn) -> std::future<decltype(fn())> {
    return std::async(std::launch::async, std::move(fn));
}

// Processes events until the future is ready; false on time-out.
template <typename T>
bool wait_ready(std::future<T>& future, int timeout_ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (timer.elapsed() > timeout_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

// Saves a screenshot of `w` as <OMBREL_TEST_ARTIFACTS>/<name>.png when the variable is set.
inline void save_artifact(QWidget* w, const std::string& name) {
    const QByteArray dir = qgetenv("OMBREL_TEST_ARTIFACTS");
    if (dir.isEmpty() || w == nullptr) {
        return;
    }
    QDir().mkpath(QString::fromUtf8(dir));
    w->grab().save(QString::fromUtf8(dir) + "/" + QString::fromStdString(name) + ".png");
}

// Saves an image as <OMBREL_TEST_ARTIFACTS>/<name>.png when the variable is set.
inline void save_artifact(const QImage& image, const std::string& name) {
    const QByteArray dir = qgetenv("OMBREL_TEST_ARTIFACTS");
    if (dir.isEmpty()) {
        return;
    }
    QDir().mkpath(QString::fromUtf8(dir));
    image.save(QString::fromUtf8(dir) + "/" + QString::fromStdString(name) + ".png");
}

}  // namespace ombrel::testing
