/*
 * Opens message boxes, text prompts and a multi-line editor, and lets other threads wait for their
 * answers. The open_ functions build a non-modal window, show it through show_window and report
 * through a callback. The blocking functions pass such an opener to wait_on_main and replace a
 * missing answer with the cancelling one. Message boxes raised by the core are shared, so
 * identical requests wait on one window. The Dialogs class sits on top and sends each request to
 * its hook, when one is set, instead of to the screen.
 */
#include "ombrel/ui/dialogs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <map>
#include <vector>

#include "ombrel/base/log.h"

namespace ombrel::ui {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QMessageBox::Icon to_qt_icon(platform::BoxIcon icon) {
    switch (icon) {
        case platform::BoxIcon::Information:
            return QMessageBox::Information;
        case platform::BoxIcon::Warning:
            return QMessageBox::Warning;
        case platform::BoxIcon::Error:
            return QMessageBox::Critical;
        case platform::BoxIcon::Question:
            return QMessageBox::Question;
    }
    // Covers a value outside the listed icons, which the switch lets through.
    return QMessageBox::Information;
}

QMessageBox::StandardButtons to_qt_buttons(platform::BoxButtons buttons) {
    switch (buttons) {
        case platform::BoxButtons::Ok:
            return QMessageBox::Ok;
        case platform::BoxButtons::YesNo:
            return QMessageBox::Yes | QMessageBox::No;
        case platform::BoxButtons::OkCancel:
            return QMessageBox::Ok | QMessageBox::Cancel;
    }
    return QMessageBox::Ok;
}

// The answer a box gives when it is closed without a button (Escape, close box).
platform::BoxAnswer cancel_answer(platform::BoxButtons buttons) {
    // A box with only OK has nothing to refuse, so closing it counts as OK. The same value stands
    // in when a blocking caller gets no answer at all.
    switch (buttons) {
        case platform::BoxButtons::Ok:
            return platform::BoxAnswer::Ok;
        case platform::BoxButtons::YesNo:
            return platform::BoxAnswer::No;
        case platform::BoxButtons::OkCancel:
            return platform::BoxAnswer::Cancel;
    }
    return platform::BoxAnswer::Cancel;
}

// Returns at once; the answer arrives later through done, on the finished signal, however the box
// is closed. The box deletes itself on closing, so the returned pointer is valid only until then.
QWidget* open_box(const std::string& title, const std::string& message, platform::BoxIcon icon,
                  platform::BoxButtons buttons, std::function<void(platform::BoxAnswer)> done,
                  Focus focus = Focus::Take) {
    auto* box = new QMessageBox(to_qt_icon(icon), q(title), q(message), to_qt_buttons(buttons));
    box->setModal(false);
    box->setWindowModality(Qt::NonModal);
    // Without this Qt guesses the format, and a message containing tags could be rendered as rich
    // text.
    box->setTextFormat(Qt::PlainText);
    QObject::connect(box, &QDialog::finished, box, [box, buttons, done = std::move(done)](int) {
        // Starts from the cancelling answer, which stands when no known button was recorded as
        // clicked.
        auto answer = cancel_answer(buttons);
        switch (box->standardButton(box->clickedButton())) {
            case QMessageBox::Ok:
                answer = platform::BoxAnswer::Ok;
                break;
            case QMessageBox::Yes:
                answer = platform::BoxAnswer::Yes;
                break;
            case QMessageBox::No:
                answer = platform::BoxAnswer::No;
                break;
            case QMessageBox::Cancel:
                answer = platform::BoxAnswer::Cancel;
                break;
            default:
                break;
        }
        if (done) {
            done(answer);
        }
    });
    show_window(box, OnTop::Always, focus);
    return box;
}

// The boxes the core raised that are open now, by title, text and buttons, with everyone
// waiting for their answer. Main thread only.
struct OpenBox {
    // Turns null by itself when the window is destroyed, so a leftover entry is not mistaken for
    // an open box.
    QPointer<QWidget> box;
    // One callback per request, called in the order the requests came.
    std::vector<std::function<void(platform::BoxAnswer)>> waiting;
};
std::map<std::string, std::shared_ptr<OpenBox>> g_open_boxes;

void open_shared_box(const std::string& title, const std::string& message, platform::BoxIcon icon,
                     platform::BoxButtons buttons, std::function<void(platform::BoxAnswer)> done) {
    // The zero bytes keep the parts apart, so title "ab" with text "c" differs from title "a" with
    // text "bc". The icon is not part of the key: a request that differs only in its icon joins
    // the open box.
    const std::string key = title + '\0' + message + '\0' + std::to_string(static_cast<int>(buttons));
    if (auto it = g_open_boxes.find(key); it != g_open_boxes.end() && it->second->box) {
        // No second window appears; this caller gets the same answer as those already waiting.
        it->second->waiting.push_back(std::move(done));
        return;
    }
    auto entry = std::make_shared<OpenBox>();
    entry->waiting.push_back(std::move(done));
    // Registered before the box is opened, so the entry can be found from the moment the box
    // exists.
    g_open_boxes[key] = entry;
    entry->box = open_box(
        title, message, icon, buttons,
        [key, entry](platform::BoxAnswer answer) {
            // The comparison keeps a late answer from removing a newer entry stored under the same
            // key. Removal comes before the callbacks, so one that asks the same question again
            // gets a new box instead of joining a finished one. The closure's share of the entry
            // keeps the waiting list alive after the erase.
            if (auto it = g_open_boxes.find(key); it != g_open_boxes.end() && it->second == entry) {
                g_open_boxes.erase(it);
            }
            for (auto& w : entry->waiting) {
                w(answer);
            }
        },
        Focus::Leave);
}

// The multi-line editor: a plain window (not a dialog) so that Escape does nothing.
class TextEditor : public QWidget {
  public:
    // The callback receives the text on Save and nothing on Cancel or closing. It may be empty,
    // since report checks it before the call.
    TextEditor(const std::string& title, const std::string& message, const std::string& default_text,
               std::function<void(std::optional<std::string>)> done)
        : QWidget(nullptr, Qt::Window), done_(std::move(done)) {
        setObjectName("ombrelTextEditor");
        setWindowTitle(q(title));
        resize(520, 320);

        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);

