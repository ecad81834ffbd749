#pragma once
// The tray: the notification-area icon and its menu, the whole face of the program.
//
// `OmbrelTray` is built once by start-up with the shared configuration and takes the main
// thread in `run()` until Quit or Restart. Every menu action runs on the main thread; an
// action that would block (a dialog, a network call, a replay, a download) starts a worker
// thread and returns at once. The menu is built and installed on the main thread only:
// other threads ask for a rebuild through the run's `TrayState::request_menu_refresh()`
// (ombrel/app/tray_state.h), which posts it there. The computed labels (the status line and the clean-up toggle) are
// rendered when the menu opens, and re-rendered every 500 ms by the status poller on the main
// thread while it stays open; a closed menu costs nothing, so an idle tray does not wake.
// The icon's image and tooltip follow the state (idle, recording, locked, transcribing, and a
// failed dictation for a few seconds): the core tells the tray when a dictation starts, fails or
// is transcribed (`TrayState::state_changed`), and the tray follows it every 200 ms until the
// icon is idle again.
#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/app/tray_state.h"
#include "ombrel/platform/platform.h"
#include "ombrel/settings/config.h"
#include "ombrel/settings/stores.h"
#include "ombrel/ui/dialogs.h"
#include "ombrel/ui/glyphs.h"
#include "ombrel/ui/notifications.h"
#include "ombrel/ui/tray_icons.h"

namespace ombrel::ui {

inline constexpr const char* VERSION = OMBREL_VERSION;

// What the tray uses of modules outside the tray interface. Null recorder members: no recorder
// (never recording, nothing to reset); a null lock, replay or paste member takes the real module
// (dispatch, stt_groq, paste on `platform`); a null window opener leaves its menu entry disabled.
struct TrayServices {
    // The desktop's services: links and downloads open on its desktop, a restart relaunches
    // through it. Never null; a missing member is a service this desktop lacks.
    std::shared_ptr<const platform::Platform> platform = std::make_shared<const platform::Platform>();
    // The run's stores: the history menu, the template names and the replay's prompt. Every
    // member must be set.
    Stores stores;
    std::function<bool()> is_recording;  // Recorder::is_recording of the run's recorder
    std::function<bool()> is_locked;     // is_recording_locked (lock mode on)
    std::function<void()> force_reset;   // Recorder::force_reset of the run's recorder
    // The windows of the template manager, the local mode settings and the privacy audit;
    // called on the main thread, they must open a non-modal window and return at once.
    std::function<void(Config& config)> open_template_manager;
    std::function<void(Config& config)> open_local_settings;
    std::function<void(Config& config)> open_settings;  // the Settings window
    std::function<void()> open_privacy_audit;
    // stt_groq::replay(raw_text, config, device, custom_prompt, cleanup) with the program run's
    // device identifier (null: one of the tray's own); throws on failure.
    std::function<Json(const std::string& raw_text, const Config& config, const std::string& custom_prompt,
                       bool cleanup)>
        replay;
    // The questions and alerts the tray's worker flows raise (no hook: real windows).
    Dialogs dialogs;
    // Whether some font draws a character, for the language names (null: fontconfig).
    std::function<bool(char32_t)> has_glyph;
    // The run's desktop notifications (null: the tray's own); the tray's icon is their fallback.
    std::shared_ptr<Notifier> notifier;
    // The local paste through the clipboard, `restore_clipboard` on; throws on failure.
    std::function<void(const std::string& text, bool restore_clipboard)> paste;
    // Schedules the relaunch of a new instance 0.5 s later, after the single-instance lock is
    // free (app::start_non_daemon_thread with a sleep and platform Desktop::relaunch_detached).
    std::function<void()> schedule_relaunch;
    // Base of the HTTP calls to the proxy; empty: the configuration's proxy_url.
    std::string proxy_url_override;
    // The pause before the one retry of a rate-limited replay.
    int replay_retry_delay_ms = 2000;
    // How long the icon shows a failed dictation.
    std::chrono::milliseconds error_look_time{4000};
};

// The label of a held notice's menu lines, as the menu shows them (exposed for tests).
struct NoticeLine {
    std::string label;
    std::string url;  // empty: a disabled line
};
std::vector<NoticeLine> notice_menu_lines(const Json& banner);

class OmbrelTray : public QObject, public tray_state::ActiveTray {
    Q_OBJECT

  public:
    // Registers itself on `tray_state` until destroyed (its icon from `start`); the tray state
    // must outlive the tray.
    OmbrelTray(Config& config, app::TrayState& tray_state, TrayServices services = {});
    ~OmbrelTray() override;

