/*
 * Runs the tray icon, its menu and the balloons, all on the main thread. The constructor fills in
 * services left unset and registers the tray, start() creates the menu and the icon, and run()
 * then enters the event loop. request_menu_refresh and state_changed post their work to the main
 * thread, and a server notice is held under a mutex until the next menu build reads it. Two timers
 * keep the display current: the poller ticks while the menu is open and renders its labels, and
 * the follower ticks while the icon's look is anything but idle. Both go through update_look,
 * which derives the look from the recording, transcribing and failure state.
 */
#include "ombrel/ui/tray.h"

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "ombrel/app/autostart.h"
#include "ombrel/app/startup.h"
#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/json_store.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/capture/dispatch.h"
#include "ombrel/dictation/paste.h"
#include "ombrel/dictation/stt_groq.h"
#include "ombrel/platform/platform.h"
#include "ombrel/settings/templates.h"
#include "ombrel/ui/dialogs.h"
#include "ombrel/ui/notifications.h"
#include "ombrel/ui/qt_desktop.h"
#include "ombrel/ui/tray_internal.h"

namespace ombrel::ui {

namespace detail {

// An empty fn yields a greyed item, which is how callers show an entry whose service is not set.
// The connection is bound to `context`, so it ends when that object is destroyed.
QAction* add_action(QMenu* menu, QObject* context, const std::string& label, std::function<void()> fn) {
    auto* action = menu->addAction(menu_text(label));
    if (fn) {
        QObject::connect(action, &QAction::triggered, context, [fn = std::move(fn)] { fn(); });
    } else {
        action->setEnabled(false);
    }
    return action;
}

QAction* add_disabled(QMenu* menu, const std::string& label) {
    auto* action = menu->addAction(menu_text(label));
    action->setEnabled(false);
    return action;
}

// `name` goes to the thread and `what` opens the log line, as in "Startup banner fetch failed:
// ...". A std::exception from fn ends here and is not passed on to the caller.
void start_worker(const std::string& name, const std::string& what, std::function<void()> fn) {
    start_daemon_thread(name, [what, fn = std::move(fn)] {
        try {
            fn();
        } catch (const std::exception& e) {
            log::error("{} failed: {}", what, e.what());
        }
    });
}

}  // namespace detail

using detail::add_action;
using detail::add_disabled;

namespace {

// The core's balloons become desktop notifications, one per title: a repeated one replaces the
// last instead of piling up.
class QtTrayIcon : public tray_state::TrayIcon {
  public:
    explicit QtTrayIcon(std::shared_ptr<Notifier> notifier) : notifier_(std::move(notifier)) {}
    void notify(const std::string& message, const std::string& title) override {
        notifier_->notify(title, title, message);
    }

