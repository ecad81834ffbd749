#include "ombrel/capture/hotkey.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ombrel/fake/fake.h"
#include "ombrel/settings/config.h"
#include "testing/log_capture.h"

namespace ombrel {
namespace {

using testing::LogCapture;

struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> seen;
    int breaks = 0;

    void add(std::string e) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(e));
    }
    bool wait_breaks(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return breaks >= n; });
    }
    std::vector<std::string> list() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

class Hotkeys : public ::testing::Test {
  protected:
    void TearDown() override { unhook(); }
    void listen(std::set<std::uint32_t> codes) {
        unhook = hotkey::start_hotkey_listener(
            fakes.keyboard, codes, [this](std::uint32_t vk) { events.add(fmt::format("press {:X}", vk)); },
            [this](std::uint32_t vk) { events.add(fmt::format("release {:X}", vk)); },
            [this] {
                std::lock_guard lock(events.mutex);
                ++events.breaks;
                events.cv.notify_all();
                return false;
            });
    }
    fake::FakePlatform fakes;
    Events events;
    hotkey::Unhook unhook = [] {};
};

TEST(KeyNames, EveryConfigurableHotkeyHasAKeyName) {
    for (const auto& [name, vk] : config::KEYCODE_MAP()) {
        EXPECT_EQ(hotkey::VK_TO_KB_NAME().count(vk), 1u) << name;
    }
    EXPECT_EQ(hotkey::VK_TO_KB_NAME().at(0xA5), "right alt");
    EXPECT_EQ(hotkey::VK_TO_KB_NAME().at(0x83), "f20");
    EXPECT_EQ(hotkey::KB_NAME_TO_VK("left windows"), 0x5Bu);
    EXPECT_FALSE(hotkey::KB_NAME_TO_VK("menu").has_value());
}

TEST_F(Hotkeys, HeldKeysGiveOnePressAndOneReleaseWhateverTheRepeats) {
    LogCapture logs;
    listen({0xA5, 0xA3});
    EXPECT_TRUE(logs.has("Global keyboard hook active for: right ctrl, right alt"));
    fakes.keyboard->fire(0xA5, true, 108);
    fakes.keyboard->fire(0xA5, true, 108);  // auto-repeat
    fakes.keyboard->fire(0xA5, false, 108);
    fakes.keyboard->fire(0xA5, false, 108);  // a redundant release
    fakes.keyboard->fire(0xA3, false, 105);  // released without a press
    fakes.keyboard->fire(0xA4, true, 64);    // left Alt is another key
    ASSERT_TRUE(events.wait_breaks(1));
    fakes.keyboard->fire(0xA4, false, 64);
    EXPECT_EQ(events.list(), (std::vector<std::string>{"press A5", "release A5"}));
    EXPECT_TRUE(logs.has(log::Level::Info, "Hotkey PRESSED: right alt (VK 0xA5)"));
    EXPECT_TRUE(logs.has(log::Level::Info, "Hotkey RELEASED: right alt (VK 0xA5)"));
}

TEST_F(Hotkeys, EachPressOfAnAltHotkeyMasksItsTapOnce) {
    listen({0xA5, 0xA4, 0xA3});
    fakes.keyboard->fire(0xA5, true, 108);
    fakes.keyboard->fire(0xA5, true, 108);  // auto-repeat: the tap is masked already
    EXPECT_EQ(fakes.keyboard->masks(), 1);
    fakes.keyboard->fire(0xA5, false, 108);
    fakes.keyboard->fire(0xA3, true, 105);  // right Ctrl: no menu bar opens on its tap
    fakes.keyboard->fire(0xA3, false, 105);
    EXPECT_EQ(fakes.keyboard->masks(), 1);
    fakes.keyboard->fire(0xA4, true, 64);
    fakes.keyboard->fire(0xA4, false, 64);
    fakes.keyboard->fire(0xA5, true, 108);  // the second tap of a double-tap
    EXPECT_EQ(fakes.keyboard->masks(), 3);
}