    // Creates the icon, registers it, starts the notice fetch, then runs the event loop of the
    // main thread; returns after Quit or Restart.
    void run();
    // Everything `run` does before it enters the event loop (tests drive the loop themselves).
    void start();

    // tray_state::ActiveTray, callable from any thread: they post to the main thread.
    void request_menu_refresh() override;
    void set_banner(const Json& banner) override;
    void state_changed() override;

    // The held notice (a copy), or nothing.
    std::optional<Json> held_banner() const;
    // Stores a notice without rebuilding the menu (the About window's own fetch).
    void hold_banner(const Json& banner);

    // ---- main thread only ----
    QMenu* _build_menu();
    void _refresh_menu();
    std::string _status_text() const;
    std::string _toggle_label() const;
    // Evaluates the computed labels of the installed menu anew.
    void render_menu();
    void _restart();
    void _quit();
    // One pass of the status poller: follows the state and re-renders the computed labels.
    void poll_status();
    // Follows the state in the icon's image and tooltip; true while it is not idle.
    bool update_look();
    // Whether the status poller runs (only while the menu is open).
    bool polling() const { return poller_.isActive(); }
    // Whether the icon follows a dictation (from its start until the icon is idle again).
    bool following() const { return follower_.isActive(); }

    QMenu* menu() const { return menu_; }
    QSystemTrayIcon* icon() const { return icon_; }
    const std::string& current_state() const { return state_; }
    TrayLook current_look() const { return look_; }
    Config& config() { return config_; }
    app::TrayState& tray_state() { return tray_state_; }
    const TrayServices& services() const { return services_; }
    // The program's window icon: appicon.png, or a 64x64 mid-grey square.
    const QIcon& image() const { return image_; }

    // Menu actions (main thread). The dialog ones start a worker and return at once.
    void _on_about();
    void _on_api_key();
    void _on_custom_words();
    void _on_toggle_prompt();
    void _on_history_clear();
    // "Start at login": writes or removes the autostart entry; on failure the item shows the
    // entry's real state again and a notification says why.
    void _set_start_at_login(bool on);
    void _choose_language(const std::string& config_key, const std::string& lang_code);
    void _open_pin_languages_dialog(const std::string& pinned_config_key);
    // The searchable window of every language for "language" or "output_language".
    void _open_language_picker(const std::string& config_key);

    // Worker-thread bodies (public for tests, which run them on a thread of their own).
    void _api_key_dialog();
    void _custom_words_dialog();
    void _do_replay(const std::string& raw_text);
    void _about_dialog();
    void _download_update(const std::string& version);
    // The start-up notice fetch (on its own thread when `run` starts it).
    void _fetch_startup_banner();

    // The proxy base URL without trailing "/".
    std::string proxy_base() const;

  private:
    void add_notice_block(QMenu* menu, const Json& banner);
    QMenu* _build_language_submenu(QMenu* parent, const std::string& config_key, const std::string& current,
                                   const std::string& default_code, const std::string& default_label,
                                   const std::string& pinned_config_key);
    QAction* _build_speak_in_menu(QMenu* menu);
    QAction* _build_translate_menu(QMenu* menu);
    QAction* _build_history_menu(QMenu* menu);
    void open_url(const std::string& url);

    Config& config_;
    app::TrayState& tray_state_;
    TrayServices services_;
    Glyphs glyphs_;
    std::string state_ = tray_state::STATE_IDLE;
    TrayLook look_ = TrayLook::Idle;
    Panel panel_ = Panel::Light;
    std::uint64_t failures_seen_ = 0;
    std::chrono::steady_clock::time_point error_until_{};
    QTimer follower_;
    QIcon image_;
    QSystemTrayIcon* icon_ = nullptr;
    QPointer<QMenu> menu_;
    QPointer<QAction> status_action_;
    QPointer<QAction> toggle_action_;
    QPointer<QAction> start_at_login_action_;
    QTimer poller_;

    mutable std::mutex banner_mutex_;
    std::shared_ptr<const Json> banner_;
};

// The XDG download folder (xdg-user-dirs' XDG_DOWNLOAD_DIR, default ~/Downloads).
std::string downloads_dir();

// Loads appicon.png from the icons folder; on failure logs "Failed to load tray icon: {path}"
// and gives the 64x64 mid-grey image.
QIcon load_tray_image(const std::string& icons_dir);

}  // namespace ombrel::ui