  private:
    std::shared_ptr<Notifier> notifier_;
};

const char* HOTKEY_SETUP_ITEM = "Set Up the Hotkey\u2026";

const char* NO_TRAY_WARNING =
    "No system tray found: the Ombrel icon and its menu cannot be shown until a tray host runs. "
    "Dictation keeps working. Start a tray host (for example trayer or stalonetray, or the "
    "AppIndicator extension on GNOME) and the icon appears.";

}  // namespace

// ---- notice block --------------------------------------------------------------------------

using json_store::string_member;

// Turns a notice into menu lines. For a text "Hi", a url and the cta "Read", the result is the
// emoji with "Hi" and an indented arrow with "Read", both carrying the url.
std::vector<NoticeLine> notice_menu_lines(const Json& banner) {
    std::vector<NoticeLine> out;
    if (!banner.is_object()) {
        return out;
    }
    const std::string text = string_member(banner, "text");
    const auto lines_it = banner.find("lines");
    const bool has_lines = lines_it != banner.end() && lines_it->is_array() && !lines_it->empty();
    // With neither a text nor a non-empty "lines" array the result is empty, even when a cta is
    // present.
    if (text.empty() && !has_lines) {
        return out;
    }
    const std::string link = string_member(banner, "url");
    const std::string emoji = string_member(banner, "emoji", "\U0001F525");

    // A non-empty "lines" array takes precedence over "text"; otherwise the text is wrapped as a
    // single line, so one loop serves both forms.
    Json lines = has_lines ? *lines_it : Json::array({text});
    // Counts the lines shown, not the elements read, so the emoji lands on the first visible line.
    // For [5, "A", "B"] the number is skipped, "A" gets the emoji and "B" the indent.
    std::size_t i = 0;
    for (const auto& element : lines) {
        NoticeLine line;
        std::string line_text;
        if (element.is_object()) {
            line_text = string_member(element, "text");
            line.url = string_member(element, "url", link);
        } else if (element.is_string()) {
            line_text = element.get<std::string>();
            line.url = link;
        } else {
            continue;  // neither a text nor a map: nothing to show
        }
        line.label = (i == 0 ? emoji + " " : std::string("   ")) + line_text;
        out.push_back(std::move(line));
        ++i;
    }

    const auto cta_it = banner.find("cta");
    if (cta_it != banner.end()) {
        std::optional<NoticeLine> cta;
        // The cta may be a plain string, which uses the notice's own link, or a map that can bring
        // its own url. An empty string, an empty map or another type adds no line.
        if (cta_it->is_string() && !cta_it->get<std::string>().empty()) {
            cta = NoticeLine{cta_it->get<std::string>(), link};
        } else if (cta_it->is_object() && !cta_it->empty()) {
            cta = NoticeLine{string_member(*cta_it, "text"), string_member(*cta_it, "url", link)};
        }
        if (cta) {
            cta->label = "   \u2192 " + cta->label;
            out.push_back(*cta);
        }
    }
    return out;
}

void OmbrelTray::add_notice_block(QMenu* menu, const Json& banner) {
    const auto lines = notice_menu_lines(banner);
    if (lines.empty()) {
        return;
    }
    for (const auto& line : lines) {
        if (line.url.empty()) {
            add_disabled(menu, line.label);
        } else {
            // The url is copied into the callback, because `lines` is gone by the time the item is
            // clicked.
            add_action(menu, this, line.label, [this, url = line.url] { open_url(url); });
        }
    }
    menu->addSeparator();
}

// ---- the tray ------------------------------------------------------------------------------

QIcon load_tray_image(const std::string& icons_dir) {
    const std::string path = icons_dir + "/appicon.png";
    QImage image(QString::fromStdString(path));
    if (image.isNull()) {
        log::warning("Failed to load tray icon: {}", path);
        // A grey square stands in for an unreadable file, so the caller gets a usable icon and
        // start-up goes on.
        image = QImage(64, 64, QImage::Format_RGB888);
        image.fill(QColor(128, 128, 128));
    }
    return QIcon(QPixmap::fromImage(image));
}

// glyphs_ is initialised from services_, not from the moved-from parameter, so services_ has to be
// declared before it in the class. The check for the stores comes before the tray is registered,
// so a throw leaves no pointer to a half-built object in tray_state_.
OmbrelTray::OmbrelTray(Config& config, app::TrayState& tray_state, TrayServices services)
    : config_(config), tray_state_(tray_state), services_(std::move(services)), glyphs_(services_.has_glyph) {
    if (!services_.stores.history || !services_.stores.templates) {
        throw std::invalid_argument("the tray needs the run's history and templates stores");
    }
    if (!services_.is_locked) {
        services_.is_locked = [] { return app::is_recording_locked(); };
    }
    // The default paste tells the user when the text could only be left on the clipboard, since
    // otherwise nothing would appear at the cursor and the dictation would seem lost.
    if (!services_.paste) {
        services_.paste = [this, platform = services_.platform](const std::string& text, bool restore) {
            if (paste::paste(*platform, text, restore) == paste::Delivery::LeftOnClipboard) {
                tray_state_.notify(paste::LEFT_ON_CLIPBOARD_MESSAGE, paste::LEFT_ON_CLIPBOARD_TITLE);
            }
        };
    }
    if (!services_.notifier) {
        services_.notifier = std::make_shared<Notifier>();
    }
    if (!services_.replay) {
        // The DeviceId is created once and shared through the pointer, so every replay and every
        // copy of this function uses the same object. The configuration is passed on as a snapshot
        // taken at the time of the call.
        services_.replay = [device = std::make_shared<stt_groq::DeviceId>(services_.platform)](
                               const std::string& raw, const Config& cfg, const std::string& prompt, bool cleanup) {
            return stt_groq::replay(raw, cfg.snapshot(), *device, prompt, cleanup);
        };
    }
    image_ = load_tray_image(paths::get_icons_dir());
    tray_state_.set_active_tray(this);
    // Failures counted before the tray existed are taken as seen, so they do not bring up the
    // error look.
    failures_seen_ = tray_state_.failure_count();
    poller_.setInterval(500);
    connect(&poller_, &QTimer::timeout, this, [this] { poll_status(); });
    // The follower stops itself once update_look reports idle; state_changed and poll_status start
    // it again.
    follower_.setInterval(200);
    connect(&follower_, &QTimer::timeout, this, [this] {
        if (!update_look()) {
            follower_.stop();
        }
    });
}

// The tray is unregistered before anything is deleted, so tray_state_ no longer hands out a
// pointer to it. The menu has no parent and QSystemTrayIcon does not own its context menu, so both
// are deleted here.
OmbrelTray::~OmbrelTray() {
    tray_state_.set_active_tray(nullptr);
    tray_state_.set_tray_icon(nullptr);
    services_.notifier->set_fallback(nullptr);
    delete menu_.data();
    delete icon_;
}

void OmbrelTray::start() {
    // Without this, closing a window such as Settings would end the whole program, as the tray
    // icon does not count as a window.
    QApplication::setQuitOnLastWindowClosed(false);
    menu_ = _build_menu();
    if (QApplication::windowIcon().isNull()) {
        QApplication::setWindowIcon(image_);
    }
    // Stored together with the icon drawn for it, so update_look can tell when the panel has
    // changed and a redraw is due.
    panel_ = current_panel();
    icon_ = new QSystemTrayIcon(tray_look_icon(look_, panel_));
    icon_->setToolTip(tray_look_tooltip(look_));
    icon_->setContextMenu(menu_);
    // Left click opens the menu too: most users expect it, and some panels offer no right click.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && menu_) {
            menu_->popup(QCursor::pos());
        }
    });
    tray_state_.set_tray_icon(std::make_shared<QtTrayIcon>(services_.notifier));
    // Without a notification service the icon's balloon is the only way left to be seen.
    services_.notifier->set_fallback(
        [icon = QPointer<QSystemTrayIcon>(icon_)](const QString& title, const QString& body) {
            // The pointer turns null when the icon is deleted, so a notifier that lives longer
            // than the tray does not touch a dead icon.
            if (icon && icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) {
                icon->showMessage(title, body, QSystemTrayIcon::Information, NOTIFY_TIMEOUT_MS);
            }
        });
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        log::warning("{}", NO_TRAY_WARNING);
        // The fallback set above shows nothing in this case, as it needs an available tray; this
        // message depends on the notification service.
        services_.notifier->notify("no-tray", "Ombrel is running without a tray icon",
                                   "Hold your hotkey to dictate. Start a tray host to reach the Ombrel menu.");
    }
    if (const std::string advice = tray_state_.hotkey_advice(); !advice.empty()) {
        icon_->setToolTip(tray_state::HOTKEY_NOT_HEARD_TITLE);
        services_.notifier->notify("hotkey-advice", tray_state::HOTKEY_NOT_HEARD_TITLE, advice);
    }
    // Called even when no tray was found: Qt adds a visible icon by itself once a system tray
    // becomes available.
    icon_->show();
    detail::start_worker("banner-fetch", "Startup banner fetch", [this] { _fetch_startup_banner(); });
}

