#pragma once
// The global hotkey listener: reads every key event of the platform's keyboard, picks out the
// configured hotkeys (left and right modifiers told apart), keeps the set of hotkeys that are down,
// and reports hotkey presses and releases to the dispatcher. Auto-repeated presses and releases of
// keys not held are ignored. Every key-down of any other key starts break_lock on a fresh thread.
// Nothing is swallowed: every key still reaches the focused window.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ombrel/platform/keyboard.h"

namespace ombrel::hotkey {

// Virtual-key code to key name ("right alt", "f13", ...), and back.
const std::map<std::uint32_t, std::string>& VK_TO_KB_NAME();
std::optional<std::uint32_t> KB_NAME_TO_VK(const std::string& name);

using Unhook = std::function<void()>;

// Starts listening to `keyboard`. Codes without a key name are skipped with a warning; when none is
// left, or `keyboard` is null, hotkeys do nothing and the returned function does nothing. Only one
// listener is active at a time; a new start replaces the previous one.
Unhook start_hotkey_listener(std::shared_ptr<platform::KeyboardListener> keyboard,
                             const std::set<std::uint32_t>& hotkey_codes, std::function<void(std::uint32_t)> on_press,
                             std::function<void(std::uint32_t)> on_release, std::function<bool()> break_lock_fn);

// Announces key events that this program is about to inject (the paste's Ctrl+V): the next
// `downs` key-downs and `ups` key-ups seen within `within` that did not come from a physical
// keyboard (the injection device's, or any where the platform cannot tell) are ours, so they
// neither count as hotkey events nor end a locked recording. Without this, pasting one dictation would end the
// next one's lock, and a left-Ctrl hotkey would start a recording at every paste.
void expect_injected_keys(int downs, int ups, std::chrono::milliseconds within);

// Makes the running listener hear `hotkey_codes` instead of its hotkeys, without touching the
// keyboard source; held hotkeys are forgotten. False (nothing changes) when no listener runs or
// none of the codes has a key name.
bool set_hotkey_codes(const std::set<std::uint32_t>& hotkey_codes);

// Forgets every held hotkey for which `is_down` says false, under the listener lock, so that after a
// lost key-up the next press of that key counts again. The watchdog calls it when it recovers.
void forget_released_keys(const std::function<bool(std::uint32_t vk)>& is_down);

}  // namespace ombrel::hotkey
