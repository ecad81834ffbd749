/*
 * Keeps the desktop services in memory so that code under test can call them from its threads
 * while the test watches. Recordings sit behind a mutex in the object that owns them, and getters
 * return copies, so a result stays valid while more calls come in. Placing text marks the
 * clipboard as ours and unfetched, the paste keystroke captures what it holds, and a wait then
 * ends once the text counts as fetched. Boxes and tones are recorded first and announced second,
 * which lets a test wait for a number of them.
 */
#include "ombrel/fake/fake.h"

#include <algorithm>
#include <chrono>

namespace ombrel::fake {

std::optional<std::string> FakePaster::get_clipboard_text() {
    // A failed read gives no value, while a clipboard that was never set gives an empty string, so
    // a caller can tell the two apart.
    if (fail_read) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    return clipboard_;
}

bool FakePaster::set_clipboard_text(const std::string& text) {
    if (fail_clipboard) {
        return false;
    }
    std::lock_guard lock(mutex_);
    clipboard_ = text;
    ours_ = true;
    // New text starts unfetched, so the fetch of an earlier paste cannot satisfy a wait for this
    // one.
    fetched_ = false;
    placed_.push_back(text);
    return true;
}

platform::ClipboardSnapshot FakePaster::save_clipboard(bool with_primary) {
    {
        std::lock_guard lock(mutex_);
        saves_with_primary_.push_back(with_primary);
    }
    // The lock has ended by now: the mutex is not recursive, so a base class that reads the
    // clipboard through get_clipboard_text would otherwise deadlock.
    return Paster::save_clipboard(with_primary);
}

std::vector<bool> FakePaster::saves_with_primary() const {
    std::lock_guard lock(mutex_);
    return saves_with_primary_;
}

bool FakePaster::send_paste_keystroke(PasteKeys keys) {
    if (fail_keystroke) {
        return false;
    }
    std::lock_guard lock(mutex_);
    sent_keys_.push_back(keys);
    // Keys and text are added together, so the same index in both lists means the same keystroke.
    // Placing "a", pasting and then placing "b" leaves only "a" here but both texts in placed_.
    pastes_.push_back(clipboard_);
    // Without slow_fetch, a wait that begins after the keystroke returns at once; with it, the
    // flag stays false until fetch() is called.
    fetched_ = !slow_fetch;
    return true;
}

void FakePaster::fetch() {
    std::lock_guard lock(mutex_);
    fetched_ = true;
    fetched_cv_.notify_all();
}

std::vector<platform::PasteKeys> FakePaster::sent_keys() const {
    std::lock_guard lock(mutex_);
    return sent_keys_;
}

bool FakePaster::wait_until_fetched(double timeout_s) {
    std::unique_lock lock(mutex_);
    // Waiting releases the mutex, so fetch() can get in. The result is false if the flag is still
    // unset at the timeout, and success does not clear the flag.
    return fetched_cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] { return fetched_; });
}

bool FakePaster::holds_placed_text() {
    std::lock_guard lock(mutex_);
    return ours_;
}

void FakePaster::copy_from_other_program(const std::string& text) {
    std::lock_guard lock(mutex_);
    clipboard_ = text;
    ours_ = false;
}

std::vector<std::string> FakePaster::placed() const {
    std::lock_guard lock(mutex_);
    return placed_;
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
    // The event takes down before vk, the reverse of the parameters here.
    fire(platform::KeyEvent{down, vk, raw_code});
}

void FakeKeyboard::fire(const platform::KeyEvent& event) {
    std::function<void(const platform::KeyEvent&)> cb;
    {
        std::lock_guard lock(mutex_);
        cb = on_event_;
    }
    // The copy is called outside the lock, so the callback may itself call stop() or
    // mask_modifier_tap() without deadlock.
    if (cb) {
        cb(event);
    }
}

void FakeKeyboard::mask_modifier_tap() {
    std::lock_guard lock(mutex_);
    ++masks_;
}

int FakeKeyboard::masks() const {
    std::lock_guard lock(mutex_);
    return masks_;
}