        auto* label = new QLabel(q(message));
        label->setObjectName("message");
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setMaximumWidth(480);
        label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        auto* label_row = new QHBoxLayout;
        label_row->setContentsMargins(12, 12, 12, 4);
        label_row->addWidget(label, 1);
        label_row->addStretch(0);
        layout->addLayout(label_row);

        edit_ = new QPlainTextEdit;
        edit_->setObjectName("text");
        edit_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        edit_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        // Tab types a tab character into the text instead of moving to the buttons.
        edit_->setTabChangesFocus(false);
        edit_->setPlainText(q(default_text));
        // Keeps at least about three lines of text visible however small the window is made.
        edit_->setMinimumHeight(edit_->fontMetrics().lineSpacing() * 3);
        auto* edit_row = new QHBoxLayout;
        edit_row->setContentsMargins(12, 4, 12, 4);
        edit_row->addWidget(edit_);
        layout->addLayout(edit_row, 1);

        const auto [buttons, cancel, save] = make_save_cancel_row(this, QMargins(12, 4, 12, 12), 4);
        layout->addLayout(buttons);

        // The text is passed on as typed. Saving an empty editor gives an empty string, which is
        // distinct from the absent value of Cancel.
        connect(save, &QPushButton::clicked, this, [this] { finish(edit_->toPlainText().toStdString()); });
        connect(cancel, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
        edit_->setFocus();
    }

  protected:
    void closeEvent(QCloseEvent* event) override {
        // Closing from the title bar counts as cancelling. After Save or Cancel this call does
        // nothing, because the result has already been reported.
        report(std::nullopt);
        event->accept();
    }

  private:
    void finish(std::optional<std::string> result) {
        // Must come before close, whose event handler would otherwise report a cancellation first
        // and the typed text would be lost.
        report(std::move(result));
        close();
    }
    void report(std::optional<std::string> result) {
        if (reported_) {
            return;
        }
        // Set before the callback runs, so a callback that closes the window cannot trigger a
        // second report.
        reported_ = true;
        if (done_) {
            done_(std::move(result));
        }
    }

