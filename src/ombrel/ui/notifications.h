#pragma once
// Desktop notifications through the session bus's org.freedesktop.Notifications.
//
// One notification per kind is on screen at a time: a new one of the same kind replaces the
// previous (`replaces_id`), so repeated failures never pile up. When no notification service
// answers, the fallback (the tray icon's balloon) shows it instead. Any thread; never blocks.
#include <QString>
#include <functional>
#include <memory>
#include <string>

namespace ombrel::ui {

// Application name, icon and desktop entry (without ".desktop") given with every notification.
inline constexpr const char* NOTIFY_APP_NAME = "Ombrel";
inline constexpr const char* NOTIFY_APP_ICON = "ombrel";
inline constexpr const char* NOTIFY_DESKTOP_ENTRY = "org.ombrel.Ombrel";
inline constexpr int NOTIFY_TIMEOUT_MS = 10000;

// What shows a notification when no service answers; null shows nothing (the log has it).
// Called on the main thread.
using NotificationFallback = std::function<void(const QString& title, const QString& body)>;

// The notifications of one program run: the composition root keeps one and hands it to the
// tray and the first-launch wizard, so that a kind is one notification whoever raises it.
class Notifier {
  public:
    Notifier();

    // Shows `title` and `body` as the notification of `kind`, replacing the previous one of
    // that kind. Nothing without a QApplication.
    void notify(const std::string& kind, const std::string& title, const std::string& body);

    // Replaces the fallback; call on the main thread.
    void set_fallback(NotificationFallback fallback);

    // Main-thread state, shared with the replies still to come (which may outlive this object).
    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace ombrel::ui