bool FakeKeyState::is_down(std::uint32_t vk) {
    std::lock_guard lock(mutex_);
    return std::find(down_.begin(), down_.end(), vk) != down_.end();
}

void FakeKeyState::set_down(std::uint32_t vk, bool down) {
    std::lock_guard lock(mutex_);
    auto it = std::find(down_.begin(), down_.end(), vk);
    // Each code is held at most once, so one release undoes repeated presses.
    if (down && it == down_.end()) {
        down_.push_back(vk);
    } else if (!down && it != down_.end()) {
        down_.erase(it);
    }
}

std::optional<platform::ForegroundWindow> FakeForeground::foreground() {
    std::lock_guard lock(mutex_);
    return window_;
}

void FakeForeground::set(std::optional<platform::ForegroundWindow> window) {
    std::lock_guard lock(mutex_);
    window_ = std::move(window);
}

std::optional<platform::WindowClass> FakeForeground::focused_class() {
    std::lock_guard lock(mutex_);
    return focused_;
}

void FakeForeground::set_focused_class(std::optional<platform::WindowClass> focused) {
    std::lock_guard lock(mutex_);
    focused_ = std::move(focused);
}

platform::BoxAnswer FakeMessageBoxes::show(const std::string& title, const std::string& text, platform::BoxIcon icon,
                                           platform::BoxButtons buttons) {
    {
        std::lock_guard lock(mutex_);
        boxes_.push_back(Box{title, text, icon, buttons});
    }
    changed_.notify_all();
    return answer.load();
}

std::vector<FakeMessageBoxes::Box> FakeMessageBoxes::boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

bool FakeMessageBoxes::wait_for(std::size_t count, int timeout_ms) const {
    std::unique_lock lock(mutex_);
    // The count runs over the object's whole life: after one box, waiting for 2 needs just one
    // more.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return boxes_.size() >= count; });
}

std::size_t FakeMessageBoxes::count() const {
    std::lock_guard lock(mutex_);
    return boxes_.size();
}

std::vector<std::string> FakeMessageBoxes::titles() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& b : boxes_) {
        out.push_back(b.title);
    }
    return out;
}

bool FakeDesktop::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    return true;
}

bool FakeDesktop::show_in_file_manager(const std::string& path) {
    std::lock_guard lock(mutex_);
    shown_.push_back(path);
    return true;
}

bool FakeDesktop::relaunch_detached() {
    std::lock_guard lock(mutex_);
    ++relaunches_;
    return true;
}

std::vector<std::string> FakeDesktop::opened() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

std::vector<std::string> FakeDesktop::shown_files() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

int FakeDesktop::relaunches() const {
    std::lock_guard lock(mutex_);
    return relaunches_;
}

bool FakeToneOutput::play_wav(const std::vector<std::uint8_t>& wav) {
    // A single tone is recorded as one call holding one entry, the same shape as a set.
    return play_wavs({wav});
}

bool FakeToneOutput::play_wavs(const std::vector<std::vector<std::uint8_t>>& wavs) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(wavs);
    }
    changed_.notify_all();
    // Failure changes only the result; the call is recorded and announced either way.
    return !fail;
}

std::vector<std::vector<std::vector<std::uint8_t>>> FakeToneOutput::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool FakeToneOutput::wait_for_calls(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= count; });
}

std::string FakeMachineId::app_specific_id() {
    ++calls;
    return id;
}

void FakeNotifier::notify(const std::string& title, const std::string& message) {
    std::lock_guard lock(mutex_);
    notes_.push_back(title + "|" + message);
}

std::vector<std::string> FakeNotifier::notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
}

platform::Platform FakePlatform::platform() const {
    // The pointers are shared, so what code does through this value shows in the fakes held here.
    platform::Platform p;
    p.boxes = boxes;
    p.paster = paster;
    p.foreground = foreground;
    p.keyboard = keyboard;
    p.key_state = key_state;
    return p;
}

std::shared_ptr<platform::Platform> FakePlatform::shared() const {
    return std::make_shared<platform::Platform>(platform());
}

}  // namespace ombrel::fake
