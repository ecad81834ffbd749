#pragma once
// The dialog primitives of the tray interface and the main-thread plumbing every window uses.
//
// Threading rule: every window lives on the main thread (the thread of the QApplication) as a
// non-modal window; the main thread never blocks. A worker thread that needs an answer calls a
// blocking primitive (_show_alert, _ask_ok_cancel, _ask_yes_no, _ask_string,
// _ask_text_multiline): the request is posted to the main thread, the window opens there, and
// only the worker waits for the answer. Called on the main thread itself, a blocking
// primitive opens nothing, logs an error and returns its cancel answer.
//
// Main-thread code uses the open_* forms instead: they open the same windows and report the
// answer through a callback that runs on the main thread.
#include <QFont>
#include <QHBoxLayout>
#include <QMargins>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ombrel/platform/message_box.h"

namespace ombrel::ui {

// ---- main-thread plumbing --------------------------------------------------------------------

// True on the thread of the QApplication (false when there is none).
bool on_main_thread();

// Runs `fn` on the main thread from its event loop. `context` bounds its life: when the
// context is destroyed first, `fn` is dropped. Safe from any thread; false without a
// QApplication.
bool post_to_main(QObject* context, std::function<void()> fn);

// Runs `start` on the main thread and waits until it calls its `done` with the answer.
// Worker threads only. Nothing when the answer can never come (no QApplication, called on the
// main thread, or the application went away before answering).
template <typename T>
std::optional<T> wait_on_main(std::function<void(std::function<void(T)> done)> start);

// ---- windows ---------------------------------------------------------------------------------

enum class OnTop {
    Always,   // stays above other windows while it is open
    Briefly,  // comes to the front on top, and 100 ms later other windows may cover it again
    Never,
};

// Whether a window shown takes the keyboard focus: only those the user opened (from the menu,
// or as the answer to what they did there) do; what the program raises by itself leaves the
// focus in the user's window, so that the next dictation still lands there.
enum class Focus { Take, Leave };

// Shows a top-level window (deleted when closed) and raises it; with Focus::Take it also gets
// the input focus.
void show_window(QWidget* window, OnTop on_top, Focus focus = Focus::Take);

// A button row with "Cancel" and, at the right edge, "Save", both 10 characters wide, `gap_px`
// apart, inside `margins`; the buttons are named "cancel" and "save".
struct SaveCancelRow {
    QHBoxLayout* layout;
    QPushButton* cancel;
    QPushButton* save;
};
SaveCancelRow make_save_cancel_row(const QWidget* window, QMargins margins, int gap_px);

// "Segoe UI" when installed, else the desktop's sans-serif family; size in points.
QFont ui_font(int point_size);
// "Consolas" when installed, else the desktop's monospace family; size in points.
QFont mono_font(int point_size);

// ---- the primitives, main-thread forms -------------------------------------------------------

enum class Echo { Normal, Masked };

// Information box with OK. `done` may be empty.
QWidget* open_alert(const std::string& title, const std::string& message, std::function<void()> done = {});
// OK/Cancel question box: true only for OK (Cancel, Escape and the close box give false).
QWidget* open_ok_cancel(const std::string& title, const std::string& message, std::function<void(bool)> done);
// Yes/No question box with the information icon: true only for Yes.
QWidget* open_yes_no(const std::string& title, const std::string& message, std::function<void(bool)> done);
// One-line prompt with "OK" and "Cancel": the entry text exactly as typed (possibly empty) when
// confirmed, nothing when cancelled (Escape, Cancel, close box). Enter confirms.
QWidget* open_string_prompt(const std::string& title, const std::string& message, const std::string& default_text,
                            Echo echo, std::function<void(std::optional<std::string>)> done);
// Multi-line editor (520 x 320, resizable, on top) with "Save" and "Cancel": the whole content
// unchanged when saved, nothing when cancelled or closed. Enter inserts a line break; Escape
// does nothing.
QWidget* open_text_editor(const std::string& title, const std::string& message, const std::string& default_text,
                          std::function<void(std::optional<std::string>)> done);

// ---- the primitives, blocking forms for worker threads ---------------------------------------

void _show_alert(const std::string& title, const std::string& message);
bool _ask_ok_cancel(const std::string& title, const std::string& message);
bool _ask_yes_no(const std::string& title, const std::string& message);
std::optional<std::string> _ask_string(const std::string& title, const std::string& message,
                                       const std::string& default_text = "", Echo echo = Echo::Normal);
std::optional<std::string> _ask_text_multiline(const std::string& title, const std::string& message,
                                               const std::string& default_text = "");

// The box QtMessageBoxes shows (below) when its Dialogs has no hook.
platform::BoxAnswer _show_message_box(const std::string& title, const std::string& text, platform::BoxIcon icon,
                                      platform::BoxButtons buttons);

// ---- the primitives as a window receives them ------------------------------------------------

// A pre-answered dialog: `answer` is the entered text (nothing = cancelled); `accepted` the
// OK/Yes answer.
struct DialogRequest {
    enum class Kind { Alert, OkCancel, YesNo, String, Multiline } kind;
    std::string title;
    std::string message;
    std::string default_text;
    Echo echo = Echo::Normal;
};
struct DialogAnswer {
    bool accepted = false;
    std::optional<std::string> text;
};
using DialogHook = std::function<DialogAnswer(const DialogRequest&)>;

// The blocking primitives handed to each window that asks: with a hook (a test's), the hook
// answers instead of a window; without one they are the primitives above. Immutable: copies
// may be used from any worker thread.
class Dialogs {
  public:
    Dialogs() = default;
    explicit Dialogs(DialogHook hook) : hook_(std::move(hook)) {}