TEST_F(Hotkeys, ARunningListenerSwitchesToNewHotkeys) {
    EXPECT_FALSE(hotkey::set_hotkey_codes({0xA3}));  // nothing listens yet
    LogCapture logs;
    listen({0xA5});
    fakes.keyboard->fire(0xA5, true, 108);           // held across the switch: its release is forgotten
    EXPECT_FALSE(hotkey::set_hotkey_codes({0x41}));  // a code without a key name changes nothing
    ASSERT_TRUE(hotkey::set_hotkey_codes({0xA3}));
    EXPECT_TRUE(logs.has("Global keyboard hook active for: right ctrl"));
    fakes.keyboard->fire(0xA5, false, 108);
    fakes.keyboard->fire(0xA3, true, 105);
    fakes.keyboard->fire(0xA3, false, 105);
    fakes.keyboard->fire(0xA5, true, 108);  // the old key is any other key now
    ASSERT_TRUE(events.wait_breaks(1));
    EXPECT_EQ(events.list(), (std::vector<std::string>{"press A5", "press A3", "release A3"}));
}

TEST_F(Hotkeys, SwitchingWhileTheListenerThreadHearsKeys) {
    // Settings switches on the UI thread while the keyboard's thread delivers keys.
    listen({0xA3});
    constexpr int PRESSES = 400;
    std::thread keys([&] {
        for (int i = 0; i < PRESSES; ++i) {
            fakes.keyboard->fire(0xA3, true, 105);
            fakes.keyboard->fire(0xA3, false, 105);
        }
    });
    for (int i = 0; i < PRESSES; ++i) {
        ASSERT_TRUE(
            hotkey::set_hotkey_codes(i % 2 == 0 ? std::set<std::uint32_t>{0xA3, 0xA5} : std::set<std::uint32_t>{0xA3}));
    }
    keys.join();
    // Right Ctrl is a hotkey in every set: each press is heard; a release is lost only when a
    // switch came while the key was down, and never comes without its press.
    int presses = 0;
    int releases = 0;
    for (const auto& e : events.list()) {
        (e == "press A3" ? presses : releases) += 1;
        ASSERT_LE(releases, presses);
    }
    EXPECT_EQ(presses, PRESSES);
}

TEST_F(Hotkeys, EveryOtherKeyDownBreaksTheLockOnAThreadOfItsOwnRepeatsIncluded) {
    listen({0xA5});
    fakes.keyboard->fire(0, true, 38);  // a letter: no virtual-key code in the table
    fakes.keyboard->fire(0, true, 38);
    fakes.keyboard->fire(0x20, true, 65);
    fakes.keyboard->fire(0x20, false, 65);  // key-ups of other keys do nothing
    ASSERT_TRUE(events.wait_breaks(3));
    EXPECT_TRUE(events.list().empty());
}

TEST_F(Hotkeys, CodesWithoutAKeyNameAreSkipped) {
    LogCapture logs;
    listen({0x41, 0xA3});
    EXPECT_TRUE(logs.has(log::Level::Warning, "No keyboard mapping for VK 0x41"));
    EXPECT_TRUE(logs.has("Global keyboard hook active for: right ctrl"));
    fakes.keyboard->fire(0xA3, true);
    EXPECT_EQ(events.list(), std::vector<std::string>{"press A3"});
}

TEST_F(Hotkeys, NoNamedCodeMeansNoHook) {
    LogCapture logs;
    listen({0x41});
    EXPECT_TRUE(logs.has(log::Level::Error, "No valid hotkey mappings found"));
    fakes.keyboard->fire(0x41, true);
    fakes.keyboard->fire(0x20, true);
    EXPECT_FALSE(events.wait_breaks(1, std::chrono::milliseconds(200))) << "no listener was started";
    EXPECT_TRUE(events.list().empty());
}

