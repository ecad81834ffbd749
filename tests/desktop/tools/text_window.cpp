// A plain text window for desktop tests: it takes the focus, accepts typing and Ctrl+V like
// any editor, and mirrors its whole text into the file named on the command line after
// every change, so a test can read what was pasted. Runs on X11 and on Wayland.
#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QSaveFile>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    // `--app-id NAME`: the application id a Wayland compositor reports for the window.
    if (argc >= 4 && QString::fromLocal8Bit(argv[2]) == "--app-id") {
        QGuiApplication::setDesktopFileName(QString::fromLocal8Bit(argv[3]));
    }
    QPlainTextEdit edit;
    edit.setWindowTitle("Ombrel test target");
    edit.resize(600, 300);
    QObject::connect(&edit, &QPlainTextEdit::textChanged, [&] {
        QSaveFile out(path);
        if (out.open(QIODevice::WriteOnly)) {
            out.write(edit.toPlainText().toUtf8());
            out.commit();
        }
    });
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    return QApplication::exec();
}
