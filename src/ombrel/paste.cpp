/*
 * Puts the text on the clipboard, sends the paste chord and, if asked, puts the earlier text back.
 * One mutex is held from start to end, so a second caller waits until the first has finished its
 * restore. The order matters: the old text is read before it is overwritten, and the injected keys
 * are announced before they are sent.
 */
#include "ombrel/paste.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ombrel/hotkey.h"
#include "ombrel/platform/platform.h"

namespace ombrel::paste {
namespace {

// Left/right Ctrl, Shift, Alt and Super (the virtual-key codes of the hotkey table).
constexpr std::uint32_t MODIFIERS[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x5B, 0x5C};

void sleep_s(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

void wait_for_modifiers_up(platform::KeyState* keys) {
    if (keys == nullptr) {
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(MODIFIER_WAIT_S);
    for (;;) {
        bool any_down = false;
        for (std::uint32_t vk : MODIFIERS) {
            if (keys->is_down(vk)) {
                any_down = true;
                break;
            }
        }
        // The keys are checked before the clock, and a key still down at the deadline does not
        // stop the paste.
        if (!any_down || std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        sleep_s(0.01);
    }
}

std::mutex paste_mutex;

}  // namespace

void paste(const std::string& text, bool restore_clipboard) {
    std::lock_guard lock(paste_mutex);
    auto paster = platform::current().paster;
    auto keys = platform::current().key_state;
    if (!paster) {
        throw std::runtime_error("Could not put the text on the clipboard");
    }
    std::string saved;
    if (restore_clipboard) {
        saved = paster->get_clipboard_text().value_or("");
    }
    if (!paster->set_clipboard_text(text)) {
        throw std::runtime_error("Could not put the text on the clipboard");
    }
    sleep_s(PASTE_DELAY_S);
    wait_for_modifiers_up(keys.get());
    // Ctrl down, V down, V up, Ctrl up: the listener must not take them for the user's keys.
    hotkey::expect_injected_keys(2, 2, std::chrono::seconds(1));
    if (!paster->send_paste_keystroke()) {
        // No chord went out, so the two presses and two releases announced above are replaced by
        // none.
        hotkey::expect_injected_keys(0, 0, std::chrono::milliseconds(0));
        throw std::runtime_error("Could not send the paste keystroke");
    }
    if (restore_clipboard) {
        // The result is ignored: after a timeout, the restore relies on the delay and the check
        // below.
        paster->wait_until_fetched(FETCH_WAIT_S);
        sleep_s(RESTORE_DELAY_S);
        if (paster->holds_placed_text()) {
            (void)paster->set_clipboard_text(saved);
        }
    }
}

}  // namespace ombrel::paste
