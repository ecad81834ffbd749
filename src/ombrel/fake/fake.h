#pragma once
// Test doubles of the platform layer: they record what the core asked of the desktop and let a
// test fire keys and answer questions.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/platform/platform.h"

namespace ombrel::fake {

class FakePaster : public platform::Paster {
  public:
    using PasteKeys = platform::PasteKeys;
    std::optional<std::string> get_clipboard_text() override;
    bool set_clipboard_text(const std::string& text) override;
    // Saves the text as a platform that only knows text does, and records whether PRIMARY was
    // asked for.
    platform::ClipboardSnapshot save_clipboard(bool with_primary) override;
    std::vector<bool> saves_with_primary() const;
    bool send_paste_keystroke(PasteKeys keys) override;
    bool can_send_paste_keystroke() override { return !no_keystroke_route; }
    // The focused window fetches the clipboard when the keystroke arrives; with `slow_fetch`, only
    // when the test calls fetch().
    bool wait_until_fetched(double timeout_s) override;
    std::atomic<bool> slow_fetch{false};
    void fetch();
    bool holds_placed_text() override;
    // Another program copies `text` (the clipboard is no longer ours).
    void copy_from_other_program(const std::string& text);
    // Every text placed on the clipboard, in order (the restore included).
    std::vector<std::string> placed() const;
    std::atomic<bool> fail_read{false};
    std::atomic<bool> fail_keystroke{false};
    std::atomic<bool> no_keystroke_route{false};  // a desktop with no way to send the chord
    // The chords sent, in order.
    std::vector<PasteKeys> sent_keys() const;
    // Texts that were on the clipboard when a paste keystroke was sent, in order.
    std::vector<std::string> pastes() const;
    std::string clipboard() const;
    std::atomic<bool> fail_clipboard{false};

  private:
    mutable std::mutex mutex_;
    std::condition_variable fetched_cv_;
    std::string clipboard_;
    bool ours_ = false;
    bool fetched_ = false;
    std::vector<std::string> pastes_;
    std::vector<std::string> placed_;
    std::vector<PasteKeys> sent_keys_;
    std::vector<bool> saves_with_primary_;
};

class FakeKeyboard : public platform::KeyboardListener {
  public:
    bool start(std::function<void(const platform::KeyEvent&)> on_event) override;
    void stop() override;
    // Delivers an event as the listener thread would.
    void fire(std::uint32_t vk, bool down, std::uint32_t raw_code = 0);
    void fire(const platform::KeyEvent& event);
    void mask_modifier_tap() override;
    int masks() const;

  private:
    mutable std::mutex mutex_;
    std::function<void(const platform::KeyEvent&)> on_event_;
    int masks_ = 0;
};

class FakeKeyState : public platform::KeyState {
  public:
    bool is_down(std::uint32_t vk) override;
    void set_down(std::uint32_t vk, bool down);

  private:
    std::mutex mutex_;
    std::vector<std::uint32_t> down_;
};

// The focused window as a test sets it; nothing by default.
class FakeForeground : public platform::ForegroundQuery {
  public:
    std::optional<platform::ForegroundWindow> foreground() override;
    std::optional<platform::WindowClass> focused_class() override;
    void set(std::optional<platform::ForegroundWindow> window);
    void set_focused_class(std::optional<platform::WindowClass> focused);

  private:
    std::mutex mutex_;
    std::optional<platform::ForegroundWindow> window_;
    std::optional<platform::WindowClass> focused_;
};

// Records every message box and answers each with `answer`; never blocks.
class FakeMessageBoxes : public platform::MessageBoxes {
  public:
    struct Box {
        std::string title;
        std::string text;
        platform::BoxIcon icon;
        platform::BoxButtons buttons;
    };
    platform::BoxAnswer show(const std::string& title, const std::string& text, platform::BoxIcon icon,
                             platform::BoxButtons buttons) override;
    std::vector<Box> boxes() const;
    std::size_t count() const;
    std::vector<std::string> titles() const;
    // Waits up to `timeout_ms` until at least `count` boxes were shown (they come from threads).
    bool wait_for(std::size_t count, int timeout_ms = 5000) const;
    std::atomic<platform::BoxAnswer> answer{platform::BoxAnswer::Ok};

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Box> boxes_;
};

// Records the addresses opened and the files shown; every call succeeds.
class FakeDesktop : public platform::Desktop {
  public:
    bool open_url(const std::string& url) override;
    bool show_in_file_manager(const std::string& path) override;
    bool relaunch_detached() override;
    std::vector<std::string> opened() const;
    std::vector<std::string> shown_files() const;
    int relaunches() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
    std::vector<std::string> shown_;
    int relaunches_ = 0;
};

// Records every set of tones played; `fail` makes the output report failure.
class FakeToneOutput : public platform::ToneOutput {
  public:
    bool play_wav(const std::vector<std::uint8_t>& wav) override;
    bool play_wavs(const std::vector<std::vector<std::uint8_t>>& wavs) override;
    std::vector<std::vector<std::vector<std::uint8_t>>> calls() const;
    // Waits up to five seconds until at least `count` calls were made (tones play on threads).
    bool wait_for_calls(std::size_t count) const;
    std::atomic<bool> fail{false};

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::vector<std::vector<std::uint8_t>>> calls_;
};

// A fixed machine identifier that counts how often it was asked.
class FakeMachineId : public platform::MachineId {
  public:
    std::string app_specific_id() override;
    std::string id = "abc123";
    std::atomic<int> calls{0};
};

// Keeps every notification as "title|message".
class FakeNotifier : public platform::Notifier {
  public:
    void notify(const std::string& title, const std::string& message) override;
    std::vector<std::string> notes() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> notes_;
};

// Fakes of the desktop services, kept typed so a test can inspect each.
struct FakePlatform {
    std::shared_ptr<FakePaster> paster = std::make_shared<FakePaster>();
    std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
    std::shared_ptr<FakeKeyState> key_state = std::make_shared<FakeKeyState>();
    std::shared_ptr<FakeForeground> foreground = std::make_shared<FakeForeground>();
    std::shared_ptr<FakeMessageBoxes> boxes = std::make_shared<FakeMessageBoxes>();
    // A platform value with these fakes in it; its other members are null.
    platform::Platform platform() const;
    // The same, shared, for `app::core_services` and the other users of a shared platform.
    std::shared_ptr<platform::Platform> shared() const;
};

}  // namespace ombrel::fake
