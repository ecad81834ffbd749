#include "ombrel/fake/fake.h"

#include <algorithm>

namespace ombrel::fake {

bool FakePaster::set_clipboard_text(const std::string& text) {
    if (fail_clipboard) {
        return false;
    }
    std::lock_guard lock(mutex_);
    clipboard_ = text;
    return true;
}

bool FakePaster::send_paste_keystroke() {
    std::lock_guard lock(mutex_);
    pastes_.push_back(clipboard_);
    return true;
}

std::vector<std::string> FakePaster::pastes() const {
    std::lock_guard lock(mutex_);
    return pastes_;
}

std::string FakePaster::clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
}

bool FakeKeyboard::start(std::function<void(const platform::KeyEvent&)> on_event) {
    std::lock_guard lock(mutex_);
    on_event_ = std::move(on_event);
    return true;
}

void FakeKeyboard::stop() {
    std::lock_guard lock(mutex_);
    on_event_ = nullptr;
}

void FakeKeyboard::fire(std::uint32_t vk, bool down, std::uint32_t raw_code) {
    std::function<void(const platform::KeyEvent&)> cb;
    {
        std::lock_guard lock(mutex_);
        cb = on_event_;
    }
    if (cb) {
        cb(platform::KeyEvent{down, vk, raw_code});
    }
}

bool FakeKeyState::is_down(std::uint32_t vk) {
    std::lock_guard lock(mutex_);
    return std::find(down_.begin(), down_.end(), vk) != down_.end();
}

void FakeKeyState::set_down(std::uint32_t vk, bool down) {
    std::lock_guard lock(mutex_);
    auto it = std::find(down_.begin(), down_.end(), vk);
    if (down && it == down_.end()) {
        down_.push_back(vk);
    } else if (!down && it != down_.end()) {
        down_.erase(it);
    }
}

void FakePlatform::install() {
    auto& p = platform::current();
    p.paster = paster;
    p.keyboard = keyboard;
    p.key_state = key_state;
}

}  // namespace ombrel::fake
