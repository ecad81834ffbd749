#include "ombrel/capture/hotkey.h"

#include <memory>
#include <mutex>
#include <thread>

#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/log.h"
#include "ombrel/settings/config.h"

namespace ombrel::hotkey {

namespace {

// Keys the program injects itself, announced by expect_injected_keys.
struct Injected {
    std::mutex mutex;
    int downs = 0;
    int ups = 0;
    std::chrono::steady_clock::time_point deadline{};

    bool consume(bool down) {
        std::lock_guard guard(mutex);
        if (std::chrono::steady_clock::now() > deadline) {
            downs = ups = 0;
            return false;
        }
        int& left = down ? downs : ups;
        if (left == 0) {
            return false;
        }
        --left;
        return true;
    }
};

Injected g_injected;

// Left and right Alt: a lone tap of either opens the menu bar of many applications.
bool is_alt(std::uint32_t vk) {
    return vk == 0xA4 || vk == 0xA5;
}

struct Listener {
    std::map<std::uint32_t, std::string> targets;  // vk -> key name, under `lock` once started
    std::function<void(std::uint32_t)> on_press;
    std::function<void(std::uint32_t)> on_release;
    std::function<bool()> break_lock;
    std::weak_ptr<platform::KeyboardListener> keyboard;  // the source of the events, which masks Alt taps
    std::mutex lock;                                     // the listener lock: one hotkey event at a time
    std::set<std::uint32_t> held;                        // hotkeys that are down, under `lock`

    void handle(const platform::KeyEvent& ev) {
        // A physical keyboard's keys are never the paste's, even while one is announced; keys of
        // the injection device, or of a source nobody can name, are checked against the announcement.
        if (ev.source != platform::KeySource::device && g_injected.consume(ev.down)) {
            return;
        }
        std::unique_lock guard(lock);
        auto target = ev.vk != 0 ? targets.find(ev.vk) : targets.end();
        if (target == targets.end()) {
            guard.unlock();
            if (ev.down && break_lock) {
                start_daemon_thread("lock-break", [fn = break_lock] { fn(); });
            }
            return;
        }
        const std::uint32_t vk = target->first;
        if (ev.down) {
            if (held.insert(vk).second) {
                // While Alt is still down, so that the window the text goes to keeps its focus.
                if (auto source = keyboard.lock(); source && is_alt(vk)) {
                    source->mask_modifier_tap();
                }
                log::info("Hotkey PRESSED: {} (VK 0x{:02X})", target->second, vk);
                on_press(vk);
            }
        } else if (held.erase(vk) != 0) {
            log::info("Hotkey RELEASED: {} (VK 0x{:02X})", target->second, vk);
            on_release(vk);
        }
    }
};

// The targets for `codes`, each code with a key name; those without one are skipped with a warning.
std::map<std::uint32_t, std::string> targets_for(const std::set<std::uint32_t>& codes) {
    std::map<std::uint32_t, std::string> targets;
    for (std::uint32_t vk : codes) {
        auto it = VK_TO_KB_NAME().find(vk);
        if (it == VK_TO_KB_NAME().end()) {
            log::warning("No keyboard mapping for VK 0x{:02X}", vk);
            continue;
        }
        targets[vk] = it->second;
    }
    return targets;
}

std::string target_names(const std::map<std::uint32_t, std::string>& targets) {
    std::string names;
    for (const auto& [vk, name] : targets) {
        names += names.empty() ? "" : ", ";
        names += name;
    }
    return names;
}

std::mutex g_active_mutex;
std::shared_ptr<Listener> g_active;  // the listener whose held set the watchdog may clear

}  // namespace

void expect_injected_keys(int downs, int ups, std::chrono::milliseconds within) {
    std::lock_guard guard(g_injected.mutex);
    g_injected.downs = downs;
    g_injected.ups = ups;
    g_injected.deadline = std::chrono::steady_clock::now() + within;
}

const std::map<std::uint32_t, std::string>& VK_TO_KB_NAME() {
    static const std::map<std::uint32_t, std::string> table = [] {
        std::map<std::uint32_t, std::string> t;
        for (const auto& k : config::KEY_NAMES()) {
            if (!k.listener.empty()) {
                t.emplace(k.vk, k.listener);
            }
        }
        return t;
    }();
    return table;
}

std::optional<std::uint32_t> KB_NAME_TO_VK(const std::string& name) {
    for (const auto& [vk, n] : VK_TO_KB_NAME()) {
        if (n == name) {
            return vk;
        }
    }
    return std::nullopt;
}

Unhook start_hotkey_listener(std::shared_ptr<platform::KeyboardListener> keyboard,
                             const std::set<std::uint32_t>& hotkey_codes, std::function<void(std::uint32_t)> on_press,
                             std::function<void(std::uint32_t)> on_release, std::function<bool()> break_lock_fn) {
    auto listener = std::make_shared<Listener>();
    listener->targets = targets_for(hotkey_codes);
    if (listener->targets.empty()) {
        log::error("No valid hotkey mappings found");
        return [] {};
    }
    if (!keyboard) {
        log::error("No global keyboard source on this desktop — hotkeys are off");
        return [] {};
    }
    listener->on_press = std::move(on_press);
    listener->on_release = std::move(on_release);
    listener->break_lock = std::move(break_lock_fn);
    listener->keyboard = keyboard;
    {
        std::lock_guard guard(g_active_mutex);
        g_active = listener;
    }
    if (!keyboard->start([listener](const platform::KeyEvent& ev) { listener->handle(ev); })) {
        log::error("Global keyboard hook could not be installed — hotkeys are off");
        return [] {};
    }
    log::info("Global keyboard hook active for: {}", target_names(listener->targets));
    return [keyboard, listener] {
        keyboard->stop();
        std::lock_guard guard(g_active_mutex);
        if (g_active == listener) {
            g_active.reset();
        }
    };
}

bool set_hotkey_codes(const std::set<std::uint32_t>& hotkey_codes) {
    auto targets = targets_for(hotkey_codes);
    if (targets.empty()) {
        return false;
    }
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard guard(g_active_mutex);
        listener = g_active;
    }
    if (!listener) {
        return false;
    }
    std::lock_guard guard(listener->lock);
    // A key held across the switch is forgotten: its release must not end a recording of the new key.
    listener->held.clear();
    listener->targets = std::move(targets);
    log::info("Global keyboard hook active for: {}", target_names(listener->targets));
    return true;
}

void forget_released_keys(const std::function<bool(std::uint32_t vk)>& is_down) {
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard guard(g_active_mutex);
        listener = g_active;
    }
    if (!listener) {
        return;
    }
    std::lock_guard guard(listener->lock);
    for (auto it = listener->held.begin(); it != listener->held.end();) {
        it = is_down(*it) ? std::next(it) : listener->held.erase(it);
    }
}

}  // namespace ombrel::hotkey