    QPlainTextEdit* edit_ = nullptr;
    std::function<void(std::optional<std::string>)> done_;
    bool reported_ = false;
};

}  // namespace

namespace detail {

QObject* main_context() {
    // Null while no application object exists, which post_to_main answers with false.
    return QCoreApplication::instance();
}

void log_main_thread_misuse() {
    log::error("A dialog was requested on the UI thread; none is shown so that the tray never blocks");
}

}  // namespace detail

bool on_main_thread() {
    auto* app = QCoreApplication::instance();
    // Without an application object there is no main thread to compare with, so the answer is
    // false.
    return app != nullptr && QThread::currentThread() == app->thread();
}

// Always queues, even when called on the main thread, so fn runs on a later turn of the event loop
// of the thread that context lives in. True means queued, not done. Qt drops the call if context
// is destroyed first, which protects closures that capture it.
bool post_to_main(QObject* context, std::function<void()> fn) {
    if (context == nullptr || QCoreApplication::instance() == nullptr) {
        return false;
    }
    return QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

void show_window(QWidget* window, OnTop on_top, Focus focus) {
    // Windows shown here have no owner that deletes them, so closing one must free it. Callers
    // that keep a pointer need a QPointer.
    window->setAttribute(Qt::WA_DeleteOnClose);
    if (on_top != OnTop::Never) {
        // Set before show, because changing window flags on a visible widget hides it.
        window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    }
    if (focus == Focus::Leave) {
        // Shown with a user time of 0, which tells the window manager not to focus it.
        window->setAttribute(Qt::WA_ShowWithoutActivating);
    }
    window->show();
    window->raise();
    if (focus == Focus::Take) {
        window->activateWindow();
    }
    if (on_top == OnTop::Briefly) {
        // The window is the timer's context, so nothing runs if it is closed within the 100 ms.
        QTimer::singleShot(100, window, [window] {
            const auto flags = window->windowFlags() & ~Qt::WindowStaysOnTopHint;
            // The flag is removed on the native window and then only recorded in the widget. The
            // usual setWindowFlags would hide the window and need another show.
            if (auto* handle = window->windowHandle()) {
                handle->setFlags(flags);
            }
            window->overrideWindowFlags(flags);
        });
    }
}

// Builds the row without adding it to the window; the buttons get their parent when the caller
// adds the layout. The window is used only for its font metrics.
SaveCancelRow make_save_cancel_row(const QWidget* window, QMargins margins, int gap_px) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(margins);
    row->setSpacing(gap_px);
    row->addStretch(1);
    auto* cancel = new QPushButton("Cancel");
    cancel->setObjectName("cancel");
    auto* save = new QPushButton("Save");
    save->setObjectName("save");
    // Ten digit widths plus 16 pixels, so the buttons grow with the font: at 8 pixels a digit the
    // minimum is 96.
    const int width = window->fontMetrics().horizontalAdvance(QString(10, QChar('0'))) + 16;
    for (auto* b : {cancel, save}) {
        b->setMinimumWidth(width);
        // Keeps Enter from pressing a button by default when the row sits in a dialog.
        b->setAutoDefault(false);
        row->addWidget(b);
    }
    return {row, cancel, save};
}

namespace {
QFont font_or(const QString& family, QFontDatabase::SystemFont fallback, int point_size) {
    // The family must be installed under exactly this name; otherwise the system's general or
    // fixed-width font is used.
    QFont font = QFontDatabase::families().contains(family) ? QFont(family) : QFontDatabase::systemFont(fallback);
    // The hint is added only to the general fallback, so the fixed-width one is not steered
    // towards a proportional face.
    if (font.family() != family && fallback == QFontDatabase::GeneralFont) {
        font.setStyleHint(QFont::SansSerif);
    }
    // Applied last, so the system font's own size is replaced as well.
    font.setPointSize(point_size);
    return font;
}
}  // namespace

QFont ui_font(int point_size) {
    return font_or("Segoe UI", QFontDatabase::GeneralFont, point_size);
}

QFont mono_font(int point_size) {
    return font_or("Consolas", QFontDatabase::FixedFont, point_size);
}

