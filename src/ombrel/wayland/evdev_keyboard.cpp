/*
 * Turns raw evdev input into key events on one serving thread. That thread polls a wake pipe, an
 * inotify watch and the open devices, and passes what it reads through a decoder kept per device,
 * which remembers the keys held there. The decoded events go to the callback given to start(),
 * while is_down() answers from the same held sets on the caller's thread. A mutex guards the
 * device list and the decoders between the two, and it is released before the callback runs.
 */
#include "ombrel/wayland/evdev_keyboard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ombrel/base/log.h"
#include "ombrel/linux/x11_keyboard.h"

namespace ombrel::wayland_platform {

namespace {

constexpr unsigned X_KEYCODE_OFFSET = 8;

platform::KeyEvent key_event(unsigned code, bool down) {
    // KEY_A is evdev code 30, so it goes out as keycode 38. is_down() subtracts the same offset on
    // the way back.
    const std::uint32_t keycode = code + X_KEYCODE_OFFSET;
    return platform::KeyEvent{down, linux_platform::vk_for_keycode(keycode), keycode};
}

// The kernel packs one key per bit, lowest bit first: code 30 is bit 6 of byte 3.
bool test_bit(const unsigned char* bits, unsigned bit) {
    return (bits[bit / 8] >> (bit % 8)) & 1u;
}

// A keyboard reports letters or the keys a hotkey may be (so a macro pad with F13 counts).
bool is_keyboard_device(int fd) {
    // Zeroed because the kernel may fill in fewer bytes than it is offered; keys beyond its answer
    // then read as absent.
    unsigned char bits[KEY_CNT / 8 + 1] = {};
    if (::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof bits), bits) < 0) {
        return false;
    }
    for (unsigned code : {KEY_A, KEY_SPACE, KEY_RIGHTALT, KEY_RIGHTCTRL, KEY_F13}) {
        if (test_bit(bits, code)) {
            return true;
        }
    }
    return false;
}

// Asks the kernel which keys are down right now, as the target for a resync after lost events.
std::bitset<KEY_CNT> device_keys(int fd) {
    unsigned char bits[KEY_CNT / 8 + 1] = {};
    std::bitset<KEY_CNT> down;
    if (::ioctl(fd, EVIOCGKEY(sizeof bits), bits) < 0) {
        return down;  // not a device (a recorded stream): nothing is known to be held
    }
    for (unsigned code = 0; code < KEY_CNT; ++code) {
        down.set(code, test_bit(bits, code));
    }
    return down;
}

}  // namespace

EvdevDecoder::Output EvdevDecoder::feed(const input_event& ev) {
    Output out;
    if (ev.type == EV_SYN) {
        if (ev.code == SYN_DROPPED) {
            // From here held_ may be out of date, since presses and releases have been lost. It is
            // put right only when the caller acts on needs_resync.
            dropping_ = true;
        } else if (ev.code == SYN_REPORT && dropping_) {
            dropping_ = false;
            out.needs_resync = true;
        }
        return out;
    }
    // The range check also protects held_, whose test() throws for a code of KEY_CNT or more.
    if (dropping_ || ev.type != EV_KEY || ev.code >= KEY_CNT) {
        return out;
    }
    // 0 release, 1 press, 2 auto-repeat.
    if (ev.value == 1 && !held_.test(ev.code)) {
        // Recording the press is what makes events come in pairs: values 1, 2, 2, 0 for one key
        // give a single press and a single release.
        held_.set(ev.code);
        out.events.push_back(key_event(ev.code, true));
    } else if (ev.value == 0 && held_.test(ev.code)) {
        held_.reset(ev.code);
        out.events.push_back(key_event(ev.code, false));
    }
    return out;
}

// Reports only the differences, in code order. With 30 and 42 held and 42 and 57 down, it gives a
// release of 30 and a press of 57. An empty set releases everything held.
std::vector<platform::KeyEvent> EvdevDecoder::resync(const std::bitset<KEY_CNT>& down) {
    std::vector<platform::KeyEvent> events;
    for (unsigned code = 0; code < KEY_CNT; ++code) {
        if (held_.test(code) != down.test(code)) {
            held_.set(code, down.test(code));
            events.push_back(key_event(code, down.test(code)));
        }
    }
    return events;
}

