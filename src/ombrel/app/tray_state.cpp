/*
 * Carries state and notices from worker threads to a tray that may not be running. Each concern
 * has its own mutex, and no method here takes two of them together. The icon is called through a
 * copied shared pointer with no lock held, while the running tray is called under `tray_mutex_`,
 * because that pointer is not owned. A few balloons sent through the held notifier before an icon
 * is registered wait in `held_` until `set_tray_icon` takes them; a plain `notify` without an icon
 * is dropped.
 */
#include "ombrel/app/tray_state.h"

#include <exception>
#include <stdexcept>
#include <thread>

#include "ombrel/base/log.h"
#include "ombrel/settings/api_key.h"

namespace ombrel::app {

namespace {

constexpr std::size_t MAX_HELD = 4;

void show_rate_limit_box(const std::shared_ptr<platform::MessageBoxes>& boxes,
                         const std::shared_ptr<platform::Desktop>& desktop) {
    // This is the whole body of a detached thread: an exception leaving it would end the process,
    // so a missing service or a browser that does not open becomes a log warning.
    try {
        if (!boxes) {
            throw std::runtime_error("no message box service");
        }
        const auto answer = boxes->show(tray_state::RATE_LIMIT_TITLE, tray_state::RATE_LIMIT_TEXT,
                                        platform::BoxIcon::Information, platform::BoxButtons::YesNo);
        if (answer == platform::BoxAnswer::Yes) {
            if (!desktop || !desktop->open_url(api_key::GROQ_KEYS_URL)) {
                throw std::runtime_error("could not open the browser");
            }
        }
    } catch (const std::exception& e) {
        log::warning("rate-limit popup failed: {}", e.what());
    }
}

}  // namespace

class TrayState::HeldNotifier : public platform::Notifier {
  public:
    explicit HeldNotifier(TrayState& state) : state_(state) {}

    void notify(const std::string& title, const std::string& message) override {
        {
            // The check and the store share one lock with the swap in `set_tray_icon`, so a notice
            // either finds the icon or is in the list that gets handed over. With four already
            // held, a fifth is dropped and the earlier ones stay.
            std::lock_guard lock(state_.icon_mutex_);
            if (!state_.icon_) {
                if (state_.held_.size() < MAX_HELD) {
                    state_.held_.emplace_back(message, title);
                }
                return;
            }
        }
        // Called with the lock released, as `notify` takes `icon_mutex_` again and a std::mutex
        // cannot be locked twice by one thread. The arguments change places: the platform
        // interface puts the title first.
        state_.notify(message, title);
    }

  private:
    TrayState& state_;
};

TrayState::TrayState(std::shared_ptr<const platform::Platform> platform)
    : platform_(std::move(platform)), held_notifier_(std::make_shared<HeldNotifier>(*this)) {}

void TrayState::set_transcribing(bool value) {
    {
        std::lock_guard lock(transcribing_mutex_);
        transcribing_ = value;
    }
    // Outside the lock, so a tray that reads `is_transcribing` from inside this call does not
    // deadlock.
    state_changed();
}

bool TrayState::is_transcribing() const {
    std::lock_guard lock(transcribing_mutex_);
    return transcribing_;
}

void TrayState::mark_failed() {
    failures_.fetch_add(1);
    state_changed();
}

std::uint64_t TrayState::failure_count() const {
    return failures_.load();
}

void TrayState::state_changed() {
    // Held across the call, so `set_active_tray(nullptr)` waits for it to finish before the tray
    // can go away. The tray must not call back, on this thread, into a method that takes
    // `tray_mutex_`.
    std::lock_guard lock(tray_mutex_);
    if (tray_ == nullptr) {
        return;
    }
    try {
        tray_->state_changed();
    } catch (const std::exception& e) {
        log::write(log::Level::Debug, std::string("Tray state change not shown: ") + e.what());
    }
}

void TrayState::notify_rate_limited() {
    {
        std::lock_guard lock(once_mutex_);
        if (rate_limit_shown_) {
            return;
        }
        // Set before the thread starts, so a second caller returns even while the box is still
        // open.
        rate_limit_shown_ = true;
    }
    try {
        // The box's thread holds its own references: it may outlive this tray state.
        std::thread(show_rate_limit_box, platform_ ? platform_->boxes : nullptr,
                    platform_ ? platform_->desktop : nullptr)
            .detach();
    } catch (const std::exception& e) {
        log::warning("rate-limit popup failed: {}", e.what());
    }
}

void TrayState::set_tray_icon(std::shared_ptr<tray_state::TrayIcon> icon) {
    std::vector<std::pair<std::string, std::string>> held;
    {
        std::lock_guard lock(icon_mutex_);
        icon_ = icon;
        // A null icon leaves the held notices in place for a later registration.
        if (icon) {
            held.swap(held_);
        }
    }
    for (const auto& [message, title] : held) {
        notify(message, title);
    }
}

std::shared_ptr<tray_state::TrayIcon> TrayState::get_tray_icon() const {
    std::lock_guard lock(icon_mutex_);
    return icon_;
}

void TrayState::notify(const std::string& message, const std::string& title) {
    // The copy keeps the icon alive during the call even if another thread registers a different
    // one meanwhile.
    auto icon = get_tray_icon();
    if (!icon) {
        return;
    }
    try {
        icon->notify(message, title);
    } catch (const std::exception&) {
        // Notifications are fire-and-forget: a failed balloon changes nothing.
    }
}

std::shared_ptr<platform::Notifier> TrayState::held_notifier() {
    return held_notifier_;
}

void TrayState::set_hotkey_advice(const std::string& advice) {
    {
        std::lock_guard lock(advice_mutex_);
        hotkey_advice_ = advice;
    }
    request_menu_refresh();
}

std::string TrayState::hotkey_advice() const {
    std::lock_guard lock(advice_mutex_);
    return hotkey_advice_;
}

void TrayState::notify_save_failed(const std::string& what) {
    {
        std::lock_guard lock(once_mutex_);
        if (!save_failures_shown_.insert(what).second) {
            return;
        }
    }
    notify(what +
               " could not be saved. Check that the disk is not full and that your Ombrel folder can be written to; "
               "the log has the details.",
           tray_state::SAVE_FAILED_TITLE);
}

void TrayState::set_active_tray(tray_state::ActiveTray* tray) {
    std::lock_guard lock(tray_mutex_);
    tray_ = tray;
}

void TrayState::request_menu_refresh() {
    std::lock_guard lock(tray_mutex_);
    if (tray_ == nullptr) {
        return;
    }
    try {
        tray_->request_menu_refresh();
    } catch (const std::exception& e) {
        log::warning("request_menu_refresh failed: {}", e.what());
    }
}

void TrayState::set_banner(const Json& banner) {
    std::lock_guard lock(tray_mutex_);
    if (tray_ == nullptr) {
        return;
    }
    try {
        tray_->set_banner(banner);
    } catch (const std::exception& e) {
        log::warning("set_banner failed: {}", e.what());
    }
}

}  // namespace ombrel::app