QWidget* open_alert(const std::string& title, const std::string& message, std::function<void()> done) {
    return open_box(title, message, platform::BoxIcon::Information, platform::BoxButtons::Ok,
                    [done = std::move(done)](platform::BoxAnswer) {
                        // The callback is optional here. The two question functions below call
                        // theirs without this check, so they must be given a real one.
                        if (done) {
                            done();
                        }
                    });
}

QWidget* open_ok_cancel(const std::string& title, const std::string& message, std::function<void(bool)> done) {
    return open_box(title, message, platform::BoxIcon::Question, platform::BoxButtons::OkCancel,
                    [done = std::move(done)](platform::BoxAnswer a) { done(a == platform::BoxAnswer::Ok); });
}

QWidget* open_yes_no(const std::string& title, const std::string& message, std::function<void(bool)> done) {
    // Only Yes gives true; No, Escape and the close box all give false.
    return open_box(title, message, platform::BoxIcon::Information, platform::BoxButtons::YesNo,
                    [done = std::move(done)](platform::BoxAnswer a) { done(a == platform::BoxAnswer::Yes); });
}

QWidget* open_string_prompt(const std::string& title, const std::string& message, const std::string& default_text,
                            Echo echo, std::function<void(std::optional<std::string>)> done) {
    auto* dialog = new QInputDialog;
    dialog->setObjectName("ombrelStringPrompt");
    dialog->setModal(false);
    dialog->setInputMode(QInputDialog::TextInput);
    dialog->setWindowTitle(q(title));
    dialog->setLabelText(q(message));
    dialog->setTextValue(q(default_text));
    // A masked prompt hides the characters on screen only; the callback still receives the real
    // text.
    dialog->setTextEchoMode(echo == Echo::Masked ? QLineEdit::Password : QLineEdit::Normal);
    dialog->setOkButtonText("OK");
    dialog->setCancelButtonText("Cancel");
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        // An accepted empty field gives an empty string, while Cancel or closing gives no value,
        // so callers can tell the two apart. The text is read here, while the dialog still exists.
        if (result == QDialog::Accepted) {
            done(dialog->textValue().toStdString());
        } else {
            done(std::nullopt);
        }
    });
    show_window(dialog, OnTop::Always);
    return dialog;
}

QWidget* open_text_editor(const std::string& title, const std::string& message, const std::string& default_text,
                          std::function<void(std::optional<std::string>)> done) {
    auto* editor = new TextEditor(title, message, default_text, std::move(done));
    show_window(editor, OnTop::Always);
    return editor;
}

void _show_alert(const std::string& title, const std::string& message) {
    // The value true carries no meaning; it only releases the waiting caller once the box is
    // closed.
    wait_on_main<bool>([&](std::function<void(bool)> done) { open_alert(title, message, [done] { done(true); }); });
}

bool _ask_ok_cancel(const std::string& title, const std::string& message) {
    // Cancelling, closing and getting no answer at all come out the same: false.
    return wait_on_main<bool>([&](std::function<void(bool)> done) { open_ok_cancel(title, message, done); })
        .value_or(false);
}

bool _ask_yes_no(const std::string& title, const std::string& message) {
    return wait_on_main<bool>([&](std::function<void(bool)> done) { open_yes_no(title, message, done); })
        .value_or(false);
}

std::optional<std::string> _ask_string(const std::string& title, const std::string& message,
                                       const std::string& default_text, Echo echo) {
    using Result = std::optional<std::string>;
    // The answer is an optional inside an optional: the outer one is empty when no answer came,
    // the inner one when the user cancelled. Both become a plain empty result.
    return wait_on_main<Result>(
               [&](std::function<void(Result)> done) { open_string_prompt(title, message, default_text, echo, done); })
        .value_or(std::nullopt);
}

std::optional<std::string> _ask_text_multiline(const std::string& title, const std::string& message,
                                               const std::string& default_text) {
    using Result = std::optional<std::string>;
    return wait_on_main<Result>(
               [&](std::function<void(Result)> done) { open_text_editor(title, message, default_text, done); })
        .value_or(std::nullopt);
}

