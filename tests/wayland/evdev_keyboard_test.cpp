// The evdev route on recorded event streams fed through pipes: this machine has no /dev/input or
// /dev/uinput, so the reader and the listener above it are driven with the bytes a device gives.
#include "ombrel/wayland/evdev_keyboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ombrel/capture/hotkey.h"
#include "ombrel/platform/platform.h"

namespace ombrel::wayland_platform {
namespace {

constexpr std::uint32_t RIGHT_ALT = 0xA5;

input_event ev(unsigned short type, unsigned short code, int value) {
    input_event e{};
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}
input_event key(unsigned short code, int value) {
    return ev(EV_KEY, code, value);
}
input_event report() {
    return ev(EV_SYN, SYN_REPORT, 0);
}

std::vector<std::string> describe(const std::vector<platform::KeyEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        out.push_back(std::string(e.down ? "down " : "up ") + std::to_string(e.raw_code) + " vk " +
                      std::to_string(e.vk));
    }
    return out;
}

TEST(EvdevDecoder, KeepsOneDownAndUpPerKeyAndResyncsAfterDrops) {
    EvdevDecoder d;
    std::vector<platform::KeyEvent> out;
    auto feed = [&](const input_event& e) {
        auto r = d.feed(e);
        out.insert(out.end(), r.events.begin(), r.events.end());
        return r.needs_resync;
    };
    feed(key(KEY_RIGHTALT, 1));
    feed(report());
    feed(key(KEY_RIGHTALT, 2));  // auto-repeat
    feed(key(KEY_RIGHTALT, 2));
    feed(key(KEY_RIGHTALT, 0));
    feed(key(KEY_RIGHTALT, 0));  // a release of a key not held
    feed(ev(EV_MSC, MSC_SCAN, 0x700e6));
    feed(key(KEY_F13, 1));
    feed(key(KEY_A, 1));
    EXPECT_FALSE(feed(ev(EV_SYN, SYN_DROPPED, 0)));
    feed(key(KEY_A, 0));  // lost with the drop
    feed(key(KEY_B, 1));
    EXPECT_TRUE(feed(report()));
    EXPECT_EQ(describe(out),
              (std::vector<std::string>{"down 108 vk 165", "up 108 vk 165", "down 191 vk 124", "down 38 vk 0"}));
    // The device says: F13 released, A released, B down.
    std::bitset<KEY_CNT> now;
    now.set(KEY_B);
    EXPECT_EQ(describe(d.resync(now)), (std::vector<std::string>{"up 38 vk 0", "down 56 vk 0", "up 191 vk 124"}));
    EXPECT_TRUE(d.is_held(KEY_B));
    EXPECT_FALSE(d.is_held(KEY_F13));
}

// Through the hotkey listener: hold to talk, and any other key ends a lock, as on X11. A stream
// that ends (an unplugged keyboard) releases what it held.
TEST(EvdevKeyboard, DrivesTheHotkeyListenerLikeTheX11Keyboard) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto keyboard = std::make_shared<EvdevKeyboard>(std::vector<int>{fds[0]});

