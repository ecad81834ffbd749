// The yardstick for the idle benchmark: the least a Qt 6 tray program does, an icon with a
// two-entry menu in the notification area and the event loop. It prints "ready" once the loop
// runs, as ombrel prints its "Listening..." line.
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(64, 64);
    pixmap.fill(QColor(128, 128, 128));
    QMenu menu;
    menu.addAction("About");
    menu.addAction("Quit", &app, &QCoreApplication::quit);
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.setToolTip("bare tray");
    icon.setContextMenu(&menu);
    icon.show();
    QTimer::singleShot(0, [] {
        std::puts("ready");
        std::fflush(stdout);
    });
    return QApplication::exec();
}
