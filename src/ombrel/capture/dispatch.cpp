#include "ombrel/capture/dispatch.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/log.h"

namespace ombrel::app {

namespace {

std::mutex g_lock_state_lock;
bool g_lock_active = false;  // guarded by g_lock_state_lock

// One armed delayed release. Its fields are read and written under g_lock_state_lock only, which
// is what makes a second press and the firing timer exclusive: the one that takes that lock first
// marks the release as decided, and the other sees it.
struct PendingRelease {
    std::shared_ptr<Timer> timer;
    bool cancelled = false;  // a second press took it: the timer's action must do nothing
    bool fired = false;      // the timer's action won: a press must not lock this release
};

// Every armed delayed release of every dispatcher, guarded by g_lock_state_lock; one that is
// neither fired nor cancelled still owns its recording. A release whose timer is gone expires.
std::vector<std::weak_ptr<PendingRelease>> g_armed_releases;

struct Dispatcher : std::enable_shared_from_this<Dispatcher> {
    Dispatcher(Config& cfg, std::set<std::uint32_t> hotkeys, std::set<std::uint32_t> locks, DispatchHooks h)
        : config(cfg), hotkey_codes(std::move(hotkeys)), lock_codes(std::move(locks)), hooks(std::move(h)) {}

    Config& config;
    std::mutex codes_lock;                 // the hotkeys may change while the program runs (Settings)
    std::set<std::uint32_t> hotkey_codes;  // under codes_lock
    std::set<std::uint32_t> lock_codes;    // under codes_lock
    const DispatchHooks hooks;
    std::mutex timer_lock;
    std::shared_ptr<PendingRelease> release_slot;  // guarded by timer_lock

    bool sound_on() const { return config.sound_on(); }

    bool is_hotkey(std::uint32_t code) {
        std::lock_guard codes(codes_lock);
        return hotkey_codes.count(code) != 0;
    }
    bool is_lock_key(std::uint32_t code) {
        std::lock_guard codes(codes_lock);
        return lock_codes.count(code) != 0;
    }
    void set_codes(std::set<std::uint32_t> hotkeys, std::set<std::uint32_t> locks) {
        std::lock_guard codes(codes_lock);
        hotkey_codes = std::move(hotkeys);
        lock_codes = std::move(locks);
    }

    void start_dictation() {
        hooks.spawn([&cfg = config, run = hooks.stop_and_transcribe] { run(cfg); });
    }

    void on_press(std::uint32_t code) {
        if (!is_hotkey(code)) {
            return;
        }
        {
            std::lock_guard state(g_lock_state_lock);
            if (g_lock_active) {
                g_lock_active = false;
                if (hooks.is_recording()) {
                    log::info("Lock recording STOPPED (hotkey press)");
                    start_dictation();
                    return;
                }
                // A lock left over from a recording that something else stopped: nothing to end.
            }
            std::shared_ptr<PendingRelease> pending;
            {
                std::lock_guard slot(timer_lock);
                pending.swap(release_slot);
            }
            if (pending && !pending->fired && is_lock_key(code)) {
                pending->cancelled = true;
                if (pending->timer) {
                    pending->timer->cancel();
                    pending->timer.reset();
                }
                if (hooks.is_recording()) {
                    g_lock_active = true;
                    log::info("Lock recording STARTED (double-tap)");
                    hooks.play("lock", sound_on());
                    console::progress("  Recording (locked)...");
                    return;
                }
                // The recording already ended (the watchdog stopped it during the gap): locking it
                // would leave lock mode on with nothing recording, so this press starts a new one.
            }
        }
        const int rate = config.sample_rate();
        if (hooks.start_recording(rate)) {
            hooks.play("start", sound_on());
            console::progress("  Recording...");
        } else if (!hooks.is_recording()) {
            hooks.play("error", sound_on());
            console::line("  (mic unavailable)");
            if (hooks.alert_no_mic) {
                hooks.spawn(hooks.alert_no_mic);
            }
        }
    }

    void on_release(std::uint32_t code) {
        if (!is_hotkey(code)) {
            return;
        }
        std::lock_guard state(g_lock_state_lock);
        if (g_lock_active) {
            if (hooks.is_recording()) {
                return;
            }
            g_lock_active = false;  // left over with nothing recording
        }
        if (is_lock_key(code)) {
            auto pending = std::make_shared<PendingRelease>();
            std::weak_ptr<Dispatcher> self = weak_from_this();
            pending->timer = hooks.clock->start_timer(DOUBLE_TAP_GAP, [self, pending] {
                if (auto d = self.lock()) {
                    d->handle_delayed_release(pending);
                }
            });
            std::erase_if(g_armed_releases, [](const auto& w) { return w.expired(); });
            g_armed_releases.push_back(pending);
            std::lock_guard slot(timer_lock);
            release_slot = pending;  // a timer already here is replaced, not cancelled: it still fires
        } else {
            start_dictation();
        }
    }

    void handle_delayed_release(const std::shared_ptr<PendingRelease>& pending) {
        {
            std::lock_guard state(g_lock_state_lock);
            if (pending->cancelled) {
                return;
            }
            pending->fired = true;
            pending->timer.reset();
            std::lock_guard slot(timer_lock);
            if (release_slot == pending) {
                release_slot.reset();
            }
        }
        log::info("Delayed release fired — starting transcription");
        start_dictation();
    }

    bool break_lock() {
        {
            std::lock_guard state(g_lock_state_lock);
            if (!g_lock_active) {
                return false;
            }
            g_lock_active = false;
            if (!hooks.is_recording()) {
                return false;  // nothing to end
            }
        }
        log::info("Lock recording STOPPED (any-key break)");
        start_dictation();
        return true;
    }
};

}  // namespace

DispatchCallbacks _make_dispatch(Config& config, std::set<std::uint32_t> hotkey_codes,
                                 std::set<std::uint32_t> lock_codes, DispatchHooks hooks) {
    if (!hooks.play) {
        hooks.play = [](const std::string&, bool) {};
    }
    if (!hooks.spawn) {
        hooks.spawn = [](std::function<void()> task) { start_daemon_thread("dictation", std::move(task)); };
    }
    if (hooks.clock == nullptr) {
        hooks.clock = &steady_clock();
    }
    if (!hooks.stop_and_transcribe) {
        throw std::invalid_argument("a dispatcher needs the dictation pipeline");
    }
    if (!hooks.start_recording || !hooks.is_recording) {
        throw std::invalid_argument("a dispatcher needs the recorder");
    }
    auto d = std::make_shared<Dispatcher>(config, std::move(hotkey_codes), std::move(lock_codes), std::move(hooks));
    return DispatchCallbacks{
        [d](std::uint32_t code) { d->on_press(code); },
        [d](std::uint32_t code) { d->on_release(code); },
        [d] { return d->break_lock(); },
        [d](std::set<std::uint32_t> hotkeys, std::set<std::uint32_t> locks) {
            d->set_codes(std::move(hotkeys), std::move(locks));
        },
    };
}

bool is_recording_locked() {
    std::lock_guard state(g_lock_state_lock);
    return g_lock_active;
}

bool is_release_pending() {
    std::lock_guard state(g_lock_state_lock);
    return std::any_of(g_armed_releases.begin(), g_armed_releases.end(), [](const auto& w) {
        std::shared_ptr<PendingRelease> p = w.lock();
        return p && !p->fired && !p->cancelled;
    });
}

void reset_lock_state() {
    std::lock_guard state(g_lock_state_lock);
    g_lock_active = false;
}

}  // namespace ombrel::app
