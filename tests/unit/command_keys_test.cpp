/*
 * Covers the two ways a hotkey reaches the program: commands that CommandKeys turns into key
 * events, and listeners that HotkeyRoutes tries in order. Fake clocks, keyboards and key states
 * drive both without real input or waiting. The last test checks that the setup advice names the
 * configured key in its bindings.
 */
#include "ombrel/capture/command_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ombrel/capture/hotkey_routes.h"
#include "ombrel/fake/clock.h"
#include "ombrel/fake/fake.h"

namespace ombrel {
namespace {

using control_socket::Command;

constexpr std::uint32_t RIGHT_ALT = 0xA5;

// A step: a command, or a pause of `wait` seconds; the events are "down"/"up" in order.
struct Step {
    // Without a command the step is a pause, and the loop advances the fake clock by wait instead.
    std::optional<Command> command;
    double wait = 0.0;
};

struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> events;
    bool held_after;
};

TEST(CommandKeys, TurnCommandsIntoOneHeldHotkey) {
    const Step press{Command::press}, release{Command::release}, toggle{Command::toggle};
    // The last two rows enclose the limit after which a held key counts as lost: after 60 s a
    // second press is ignored, after 81 s it first sends the missing up and then a new down.
    const Case cases[] = {
        {"press then release", {press, release}, {"down", "up"}, false},
        {"second press without release is ignored", {press, press, release}, {"down", "up"}, false},
        {"release with nothing held", {release}, {}, false},
        {"toggle starts, toggle stops", {toggle, toggle}, {"down", "up"}, false},
        {"toggle releases a press", {press, toggle}, {"down", "up"}, false},
        {"press held over a minute stays held", {press, {std::nullopt, 60.0}, press}, {"down"}, true},
        {"press after a lost release starts afresh",
         {press, {std::nullopt, 81.0}, press},
         {"down", "up", "down"},
         true},
    };
    for (const Case& c : cases) {
        fake::FakeClock clock;
        CommandKeys keys(
            "", [] { return RIGHT_ALT; }, clock);
        std::vector<std::string> events;
        keys.start([&](const platform::KeyEvent& ev) {
            EXPECT_EQ(ev.vk, RIGHT_ALT);
            // Called from inside the callback, so CommandKeys must change its state before it
            // sends the event and must allow is_down during it.
            EXPECT_EQ(keys.is_down(RIGHT_ALT), ev.down) << "state already updated when the event arrives";
            events.push_back(ev.down ? "down" : "up");
        });
        for (const Step& s : c.steps) {
            if (s.command) {
                // An empty reply means the command was accepted, even when it changes nothing,
                // such as a release with no key held.
                EXPECT_EQ(keys.handle(*s.command), "") << c.what;
            } else {
                clock.advance(s.wait);
            }
        }
        EXPECT_EQ(events, c.events) << c.what;
        EXPECT_EQ(keys.is_down(RIGHT_ALT), c.held_after) << c.what;
        EXPECT_FALSE(keys.is_down(0xA3)) << c.what;
    }
}

TEST(CommandKeys, RefuseWhenNoHotkeyIsConfigured) {
    // A key code of 0 stands for no hotkey. The press is then refused with a message and no event
    // is sent.
    CommandKeys keys("", [] { return 0u; });
    int events = 0;
    keys.start([&](const platform::KeyEvent&) { ++events; });
    EXPECT_EQ(keys.handle(Command::press), "no hotkey is configured");
    EXPECT_EQ(events, 0);
}

// The first hearing route that starts is used; the command route runs beside it or alone.
TEST(HotkeyRoutes, UseTheFirstRouteThatStartsAndCommandsAlways) {
    // A listener that cannot start, which makes HotkeyRoutes move on to the next one.
    struct Failing : platform::KeyboardListener {
        bool start(std::function<void(const platform::KeyEvent&)>) override { return false; }
        void stop() override {}
    };
    auto failing = std::make_shared<Failing>();
    auto second = std::make_shared<fake::FakeKeyboard>();
    auto second_state = std::make_shared<fake::FakeKeyState>();
    auto commands = std::make_shared<fake::FakeKeyboard>();
    auto command_state = std::make_shared<fake::FakeKeyState>();

    // Order is preference: portal refuses to start, so evdev becomes active. The portal route also
    // has no key state, so a null one must be accepted.
    HotkeyRoutes routes({{"portal", failing, nullptr}, {"evdev", second, second_state}}, commands, command_state,
                        [] { return std::string("advice"); });
    std::vector<std::uint32_t> seen;
    ASSERT_TRUE(routes.start([&](const platform::KeyEvent& ev) { seen.push_back(ev.vk); }));
    EXPECT_EQ(routes.active_route(), "evdev");
    EXPECT_TRUE(routes.hears_keys());
    EXPECT_EQ(routes.setup_advice(), "");
    // Events from the active route and from the command route reach the same callback.
    second->fire(RIGHT_ALT, true);
    commands->fire(0xA3, true);
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{RIGHT_ALT, 0xA3}));
    second_state->set_down(RIGHT_ALT, true);
    command_state->set_down(0xA3, true);
    // A key counts as down when either state says so: one key is set in the route's state, the
    // other in the command route's.
    EXPECT_TRUE(routes.is_down(RIGHT_ALT));
    EXPECT_TRUE(routes.is_down(0xA3));
    EXPECT_FALSE(routes.is_down(0xA4));

    // Uses the same command_state as above, where 0xA3 is still down. With no route that hears
    // keys, the advice is offered even though start succeeds.
    HotkeyRoutes none({{"portal", failing, nullptr}}, commands, command_state, [] { return std::string("advice"); });
    EXPECT_TRUE(none.start([](const platform::KeyEvent&) {})) << "commands alone still run";
    EXPECT_FALSE(none.hears_keys());
    EXPECT_EQ(none.setup_advice(), "advice");
    EXPECT_TRUE(none.is_down(0xA3)) << "the command route's state still counts";

    // Neither routes nor commands: the null pointers and the null advice function are accepted,
    // and start reports false.
    HotkeyRoutes nothing({}, nullptr, nullptr, nullptr);
    EXPECT_FALSE(nothing.start([](const platform::KeyEvent&) {}));
}