platform::BoxAnswer _show_message_box(const std::string& title, const std::string& text, platform::BoxIcon icon,
                                      platform::BoxButtons buttons) {
    // The main thread cannot wait for work queued to itself, so it takes a path of its own.
    if (on_main_thread()) {
        // Start-up, before the tray runs its event loop (a configuration that cannot be loaded):
        // nothing else needs the main thread yet, so the box gets a loop of its own.
        platform::BoxAnswer result = cancel_answer(buttons);
        QEventLoop loop;
        // If the same box is already open, this joins its waiting list and the loop ends when that
        // box is answered.
        open_shared_box(title, text, icon, buttons, [&](platform::BoxAnswer answer) {
            result = answer;
            loop.quit();
        });
        loop.exec();
        return result;
    }
    return wait_on_main<platform::BoxAnswer>([&](std::function<void(platform::BoxAnswer)> done) {
               open_shared_box(title, text, icon, buttons, done);
           })
        .value_or(cancel_answer(buttons));
}

void Dialogs::_show_alert(const std::string& title, const std::string& message) const {
    // The hook replaces the dialog entirely: no window opens, and it runs directly on the calling
    // thread.
    if (hook_) {
        hook_({DialogRequest::Kind::Alert, title, message, "", Echo::Normal});
        return;
    }
    // The namespace is needed here and in the methods below. An unqualified name would find the
    // member itself and call it without end.
    ui::_show_alert(title, message);
}

bool Dialogs::_ask_ok_cancel(const std::string& title, const std::string& message) const {
    if (hook_) {
        return hook_({DialogRequest::Kind::OkCancel, title, message, "", Echo::Normal}).accepted;
    }
    return ui::_ask_ok_cancel(title, message);
}

bool Dialogs::_ask_yes_no(const std::string& title, const std::string& message) const {
    if (hook_) {
        return hook_({DialogRequest::Kind::YesNo, title, message, "", Echo::Normal}).accepted;
    }
    return ui::_ask_yes_no(title, message);
}

std::optional<std::string> Dialogs::_ask_string(const std::string& title, const std::string& message,
                                                const std::string& default_text, Echo echo) const {
    if (hook_) {
        // The hook sees the default text and the echo mode; an absent text in its answer means
        // cancelled.
        return hook_({DialogRequest::Kind::String, title, message, default_text, echo}).text;
    }
    return ui::_ask_string(title, message, default_text, echo);
}

std::optional<std::string> Dialogs::_ask_text_multiline(const std::string& title, const std::string& message,
                                                        const std::string& default_text) const {
    if (hook_) {
        return hook_({DialogRequest::Kind::Multiline, title, message, default_text, Echo::Normal}).text;
    }
    return ui::_ask_text_multiline(title, message, default_text);
}

// The hook knows only accepted or not, so buttons are mapped to a request kind and the answer is
// mapped back. The icon is not passed on to the hook.
platform::BoxAnswer Dialogs::message_box(const std::string& title, const std::string& text, platform::BoxIcon icon,
                                         platform::BoxButtons buttons) const {
    if (!hook_) {
        return _show_message_box(title, text, icon, buttons);
    }
    const DialogAnswer answer = hook_({buttons == platform::BoxButtons::Ok      ? DialogRequest::Kind::Alert
                                       : buttons == platform::BoxButtons::YesNo ? DialogRequest::Kind::YesNo
                                                                                : DialogRequest::Kind::OkCancel,
                                       title, text, "", Echo::Normal});
    // A box with only OK has one possible answer, so the hook's accepted value is ignored.
    if (buttons == platform::BoxButtons::Ok) {
        return platform::BoxAnswer::Ok;
    }
    // With Yes and No, accepted gives Yes and refused gives No; with OK and Cancel, they give OK
    // and Cancel.
    if (answer.accepted) {
        return buttons == platform::BoxButtons::YesNo ? platform::BoxAnswer::Yes : platform::BoxAnswer::Ok;
    }
    return cancel_answer(buttons);
}

platform::BoxAnswer QtMessageBoxes::show(const std::string& title, const std::string& text, platform::BoxIcon icon,
                                         platform::BoxButtons buttons) {
    // Goes through Dialogs rather than straight to the box, so a hook set there also catches the
    // boxes the platform interface raises.
    return dialogs_.message_box(title, text, icon, buttons);
}

}  // namespace ombrel::ui
