/*
 * Hands web addresses and folders to the desktop through Qt, asks the session bus to show a file,
 * and starts a second copy of the running program. Opening goes through one helper, which acts at
 * once on the main thread and posts there from any other. With no QCoreApplication to post to,
 * that step is skipped and the caller gets false. True means the request was handed over, not that
 * a window appeared.
 */
#include "ombrel/ui/qt_desktop.h"

#include <spawn.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>
#include <cerrno>
#include <climits>
#include <cstring>

#include "ombrel/base/log.h"
#include "ombrel/ui/dialogs.h"

extern char** environ;

namespace ombrel::ui {

// Strict parsing refuses a malformed address instead of repairing it. QUrl lower-cases the scheme,
// so an upper-case HTTPS passes; a file address fails on its scheme, and an http one without a
// host on the last test.
bool is_web_url(const std::string& url) {
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    return u.isValid() && (u.scheme() == "http" || u.scheme() == "https") && !u.host().isEmpty();
}

namespace {
void open_on_main(const QUrl& url) {
    // Holds its own copy of the address, because a posted call can run after the caller's argument
    // is gone.
    auto open = [url] { QDesktopServices::openUrl(url); };
    if (on_main_thread()) {
        open();
    } else {
        post_to_main(QCoreApplication::instance(), open);
    }
}
}  // namespace

bool QtDesktop::open_url(const std::string& url) {
    if (!is_web_url(url)) {
        log::warning("Not opening {}: only web addresses are opened", url);
        return false;
    }
    if (QCoreApplication::instance() == nullptr) {
        return false;
    }
    open_on_main(QUrl(QString::fromStdString(url)));
    return true;
}

bool QtDesktop::show_in_file_manager(const std::string& path) {
    const QString file = QString::fromStdString(path);
    auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
    auto bus = QDBusConnection::sessionBus();
    if (on_main_thread()) {
        // Never wait on the main thread: send it and open the folder as well if the bus is absent.
        if (bus.isConnected() && bus.send(call)) {
            return true;
        }
    } else {
        // Another thread can afford to wait up to 5 seconds for the answer, so an error reply also
        // leads to the folder fallback below.
        const auto reply = bus.call(call, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ReplyMessage) {
            return true;
        }
    }
    if (QCoreApplication::instance() == nullptr) {
        return false;
    }
    open_on_main(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
    return true;
}

bool spawn_detached_self() {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    // readlink adds no terminator; the byte kept back in the size leaves room for the one written
    // below.
    if (n <= 0) {
        log::error("Restart failed: cannot read /proc/self/exe: {}", std::strerror(errno));
        return false;
    }
    exe[n] = '\0';
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char* argv[] = {exe, nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number, so the message is made from rc and not from errno.
    if (rc != 0) {
        log::error("Restart failed: cannot start {}: {}", exe, std::strerror(rc));
        return false;
    }
    log::info("Started new instance (pid {})", pid);
    return true;
}

bool QtDesktop::relaunch_detached() {
    return spawn_detached_self();
}

void add_qt_services(platform::Platform& p, app::TrayState& tray_state) {
    if (!p.desktop) {
        p.desktop = std::make_shared<QtDesktop>();
    }
    if (!p.boxes) {
        p.boxes = std::make_shared<QtMessageBoxes>();
    }
    if (!p.notifier) {
        p.notifier = tray_state.held_notifier();
    }
}

}  // namespace ombrel::ui