    void _show_alert(const std::string& title, const std::string& message) const;
    bool _ask_ok_cancel(const std::string& title, const std::string& message) const;
    bool _ask_yes_no(const std::string& title, const std::string& message) const;
    std::optional<std::string> _ask_string(const std::string& title, const std::string& message,
                                           const std::string& default_text = "", Echo echo = Echo::Normal) const;
    std::optional<std::string> _ask_text_multiline(const std::string& title, const std::string& message,
                                                   const std::string& default_text = "") const;
    platform::BoxAnswer message_box(const std::string& title, const std::string& text, platform::BoxIcon icon,
                                    platform::BoxButtons buttons) const;

  private:
    DialogHook hook_;
};

// platform::MessageBoxes on top of the primitives (installed by the executable). These are the
// boxes the core raises by itself (no microphone, no API key, the rate-limit question): they
// never take the focus, and a box that is already open is not opened again: its callers share
// the one answer. On the main thread (start-up, before the tray runs) it waits in an event loop
// of its own.
class QtMessageBoxes : public platform::MessageBoxes {
  public:
    explicit QtMessageBoxes(Dialogs dialogs = Dialogs()) : dialogs_(std::move(dialogs)) {}
    platform::BoxAnswer show(const std::string& title, const std::string& text, platform::BoxIcon icon,
                             platform::BoxButtons buttons) override;

  private:
    Dialogs dialogs_;
};

// ---- template implementation -----------------------------------------------------------------

namespace detail {
QObject* main_context();
void log_main_thread_misuse();
}  // namespace detail

template <typename T>
std::optional<T> wait_on_main(std::function<void(std::function<void(T)> done)> start) {
    if (on_main_thread()) {
        detail::log_main_thread_misuse();
        return std::nullopt;
    }
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto answered = std::make_shared<bool>(false);
    const bool posted = post_to_main(detail::main_context(), [promise, answered, start = std::move(start)] {
        start([promise, answered](T value) {
            if (!*answered) {
                *answered = true;
                promise->set_value(std::move(value));
            }
        });
    });
    if (!posted) {
        return std::nullopt;
    }
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::nullopt;  // the window and its callback were destroyed without an answer
    }
}

}  // namespace ombrel::ui