void OmbrelTray::run() {
    start();
    QApplication::exec();
}

void OmbrelTray::request_menu_refresh() {
    post_to_main(this, [this] {
        // The exception is stopped here because Qt does not support exceptions passing through its
        // event loop.
        try {
            _refresh_menu();
        } catch (const std::exception& e) {
            log::warning("request_menu_refresh failed: {}", e.what());
        }
    });
}

// Starts the follower when the new look is not idle. It is needed because the error look ends by
// time alone, with no further event to announce it. For an idle result nothing is stopped here, as
// the follower does that on its next tick.
void OmbrelTray::state_changed() {
    post_to_main(this, [this] {
        if (update_look()) {
            follower_.start();
        }
    });
}

void OmbrelTray::set_banner(const Json& banner) {
    if (!banner.is_object() || banner.empty()) {
        log::write(log::Level::Debug, "Ignoring a server notice that is not a record");
        return;
    }
    // The notice is stored before the rebuild is requested, since _build_menu reads it through
    // held_banner. A rejected notice leaves the previous one in place.
    hold_banner(banner);
    request_menu_refresh();
}

void OmbrelTray::hold_banner(const Json& banner) {
    // The copy is made before the lock is taken, so the mutex covers only the exchange of the
    // pointer.
    auto copy = std::make_shared<const Json>(banner);
    std::lock_guard lock(banner_mutex_);
    banner_ = std::move(copy);
}