EvdevKeyboard::EvdevKeyboard(std::string directory, Probe is_keyboard)
    : directory_(std::move(directory)),
      is_keyboard_(is_keyboard ? std::move(is_keyboard) : Probe(&is_keyboard_device)) {}

// directory_ stays empty, which tells start() to skip both the watch and the listing.
EvdevKeyboard::EvdevKeyboard(std::vector<int> descriptors) : given_(std::move(descriptors)) {}

EvdevKeyboard::~EvdevKeyboard() {
    stop();
}

void EvdevKeyboard::add_node(const std::string& name) {
    // One node can turn up several times, from the listing and from its create and attribute
    // events, so a name already being read is ignored. A node that was turned away is not
    // remembered, and a later event tries it again.
    if (name.compare(0, 5, "event") != 0 ||
        std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.name == name; })) {
        return;
    }
    const std::string path = directory_ + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;  // not readable (yet: udev may set its group in a moment)
    }
    if (!is_keyboard_(fd)) {
        ::close(fd);
        return;
    }
    // The lock covers only the change to the list, which is_down() may be reading. Opening and
    // probing the device happen outside it.
    std::lock_guard guard(mutex_);
    devices_.push_back(Device{fd, name, EvdevDecoder()});
}

bool EvdevKeyboard::start(std::function<void(const platform::KeyEvent&)> on_event) {
    if (thread_.joinable()) {
        stop();
    }
    for (int fd : given_) {
        devices_.push_back(Device{fd, std::string(), EvdevDecoder()});
    }
    // devices_ now owns these descriptors and stop() closes them, so a later start() must not pick
    // them up again.
    given_.clear();
    if (!directory_.empty()) {
        // Watched before it is listed, so that no keyboard plugged in meanwhile is missed; a
        // node udev makes readable later reports IN_ATTRIB.
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // A failed watch is not fatal: the keyboards already present are still listed and read.
        if (inotify_ >= 0 &&
            ::inotify_add_watch(inotify_, directory_.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0) {
            ::close(inotify_);
            inotify_ = -1;
        }
        if (DIR* dir = ::opendir(directory_.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                add_node(entry->d_name);
            }
            ::closedir(dir);
        }
    }
    const std::size_t count = devices_.size();
    // A working watch alone is not enough to start; at least one keyboard must be readable now.
    // stop() closes the watch again.
    if (count == 0) {
        log::info("evdev: no readable keyboard under {}", directory_.empty() ? "the given streams" : directory_);
        stop();
        return false;
    }
    if (!wake_.open()) {
        stop();
        return false;
    }
    // Set before the thread exists, because run() calls it without a lock.
    on_event_ = std::move(on_event);
    log::info("evdev: reading {} keyboard(s){}", count, inotify_ >= 0 ? ", and those plugged in later" : "");
    thread_ = std::thread([this] { run(); });
    return true;
}

// Must be called without mutex_ held: a callback that asks is_down() would otherwise block on the
// lock its own thread holds.
void EvdevKeyboard::deliver(std::vector<platform::KeyEvent> events) {
    for (const auto& ev : events) {
        on_event_(ev);
    }
}

bool EvdevKeyboard::read_plugged() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(inotify_, buf, sizeof buf);
        // The descriptor is non-blocking, so EAGAIN means the queue is drained. After EINTR,
        // poll() reports again whatever is left.
        if (n < 0) {
            return errno == EAGAIN || errno == EINTR;
        }
        if (n == 0) {
            return false;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            // Events without a name concern the folder itself and name no node to open.
            if (ev->len > 0) {
                const std::size_t before = devices_.size();
                add_node(ev->name);
                if (devices_.size() > before) {
                    log::info("evdev: keyboard {} plugged in", ev->name);
                }
            }
            // Records vary in length: a 16-byte header, then a padded name. "event7" padded to 16
            // bytes moves the position on by 32.
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
}

void EvdevKeyboard::run() {
    std::vector<pollfd> polls;
    for (;;) {
        // [wake, inotify, devices...]; rebuilt as keyboards come and go.
        polls.assign({{wake_.fd(), POLLIN, 0}, {inotify_, POLLIN, 0}});
        // Device i sits at polls[i + 2]. A closed watch keeps its slot as descriptor -1, which
        // poll() skips, so the offset holds.
        for (const Device& d : devices_) {
            polls.push_back({d.fd, POLLIN, 0});
        }
        if (inotify_ < 0 && devices_.empty()) {
            return;  // given streams only, and all of them ended
        }
        if (::poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (polls[0].revents != 0) {
            return;
        }
        if (polls[1].revents != 0 && !read_plugged()) {
            log::warning("evdev: the watch on {} failed; keyboards plugged in from now on are not heard", directory_);
            ::close(inotify_);
            inotify_ = -1;
        }
        std::vector<std::size_t> gone;
        // Bounded by polls, not devices_: read_plugged() may just have appended keyboards that
        // have no poll entry until the next round.
        for (std::size_t i = 0; i + 2 < polls.size(); ++i) {
            if (polls[i + 2].revents == 0) {
                continue;
            }
            Device& device = devices_[i];
            input_event buf[64];
            ssize_t n = ::read(device.fd, buf, sizeof buf);
            if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                // Unplugged, or the stream ended: release what it held and stop reading it.
                std::vector<platform::KeyEvent> events;
                {
                    std::lock_guard guard(mutex_);
                    events = device.decoder.resync({});
                }
                deliver(std::move(events));
                gone.push_back(i);
                continue;
            }
            const std::size_t count = n > 0 ? static_cast<std::size_t>(n) / sizeof(input_event) : 0;
            for (std::size_t k = 0; k < count; ++k) {
                std::vector<platform::KeyEvent> events;
                {
                    std::lock_guard guard(mutex_);
                    auto out = device.decoder.feed(buf[k]);
                    events = std::move(out.events);
                    if (out.needs_resync) {
                        // Later events in buf may already be reflected in this state; feed() drops
                        // those that repeat what is held or released.
                        auto more = device.decoder.resync(device_keys(device.fd));
                        events.insert(events.end(), more.begin(), more.end());
                    }
                }
                deliver(std::move(events));
            }
        }
        if (!gone.empty()) {
            std::lock_guard guard(mutex_);
            // Erased from the back so that the remaining indices stay valid. With 0 and 2 gone,
            // erasing 0 first would make index 2 refer to the former device 3.
            for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
                ::close(devices_[*it].fd);
                if (!devices_[*it].name.empty()) {
                    log::info("evdev: keyboard {} unplugged", devices_[*it].name);
                }
                devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(*it));
            }
        }
    }
}

void EvdevKeyboard::stop() {
    // Comes before any closing, because the serving thread polls and reads these descriptors.
    wake_.stop(thread_);
    if (inotify_ >= 0) {
        ::close(inotify_);
        inotify_ = -1;
    }
    std::lock_guard guard(mutex_);
    for (const Device& d : devices_) {
        ::close(d.fd);
    }
    devices_.clear();
}

bool EvdevKeyboard::is_down(std::uint32_t vk) {
    auto keycode = linux_platform::keycode_for_vk(vk);
    // A keycode below 8 has no evdev code, and the unsigned subtraction below would wrap round.
    if (!keycode || *keycode < X_KEYCODE_OFFSET) {
        return false;
    }
    // The key counts as down if at least one keyboard holds it, so releasing it on one while
    // another still holds it changes nothing.
    std::lock_guard guard(mutex_);
    return std::any_of(devices_.begin(), devices_.end(),
                       [&](const Device& d) { return d.decoder.is_held(*keycode - X_KEYCODE_OFFSET); });
}

}  // namespace ombrel::wayland_platform
