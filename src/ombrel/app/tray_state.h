#pragma once
// The state of the tray that the dictation threads share with it: the transcribing flag, the
// one-shot rate-limit and save-failure notices, the registered icon (every balloon notification
// goes through it), the hotkey advice and the running tray (menu rebuilds, server notices).
//
// Qt-free: the composition root builds one `TrayState` per run and hands it to the pipeline,
// start-up and the UI; the UI registers its icon and its tray on it. Every member is
// thread-safe and returns without waiting for the UI.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ombrel/base/json.h"
#include "ombrel/platform/notifier.h"
#include "ombrel/platform/platform.h"

namespace ombrel::tray_state {

inline constexpr const char* STATE_IDLE = "idle";
inline constexpr const char* STATE_RECORDING = "recording";
inline constexpr const char* STATE_TRANSCRIBING = "transcribing";

inline constexpr const char* RATE_LIMIT_TITLE = "Ombrel — Shared AI is busy";
inline constexpr const char* RATE_LIMIT_TEXT =
    "Our free AI service is at capacity right now. Your transcription came through, but without the custom "
    "template formatting.\n\nFor instant, unlimited use, add your own free Groq API key in Settings.\n\nOpen Groq "
    "console now?";

inline constexpr const char* HOTKEY_NOT_HEARD_TITLE = "Ombrel cannot hear your hotkey";

inline constexpr const char* SAVE_FAILED_TITLE = "Ombrel — Not saved";
inline constexpr const char* NOT_SAVED_TEXT =
    "This change could not be saved. Check that the disk is not full and that your Ombrel folder can be written "
    "to; the log has the details.";

// The notification-area icon as the core sees it.
class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    // A balloon notification; fire-and-forget.
    virtual void notify(const std::string& message, const std::string& title) = 0;
};

// The running tray as the core sees it. Implementations hand the work to the UI thread.
class ActiveTray {
  public:
    virtual ~ActiveTray() = default;
    virtual void request_menu_refresh() = 0;
    virtual void set_banner(const Json& banner) = 0;
    virtual void state_changed() {}
};

}  // namespace ombrel::tray_state

namespace ombrel::app {

class TrayState {
  public:
    // `platform` gives the message boxes and the desktop of the rate-limit question (null:
    // none). It is read when the question is asked, so the root may fill it in later.
    explicit TrayState(std::shared_ptr<const platform::Platform> platform);
    TrayState(const TrayState&) = delete;
    TrayState& operator=(const TrayState&) = delete;

    // Set true before a transcription and false after it, in every case.
    void set_transcribing(bool value);
    bool is_transcribing() const;

    // A dictation failed: the tray shows it for a few seconds. Counted, so that the tray sees each.
    void mark_failed();
    std::uint64_t failure_count() const;

    // Tells the running tray that the recording, transcribing or failure state changed (a
    // recording started), so that its icon follows; nothing while no tray exists. Never throws.
    void state_changed();

    // Shows the "Shared AI is busy" question once per tray state, on a thread of its own,
    // through the platform's message boxes; Yes opens the Groq key console page. Concurrent
    // callers produce exactly one box. Returns at once.
    void notify_rate_limited();

    void set_tray_icon(std::shared_ptr<tray_state::TrayIcon> icon);
    // The registered icon, or null before the tray runs.
    std::shared_ptr<tray_state::TrayIcon> get_tray_icon() const;
    // A balloon through the registered icon; nothing before the tray runs. Never throws.
    void notify(const std::string& message, const std::string& title);
    // The platform's notifier for the layers below the tray: a balloon through the registered
    // icon, or, before the tray runs, held (the first few) and shown when it registers its icon.
    // Valid while this tray state lives.
    std::shared_ptr<platform::Notifier> held_notifier();

    // What the user must set up for the hotkey to be heard (empty: nothing); start-up sets it,
    // the tray shows it in a notification and in its menu.
    void set_hotkey_advice(const std::string& advice);
    std::string hotkey_advice() const;

    // Tells the user, through a balloon, that `what` ("Your dictation history", "Your settings",
    // ...) could not be written to disk. Once per `what`: a full disk must not bring a balloon
    // after every dictation. Nothing before the tray runs. Never throws.
    void notify_save_failed(const std::string& what);

    // Registered by the tray's constructor, cleared (null) by its destructor.
    void set_active_tray(tray_state::ActiveTray* tray);
    // Rebuilds and installs the tray menu; nothing while no tray exists. Never throws: a failure
    // is logged as "request_menu_refresh failed: ...".
    void request_menu_refresh();
    // Hands a server notice (the `banner` record of a result) to the tray; nothing without one.
    void set_banner(const Json& banner);

  private:
    class HeldNotifier;

    std::shared_ptr<const platform::Platform> platform_;

    mutable std::mutex transcribing_mutex_;
    bool transcribing_ = false;
    std::atomic<std::uint64_t> failures_{0};

    std::mutex once_mutex_;
    bool rate_limit_shown_ = false;
    std::set<std::string> save_failures_shown_;  // under once_mutex_

    mutable std::mutex icon_mutex_;
    std::shared_ptr<tray_state::TrayIcon> icon_;
    // Notices given before the tray ran, as (message, title); under icon_mutex_.
    std::vector<std::pair<std::string, std::string>> held_;
    std::shared_ptr<platform::Notifier> held_notifier_;

    mutable std::mutex advice_mutex_;
    std::string hotkey_advice_;

    std::mutex tray_mutex_;
    tray_state::ActiveTray* tray_ = nullptr;
};

}  // namespace ombrel::app