std::optional<Json> OmbrelTray::held_banner() const {
    std::shared_ptr<const Json> b;
    {
        std::lock_guard lock(banner_mutex_);
        // Only the pointer is copied under the lock. The record behind it is const and is
        // replaced, not edited, so it can be copied after the unlock while another thread stores a
        // new one.
        b = banner_;
    }
    if (!b) {
        return std::nullopt;
    }
    return *b;
}

std::string OmbrelTray::_status_text() const {
    // Recording is checked first, so a new recording started while the last one is still being
    // transcribed shows as "Recording...".
    if (services_.is_recording && services_.is_recording()) {
        return "Recording...";
    }
    if (tray_state_.is_transcribing()) {
        return "Transcribing...";
    }
    return "Ready";
}

// Reads the template store on each call. The active template's name is shown with a tick; when the
// id is not found or the name is empty, the general "Custom Prompt On" is used.
std::string OmbrelTray::_toggle_label() const {
    if (!config_.templates_enabled()) {
        return "  \u2717 Custom Prompt Off";
    }
    const std::string active = config_.active_template_id();
    for (const auto& t : services_.stores.templates->load_templates()) {
        if (t.id == active) {
            if (!t.name.empty()) {
                return "  \u2713 " + t.name;
            }
            break;
        }
    }
    return "  \u2713 Custom Prompt On";
}