    std::atomic<int> presses{0}, releases{0}, breaks{0};
    auto unhook = hotkey::start_hotkey_listener(
        keyboard, {RIGHT_ALT}, [&](std::uint32_t) { ++presses; }, [&](std::uint32_t) { ++releases; },
        [&] {
            ++breaks;
            return true;
        });
    auto write_events = [&](std::vector<input_event> events) {
        ASSERT_EQ(::write(fds[1], events.data(), events.size() * sizeof(input_event)),
                  static_cast<ssize_t>(events.size() * sizeof(input_event)));
    };
    auto settle = [](const std::atomic<int>& n, int want) {
        for (int i = 0; i < 200 && n.load() < want; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return n.load();
    };

    write_events({key(KEY_RIGHTALT, 1), report(), key(KEY_RIGHTALT, 2), report()});
    EXPECT_EQ(settle(presses, 1), 1);
    EXPECT_TRUE(keyboard->is_down(RIGHT_ALT));
    write_events({key(KEY_RIGHTALT, 0), report()});
    EXPECT_EQ(settle(releases, 1), 1);
    EXPECT_FALSE(keyboard->is_down(RIGHT_ALT));
    write_events({key(KEY_A, 1), report(), key(KEY_A, 0), report()});
    EXPECT_EQ(settle(breaks, 1), 1) << "any other key-down breaks lock mode";

    write_events({key(KEY_RIGHTALT, 1), report()});
    EXPECT_EQ(settle(presses, 2), 2);
    ::close(fds[1]);
    EXPECT_EQ(settle(releases, 2), 2) << "the ended stream released the held hotkey";
    EXPECT_EQ(presses.load(), 2);
    EXPECT_EQ(breaks.load(), 1);
    unhook();
}

TEST(EvdevKeyboard, DoesNotStartWithoutAReadableKeyboard) {
    char tmpl[] = "/tmp/ombrel-evdev-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    EvdevKeyboard keyboard(dir);
    EXPECT_FALSE(keyboard.start([](const platform::KeyEvent&) {}));
    ::rmdir(dir.c_str());
}

// A folder standing in for /dev/input: FIFOs are the keyboards (a regular file is some other
// device), each written through a descriptor the test keeps open.
class FakeInputDir {
  public:
    FakeInputDir() {
        char tmpl[] = "/tmp/ombrel-input-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    ~FakeInputDir() {
        for (int fd : writers_) {
            ::close(fd);
        }
        std::filesystem::remove_all(dir_);
    }
    const std::string& dir() const { return dir_; }
    // Makes a keyboard node and returns its writing end.
    int plug(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        writers_.push_back(fd);
        return fd;
    }
    // Pulls a keyboard out: its node goes, and its stream ends.
    void unplug(const std::string& name, int writer) {
        ::unlink((dir_ + "/" + name).c_str());
        ::close(writer);
        writers_.erase(std::find(writers_.begin(), writers_.end(), writer));
    }
    static bool probe(int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    }

  private:
    std::string dir_;
    std::vector<int> writers_;
};

struct Seen {
    std::mutex mutex;
    std::vector<platform::KeyEvent> events;
    void operator()(const platform::KeyEvent& e) {
        std::lock_guard guard(mutex);
        events.push_back(e);
    }
    std::vector<std::string> wait_for(std::size_t count) {
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard guard(mutex);
                if (events.size() >= count) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard guard(mutex);
        return describe(events);
    }
};

void send(int fd, std::vector<input_event> events) {
    ASSERT_EQ(::write(fd, events.data(), events.size() * sizeof(input_event)),
              static_cast<ssize_t>(events.size() * sizeof(input_event)));
}

TEST(EvdevKeyboard, HearsKeyboardsPluggedInAfterStart) {
    FakeInputDir input;
    const int first = input.plug("event0");
    EvdevKeyboard keyboard(input.dir(), &FakeInputDir::probe);
    Seen seen;
    ASSERT_TRUE(keyboard.start([&seen](const platform::KeyEvent& e) { seen(e); }));

    // Plugged in later: a keyboard, a node of another kind, and a keyboard under another name.
    const int second = input.plug("event7");
    std::ofstream(input.dir() + "/event8") << "a mouse";
    input.plug("js0");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send(second, {key(KEY_RIGHTALT, 1), report()});
    EXPECT_EQ(seen.wait_for(1), (std::vector<std::string>{"down 108 vk 165"}));
    EXPECT_TRUE(keyboard.is_down(RIGHT_ALT));
    send(first, {key(KEY_A, 1), report(), key(KEY_A, 0), report()});
    send(second, {key(KEY_RIGHTALT, 0), report()});
    const auto all = seen.wait_for(4);
    EXPECT_EQ(all.size(), 4u);
    EXPECT_EQ(all.back(), "up 108 vk 165");
    EXPECT_FALSE(keyboard.is_down(RIGHT_ALT));

    // Pulled out while the hotkey is held, then plugged in again under the same name.
    send(second, {key(KEY_RIGHTALT, 1), report()});
    seen.wait_for(5);
    input.unplug("event7", second);
    EXPECT_EQ(seen.wait_for(6).back(), "up 108 vk 165") << "an unplugged keyboard releases what it held";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int again = input.plug("event7");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send(again, {key(KEY_RIGHTALT, 1), report()});
    EXPECT_EQ(seen.wait_for(7).size(), 7u);
    EXPECT_TRUE(keyboard.is_down(RIGHT_ALT)) << "the keyboard plugged in again is heard";
    keyboard.stop();
}

}  // namespace
}  // namespace ombrel::wayland_platform