TEST_F(Hotkeys, ForgettingReleasedKeysLetsTheNextPressCount) {
    listen({0xA5, 0xA3});
    fakes.keyboard->fire(0xA5, true);
    fakes.keyboard->fire(0xA3, true);
    // The key-up of right Alt was lost; right Ctrl is still physically down.
    hotkey::forget_released_keys([](std::uint32_t vk) { return vk == 0xA3; });
    fakes.keyboard->fire(0xA5, true);
    fakes.keyboard->fire(0xA3, true);
    EXPECT_EQ(events.list(), (std::vector<std::string>{"press A5", "press A3", "press A5"}));
}

TEST_F(Hotkeys, OurOwnPasteKeysNeitherPressHotkeysNorBreakTheLock) {
    listen({0xA2, 0xA5});  // left Ctrl is a hotkey here, and the paste sends left Ctrl
    hotkey::expect_injected_keys(2, 2, std::chrono::seconds(1));
    fakes.keyboard->fire(0xA2, true, 37);
    fakes.keyboard->fire(0, true, 55);  // V
    fakes.keyboard->fire(0, false, 55);
    fakes.keyboard->fire(0xA2, false, 37);
    EXPECT_FALSE(events.wait_breaks(1, std::chrono::milliseconds(200)));
    EXPECT_TRUE(events.list().empty());
    // Only the announced keys are ignored: the user's next keys count again.
    fakes.keyboard->fire(0, true, 38);
    ASSERT_TRUE(events.wait_breaks(1));
    fakes.keyboard->fire(0xA2, true, 37);
    EXPECT_EQ(events.list(), std::vector<std::string>{"press A2"});
}

TEST_F(Hotkeys, DuringAPasteOnlyTheInjectionDevicesKeysAreTakenForOurs) {
    using platform::KeySource;
    listen({0xA5});
    // The user presses Right Alt on the keyboard while the paste's Ctrl+V is announced: the press
    // starts a recording and the announced keys, from the injection device, are still ignored.
    hotkey::expect_injected_keys(2, 2, std::chrono::seconds(5));
    fakes.keyboard->fire({true, 0xA5, 108, KeySource::device});
    fakes.keyboard->fire({true, 0xA2, 37, KeySource::injected});
    fakes.keyboard->fire({true, 0, 55, KeySource::injected});
    fakes.keyboard->fire({false, 0, 55, KeySource::injected});
    fakes.keyboard->fire({false, 0xA2, 37, KeySource::injected});
    EXPECT_FALSE(events.wait_breaks(1, std::chrono::milliseconds(200)));
    fakes.keyboard->fire({false, 0xA5, 108, KeySource::device});
    EXPECT_EQ(events.list(), (std::vector<std::string>{"press A5", "release A5"}));
    // A key of the machine's keyboard in the same second still breaks a lock.
    hotkey::expect_injected_keys(2, 2, std::chrono::seconds(5));
    fakes.keyboard->fire({true, 0, 38, KeySource::device});
    EXPECT_TRUE(events.wait_breaks(1));
    // Where the platform cannot tell (RECORD), the announcement alone decides, as before.
    fakes.keyboard->fire({true, 0, 55, KeySource::unknown});
    fakes.keyboard->fire({true, 0, 55, KeySource::unknown});
    EXPECT_FALSE(events.wait_breaks(2, std::chrono::milliseconds(200)));
    fakes.keyboard->fire({true, 0, 55, KeySource::unknown});
    EXPECT_TRUE(events.wait_breaks(2));
}

TEST_F(Hotkeys, AnnouncedKeysThatNeverCameExpire) {
    listen({0xA5});
    hotkey::expect_injected_keys(2, 2, std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    fakes.keyboard->fire(0, true, 38);
    EXPECT_TRUE(events.wait_breaks(1));
}

}  // namespace
}  // namespace ombrel