// The menu is created without a parent, so the caller takes ownership by storing it in menu_. The
// action members are redirected to the new menu, which is why a built menu must also be installed:
// render_menu would otherwise update items nobody sees.
QMenu* OmbrelTray::_build_menu() {
    auto* menu = new QMenu;
    menu->setObjectName("ombrelTrayMenu");
    add_action(menu, this, fmt::format("About Ombrel v{}", VERSION), [this] { _on_about(); });
    // The service is tested here because the lambda itself is never empty: wrapped without the
    // test, the item would look enabled and a click would throw std::bad_function_call.
    add_action(menu, this, "Privacy Audit\u2026",
               services_.open_privacy_audit ? std::function<void()>([this] { services_.open_privacy_audit(); })
                                            : std::function<void()>());
    status_action_ = add_disabled(menu, _status_text());
    menu->addSeparator();
    add_action(menu, this, "Settings\u2026",
               services_.open_settings ? std::function<void()>([this] { services_.open_settings(config_); })
                                       : std::function<void()>());
    add_action(menu, this, "Groq API Key\u2026", [this] { _on_api_key(); });
    add_action(menu, this, "Custom Words\u2026", [this] { _on_custom_words(); });
    add_action(menu, this, "Custom Prompt\u2026",
               services_.open_template_manager
                   ? std::function<void()>([this] { services_.open_template_manager(config_); })
                   : std::function<void()>());
    add_action(menu, this, "Local mode settings\u2026",
               services_.open_local_settings ? std::function<void()>([this] { services_.open_local_settings(config_); })
                                             : std::function<void()>());
    toggle_action_ = add_action(menu, this, _toggle_label(), [this] { _on_toggle_prompt(); });
    _build_speak_in_menu(menu);
    _build_translate_menu(menu);
    // Read while building, so a changed history setting shows up at the next rebuild and not when
    // the menu is merely opened.
    if (config_.history_enabled()) {
        _build_history_menu(menu);
    }
    menu->addSeparator();
    if (auto banner = held_banner()) {
        add_notice_block(menu, *banner);
    }
    if (const std::string advice = tray_state_.hotkey_advice(); !advice.empty()) {
        add_action(menu, this, HOTKEY_SETUP_ITEM, [advice] { open_alert(tray_state::HOTKEY_NOT_HEARD_TITLE, advice); });
        menu->addSeparator();
    }
    // Built without a callback and then enabled again, because add_action's callback drops the
    // checked state that _set_start_at_login needs. setChecked does not emit triggered, so setting
    // the box from code never changes the autostart entry.
    start_at_login_action_ = add_action(menu, this, "Start at login", {});
    start_at_login_action_->setEnabled(true);
    start_at_login_action_->setCheckable(true);
    start_at_login_action_->setChecked(autostart::is_enabled());
    connect(start_at_login_action_, &QAction::triggered, this, [this](bool on) { _set_start_at_login(on); });
    add_action(menu, this, "Restart", [this] { _restart(); });
    add_action(menu, this, "Quit", [this] { _quit(); });
    // The computed labels are seen only while the menu is open: they are rendered when it opens
    // and kept fresh by the poller until it closes, so an idle tray reads no store and never wakes.
    connect(menu, &QMenu::aboutToShow, this, [this] {
        poll_status();
        poller_.start();
    });
    connect(menu, &QMenu::aboutToHide, &poller_, &QTimer::stop);
    return menu;
}

void OmbrelTray::_refresh_menu() {
    // Before start() there is no icon to hang a menu on, and start() builds its own, which then
    // includes a notice that came early.
    if (icon_ == nullptr) {
        return;
    }
    QMenu* fresh = _build_menu();
    poller_.stop();  // an open menu closes when it is replaced
    icon_->setContextMenu(fresh);
    if (menu_) {
        menu_->deleteLater();  // it may be the sender of the action that asked for the rebuild
    }
    menu_ = fresh;
}

// Updates the texts in place, so a menu the user has open stays open. The autostart state is read
// again too, which picks up a change made elsewhere.
void OmbrelTray::render_menu() {
    if (status_action_) {
        status_action_->setText(detail::menu_text(_status_text()));
    }
    if (toggle_action_) {
        toggle_action_->setText(detail::menu_text(_toggle_label()));
    }
    if (start_at_login_action_) {
        start_at_login_action_->setChecked(autostart::is_enabled());
    }
}

void OmbrelTray::_set_start_at_login(bool on) {
    try {
        if (on) {
            autostart::enable(paths::executable_path());
            log::info("Start at login turned on: {}", autostart::entry_path());
        } else {
            autostart::disable();
            log::info("Start at login turned off");
        }
    } catch (const std::exception& e) {
        log::error("Start at login could not be changed: {}", e.what());
        tray_state_.notify("Ombrel could not change its autostart entry; see the log for why.", "Start at login");
    }
    if (start_at_login_action_) {
        // Qt has already flipped the box when triggered arrives, so it is set from the real state
        // afterwards. If enable() threw, the user sees the message and the box returns to what
        // is_enabled() reports.
        start_at_login_action_->setChecked(autostart::is_enabled());
    }
}

