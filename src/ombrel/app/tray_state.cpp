#include "ombrel/app/tray_state.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "ombrel/base/log.h"
#include "ombrel/platform/platform.h"
#include "ombrel/settings/api_key.h"

namespace ombrel::tray_state {

namespace {

std::mutex g_transcribing_mutex;
bool g_transcribing = false;
std::atomic<std::uint64_t> g_failures{0};

std::mutex g_rate_limit_mutex;
bool g_rate_limit_shown = false;
std::set<std::string> g_save_failures_shown;  // under g_rate_limit_mutex

std::mutex g_icon_mutex;
std::shared_ptr<TrayIcon> g_icon;
// Notices given before the tray ran, as (message, title); under g_icon_mutex.
std::vector<std::pair<std::string, std::string>> g_held;
constexpr std::size_t MAX_HELD = 4;

class HeldNotifier : public platform::Notifier {
  public:
    void notify(const std::string& title, const std::string& message) override {
        {
            std::lock_guard lock(g_icon_mutex);
            if (!g_icon) {
                if (g_held.size() < MAX_HELD) {
                    g_held.emplace_back(message, title);
                }
                return;
            }
        }
        tray_state::notify(message, title);
    }
};

std::mutex g_advice_mutex;
std::string g_hotkey_advice;

std::mutex g_tray_mutex;
ActiveTray* g_tray = nullptr;

void show_rate_limit_box() {
    try {
        auto boxes = platform::current().boxes;
        if (!boxes) {
            throw std::runtime_error("no message box service");
        }
        const auto answer =
            boxes->show(RATE_LIMIT_TITLE, RATE_LIMIT_TEXT, platform::BoxIcon::Information, platform::BoxButtons::YesNo);
        if (answer == platform::BoxAnswer::Yes) {
            auto desktop = platform::current().desktop;
            if (!desktop || !desktop->open_url(api_key::GROQ_KEYS_URL)) {
                throw std::runtime_error("could not open the browser");
            }
        }
    } catch (const std::exception& e) {
        log::warning("rate-limit popup failed: {}", e.what());
    }
}

}  // namespace

void set_transcribing(bool value) {
    {
        std::lock_guard lock(g_transcribing_mutex);
        g_transcribing = value;
    }
    state_changed();
}

void mark_failed() {
    g_failures.fetch_add(1);
    state_changed();
}

std::uint64_t failure_count() {
    return g_failures.load();
}

void state_changed() {
    std::lock_guard lock(g_tray_mutex);
    if (g_tray == nullptr) {
        return;
    }
    try {
        g_tray->state_changed();
    } catch (const std::exception& e) {
        log::write(log::Level::Debug, std::string("Tray state change not shown: ") + e.what());
    }
}

bool is_transcribing() {
    std::lock_guard lock(g_transcribing_mutex);
    return g_transcribing;
}

void notify_rate_limited() {
    {
        std::lock_guard lock(g_rate_limit_mutex);
        if (g_rate_limit_shown) {
            return;
        }
        g_rate_limit_shown = true;
    }
    try {
        std::thread(show_rate_limit_box).detach();
    } catch (const std::exception& e) {
        log::warning("rate-limit popup failed: {}", e.what());
    }
}

void set_tray_icon(std::shared_ptr<TrayIcon> icon) {
    std::vector<std::pair<std::string, std::string>> held;
    {
        std::lock_guard lock(g_icon_mutex);
        g_icon = icon;
        if (icon) {
            held.swap(g_held);
        }
    }
    for (const auto& [message, title] : held) {
        notify(message, title);
    }
}

std::shared_ptr<platform::Notifier> held_notifier() {
    static const auto notifier = std::make_shared<HeldNotifier>();
    return notifier;
}

std::shared_ptr<TrayIcon> get_tray_icon() {
    std::lock_guard lock(g_icon_mutex);
    return g_icon;
}

void set_hotkey_advice(const std::string& advice) {
    {
        std::lock_guard lock(g_advice_mutex);
        g_hotkey_advice = advice;
    }
    request_menu_refresh();
}

std::string hotkey_advice() {
    std::lock_guard lock(g_advice_mutex);
    return g_hotkey_advice;
}

void notify(const std::string& message, const std::string& title) {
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

void notify_save_failed(const std::string& what) {
    {
        std::lock_guard lock(g_rate_limit_mutex);
        if (!g_save_failures_shown.insert(what).second) {
            return;
        }
    }
    notify(what +
               " could not be saved. Check that the disk is not full and that your Ombrel folder can be written to; "
               "the log has the details.",
           SAVE_FAILED_TITLE);
}

void set_active_tray(ActiveTray* tray) {
    std::lock_guard lock(g_tray_mutex);
    g_tray = tray;
}

void request_menu_refresh() {
    std::lock_guard lock(g_tray_mutex);
    if (g_tray == nullptr) {
        return;
    }
    try {
        g_tray->request_menu_refresh();
    } catch (const std::exception& e) {
        log::warning("request_menu_refresh failed: {}", e.what());
    }
}

void set_banner(const Json& banner) {
    std::lock_guard lock(g_tray_mutex);
    if (g_tray == nullptr) {
        return;
    }
    try {
        g_tray->set_banner(banner);
    } catch (const std::exception& e) {
        log::warning("set_banner failed: {}", e.what());
    }
}

void reset_for_tests() {
    {
        std::lock_guard lock(g_rate_limit_mutex);
        g_rate_limit_shown = false;
        g_save_failures_shown.clear();
    }
    {
        std::lock_guard lock(g_advice_mutex);
        g_hotkey_advice.clear();
    }
    {
        std::lock_guard lock(g_icon_mutex);
        g_held.clear();
    }
    set_transcribing(false);
}

}  // namespace ombrel::tray_state
