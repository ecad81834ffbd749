/*
 * Sends desktop notifications with asynchronous D-Bus calls and remembers the id the service
 * returned for each kind, so that the next note of that kind can replace it. Calls from other
 * threads are posted to the main thread, which is where the slots are read and changed, so they
 * need no lock. A note goes out at once or, while a call for its kind is under way, waits in the
 * slot for the reply handler to send it. A missing bus or an error reply hands the note to the
 * fallback.
 */
#include "ombrel/ui/notifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>
#include <map>
#include <optional>

#include "ombrel/base/log.h"
#include "ombrel/ui/dialogs.h"

namespace ombrel::ui {

namespace {

struct Note {
    QString title;
    QString body;
};

// The shown notification of one kind. While a Notify call is under way its id is not known
// yet: a newer note of the kind waits (only the newest) and is sent with that id afterwards.
struct Slot {
    // Passed as replaces_id; 0 asks the service for a new notification.
    uint id = 0;
    bool in_flight = false;
    std::optional<Note> waiting;
};

}  // namespace

// Main thread only.
struct Notifier::State {
    std::map<std::string, Slot> by_kind;
    NotificationFallback fallback;
};

namespace {

using State = Notifier::State;

void show_fallback(const State& state, const Note& note) {
    if (state.fallback) {
        state.fallback(note.title, note.body);
    } else {
        log::write(log::Level::Debug, "No notification service and no tray to show: " + note.title.toStdString());
    }
}

void send(const std::shared_ptr<State>& state, const std::string& kind, const Note& note) {
    Slot& slot = state->by_kind[kind];
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        show_fallback(*state, note);
        return;
    }
    QVariantMap hints;
    hints.insert("desktop-entry", QString(NOTIFY_DESKTOP_ENTRY));
    hints.insert("urgency", QVariant::fromValue<uchar>(1));
    auto call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                               "org.freedesktop.Notifications", "Notify");
    // QtDBus derives the call's signature from these C++ types, so their order and types must
    // match Notify; the id has to stay a uint.
    call << QString(NOTIFY_APP_NAME) << slot.id << QString(NOTIFY_APP_ICON) << note.title << note.body << QStringList()
         << hints << int(NOTIFY_TIMEOUT_MS);
    slot.in_flight = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), QCoreApplication::instance());
    // The handler owns a share of the state, so a late reply still finds its slot after the
    // Notifier is gone.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [state, kind, note](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         const QDBusPendingReply<uint> reply = *w;
                         Slot& s = state->by_kind[kind];
                         s.in_flight = false;
                         if (reply.isError()) {
                             // Forgetting the id makes the next note open a new notification.
                             s.id = 0;
                             show_fallback(*state, note);
                         } else {
                             s.id = reply.value();
                         }
                         // If A is in flight and B then C arrive, C overwrites B and now replaces
                         // A under A's id. The slot is emptied before sending, so C goes out once.
                         if (s.waiting) {
                             const Note next = *s.waiting;
                             s.waiting.reset();
                             send(state, kind, next);
                         }
                     });
}

void notify_on_main(const std::shared_ptr<State>& state, const std::string& kind, Note note) {
    Slot& slot = state->by_kind[kind];
    if (slot.in_flight) {
        slot.waiting = std::move(note);
        return;
    }
    send(state, kind, note);
}

}  // namespace

Notifier::Notifier() : state_(std::make_shared<State>()) {}

void Notifier::notify(const std::string& kind, const std::string& title, const std::string& body) {
    Note note{QString::fromStdString(title), QString::fromStdString(body)};
    if (on_main_thread()) {
        notify_on_main(state_, kind, std::move(note));
    } else {
        // Captures the state rather than `this`, since the Notifier may be destroyed before the
        // main thread runs it.
        post_to_main(QCoreApplication::instance(), [state = state_, kind, note] { notify_on_main(state, kind, note); });
    }
}

void Notifier::set_fallback(NotificationFallback fallback) {
    state_->fallback = std::move(fallback);
}

}  // namespace ombrel::ui