// Works out the look in order of priority: recording (locked or not), transcribing, a recent
// failure, idle. Returns true while the look is not idle, which tells the callers to keep the
// follower running.
bool OmbrelTray::update_look() {
    const auto now = std::chrono::steady_clock::now();
    // When the count goes from 2 to 3, failures_seen_ becomes 3 and the error look is due until
    // now + error_look_time. The deadline also runs while recording or transcribing hides it, so
    // the error may never be shown.
    if (const auto failures = tray_state_.failure_count(); failures != failures_seen_) {
        failures_seen_ = failures;
        error_until_ = now + services_.error_look_time;
    }
    const char* state = tray_state::STATE_IDLE;
    TrayLook look = TrayLook::Idle;
    if (services_.is_recording && services_.is_recording()) {
        state = tray_state::STATE_RECORDING;
        look = services_.is_locked && services_.is_locked() ? TrayLook::Locked : TrayLook::Recording;
    } else if (tray_state_.is_transcribing()) {
        state = tray_state::STATE_TRANSCRIBING;
        look = TrayLook::Transcribing;
    } else if (now < error_until_) {
        // Only the look changes here: state_ stays STATE_IDLE during the error look.
        look = TrayLook::Error;
    }
    state_ = state;
    const Panel panel = current_panel();
    // The icon is redrawn only when the look or the panel changed, not on every tick. Before
    // start() there is no icon, but look_ is still stored below and start() draws from it.
    if ((look != look_ || panel != panel_) && icon_ != nullptr) {
        icon_->setIcon(tray_look_icon(look, panel));
        // The hotkey advice stays in the tooltip while nothing else is going on.
        const std::string advice = tray_state_.hotkey_advice();
        icon_->setToolTip(look == TrayLook::Idle && !advice.empty() ? QString(tray_state::HOTKEY_NOT_HEARD_TITLE)
                                                                    : tray_look_tooltip(look));
    }
    look_ = look;
    panel_ = panel;
    return look != TrayLook::Idle;
}

void OmbrelTray::poll_status() {
    if (update_look()) {
        // Starting a running QTimer begins its interval anew. The poller calls this every 500 ms
        // and the follower needs 200, so it still fires in between.
        follower_.start();
    }
    try {
        render_menu();
    } catch (const std::exception&) {
        // the next pass tries again
    }
}

void OmbrelTray::_restart() {
    log::info("Restart requested from tray menu");
    if (services_.force_reset) {
        services_.force_reset();
    }
    if (services_.schedule_relaunch) {
        services_.schedule_relaunch();
    } else {
        // The relaunch comes 500 ms later on its own thread, since _quit below is already ending
        // the event loop. That is also why the thread must not be a daemon and holds its own copy
        // of the desktop handle instead of reaching through the tray.
        app::start_non_daemon_thread([desktop = services_.platform->desktop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (!desktop || !desktop->relaunch_detached()) {
                log::error("Restart failed: the new instance could not be started");
            }
        });
    }
    _quit();
}

// The timers stop and the icon is hidden before the loop is told to end, so no tick redraws it on
// the way out. quit() makes exec() in run() return.
void OmbrelTray::_quit() {
    log::info("Quit requested from tray menu");
    poller_.stop();
    follower_.stop();
    if (icon_ != nullptr) {
        icon_->hide();
    }
    QCoreApplication::quit();
}

void OmbrelTray::open_url(const std::string& url) {
    if (url.empty()) {
        return;
    }
    const auto& desktop = services_.platform->desktop;
    if (!desktop || !desktop->open_url(url)) {
        log::warning("Could not open {}", url);
    }
}

std::string OmbrelTray::proxy_base() const {
    // A non-empty override wins over the configured address. All trailing slashes are removed, so
    // "base//" becomes "base" and a caller can append a path that starts with one; a value of only
    // slashes ends up empty.
    std::string base = services_.proxy_url_override.empty() ? config_.proxy_url() : services_.proxy_url_override;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

}  // namespace ombrel::ui