TEST(HotkeyRoutes, AdviceNamesTheConfiguredKeyInEachBinding) {
    const std::string f13 = hotkey_setup_advice(0x7C);
    EXPECT_NE(f13.find("bindsym --no-repeat F13 exec ombrel --press\n"), std::string::npos) << f13;
    EXPECT_NE(f13.find("bindsym --release F13 exec ombrel --release\n"), std::string::npos) << f13;
    EXPECT_NE(f13.find("bind = , F13, exec, ombrel --press\n"), std::string::npos) << f13;
    EXPECT_NE(f13.find("bindr = , F13, exec, ombrel --release\n"), std::string::npos) << f13;
    EXPECT_NE(f13.find("sudo usermod -aG input $USER"), std::string::npos) << f13;
    const std::string alt = hotkey_setup_advice(RIGHT_ALT);
    // Right Alt is itself a modifier, so its release binding names ALT, while F13 has an empty
    // modifier field.
    EXPECT_NE(alt.find("bindr = ALT, Alt_R, exec, ombrel --release\n"), std::string::npos) << alt;
    EXPECT_EQ(keysym_name(0xA3), "Control_R");
    // Function keys are numbered in sequence: 0x7C is F13, so 0x83, seven higher, is F20. A key
    // without a name here, such as 0x41, gives an empty string.
    EXPECT_EQ(keysym_name(0x83), "F20");
    EXPECT_EQ(keysym_name(0x41), "");
}

}  // namespace
}  // namespace ombrel
