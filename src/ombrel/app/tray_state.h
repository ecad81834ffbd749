#pragma once
// Process-wide state of the tray that the dictation threads share with it: the transcribing
// flag, the one-shot rate-limit notice, the registered icon (every balloon notification goes
// through it) and the running tray (menu rebuilds, server notices).
//
// Qt-free: the UI layer registers its icon and its tray here, the core calls these functions
// from any thread. Every function is thread-safe and returns without waiting for the UI.
#include <cstdint>
#include <memory>
#include <string>

#include "ombrel/base/json.h"
#include "ombrel/platform/notifier.h"

namespace ombrel::tray_state {

inline constexpr const char* STATE_IDLE = "idle";
inline constexpr const char* STATE_RECORDING = "recording";
inline constexpr const char* STATE_TRANSCRIBING = "transcribing";

inline constexpr const char* RATE_LIMIT_TITLE = "Ombrel — Shared AI is busy";
inline constexpr const char* RATE_LIMIT_TEXT =
    "Our free AI service is at capacity right now. Your transcription came through, but without the custom "
    "template formatting.\n\nFor instant, unlimited use, add your own free Groq API key in Settings.\n\nOpen Groq "
    "console now?";

// Set true before a transcription and false after it, in every case.
void set_transcribing(bool value);
bool is_transcribing();

// A dictation failed: the tray shows it for a few seconds. Counted, so that the tray sees each.
void mark_failed();
std::uint64_t failure_count();

// Tells the running tray that the recording, transcribing or failure state changed (a
// recording started), so that its icon follows; nothing while no tray exists. Never throws.
void state_changed();

// Shows the "Shared AI is busy" question once per process, on a thread of its own, through
// platform::current().boxes; Yes opens the Groq key console page. Concurrent callers produce
// exactly one box. Returns at once.
void notify_rate_limited();

// The notification-area icon as the core sees it.
class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    // A balloon notification; fire-and-forget.
    virtual void notify(const std::string& message, const std::string& title) = 0;
};

void set_tray_icon(std::shared_ptr<TrayIcon> icon);
// The registered icon, or null before the tray runs.
std::shared_ptr<TrayIcon> get_tray_icon();
// A balloon through the registered icon; nothing before the tray runs. Never throws.
void notify(const std::string& message, const std::string& title);
// The platform's notifier for the layers below the tray: a balloon through the registered
// icon, or, before the tray runs, held (the first few) and shown when it registers its icon.
std::shared_ptr<platform::Notifier> held_notifier();

// What the user must set up for the hotkey to be heard (empty: nothing); start-up sets it, the
// tray shows it in a notification and in its menu.
inline constexpr const char* HOTKEY_NOT_HEARD_TITLE = "Ombrel cannot hear your hotkey";
void set_hotkey_advice(const std::string& advice);
std::string hotkey_advice();

inline constexpr const char* SAVE_FAILED_TITLE = "Ombrel — Not saved";
inline constexpr const char* NOT_SAVED_TEXT =
    "This change could not be saved. Check that the disk is not full and that your Ombrel folder can be written "
    "to; the log has the details.";

// Tells the user, through a balloon, that `what` ("Your dictation history", "Your settings", ...)
// could not be written to disk. Once per `what` per process: a full disk must not bring a
// balloon after every dictation. Nothing before the tray runs. Never throws.
void notify_save_failed(const std::string& what);

// The running tray as the core sees it. Implementations hand the work to the UI thread.
class ActiveTray {
  public:
    virtual ~ActiveTray() = default;
    virtual void request_menu_refresh() = 0;
    virtual void set_banner(const Json& banner) = 0;
    virtual void state_changed() {}
};

// Registered by the tray's constructor, cleared (null) by its destructor.
void set_active_tray(ActiveTray* tray);
// Rebuilds and installs the tray menu; nothing while no tray exists. Never throws: a failure
// is logged as "request_menu_refresh failed: ...".
void request_menu_refresh();
// Hands a server notice (the `banner` record of a result) to the tray; nothing without one.
void set_banner(const Json& banner);

// Clears the once-per-process flags again; tests only.
void reset_for_tests();

}  // namespace ombrel::tray_state
