#include "ombrel/wayland/evdev_keyboard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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
    const std::uint32_t keycode = code + X_KEYCODE_OFFSET;
    return platform::KeyEvent{down, linux_platform::vk_for_keycode(keycode), keycode};
}

bool test_bit(const unsigned char* bits, unsigned bit) {
    return (bits[bit / 8] >> (bit % 8)) & 1u;
}

// A keyboard reports letters or the keys a hotkey may be (so a macro pad with F13 counts).
bool is_keyboard(int fd) {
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
            dropping_ = true;
        } else if (ev.code == SYN_REPORT && dropping_) {
            dropping_ = false;
            out.needs_resync = true;
        }
        return out;
    }
    if (dropping_ || ev.type != EV_KEY || ev.code >= KEY_CNT) {
        return out;
    }
    // 0 release, 1 press, 2 auto-repeat.
    if (ev.value == 1 && !held_.test(ev.code)) {
        held_.set(ev.code);
        out.events.push_back(key_event(ev.code, true));
    } else if (ev.value == 0 && held_.test(ev.code)) {
        held_.reset(ev.code);
        out.events.push_back(key_event(ev.code, false));
    }
    return out;
}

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

EvdevKeyboard::EvdevKeyboard(std::string directory) : directory_(std::move(directory)) {}

EvdevKeyboard::EvdevKeyboard(std::vector<int> descriptors) : fds_(std::move(descriptors)) {}

EvdevKeyboard::~EvdevKeyboard() {
    stop();
}

bool EvdevKeyboard::start(std::function<void(const platform::KeyEvent&)> on_event) {
    if (thread_.joinable()) {
        stop();
    }
    if (!directory_.empty()) {
        if (DIR* dir = ::opendir(directory_.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                if (std::strncmp(entry->d_name, "event", 5) != 0) {
                    continue;
                }
                const std::string path = directory_ + "/" + entry->d_name;
                int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) {
                    continue;
                }
                if (is_keyboard(fd)) {
                    fds_.push_back(fd);
                } else {
                    ::close(fd);
                }
            }
            ::closedir(dir);
        }
    }
    if (fds_.empty()) {
        log::info("evdev: no readable keyboard under {}", directory_.empty() ? "the given streams" : directory_);
        return false;
    }
    if (!wake_.open()) {
        return false;
    }
    {
        std::lock_guard guard(mutex_);
        decoders_.assign(fds_.size(), EvdevDecoder());
        on_event_ = std::move(on_event);
    }
    log::info("evdev: reading {} keyboard(s)", fds_.size());
    thread_ = std::thread([this] { run(); });
    return true;
}

void EvdevKeyboard::run() {
    std::vector<pollfd> polls;
    for (int fd : fds_) {
        polls.push_back({fd, POLLIN, 0});
    }
    polls.push_back({wake_.fd(), POLLIN, 0});
    std::size_t open_count = fds_.size();
    while (open_count > 0) {
        if (::poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (polls.back().revents != 0) {
            return;
        }
        for (std::size_t i = 0; i + 1 < polls.size(); ++i) {
            if (polls[i].fd < 0 || polls[i].revents == 0) {
                continue;
            }
            input_event buf[64];
            ssize_t n = ::read(polls[i].fd, buf, sizeof buf);
            if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                // Unplugged, or the stream ended: release what it held and stop reading it.
                std::vector<platform::KeyEvent> events;
                {
                    std::lock_guard guard(mutex_);
                    events = decoders_[i].resync({});
                }
                for (const auto& ev : events) {
                    on_event_(ev);
                }
                polls[i].fd = -1;
                --open_count;
                continue;
            }
            const std::size_t count = n > 0 ? static_cast<std::size_t>(n) / sizeof(input_event) : 0;
            for (std::size_t k = 0; k < count; ++k) {
                std::vector<platform::KeyEvent> events;
                {
                    std::lock_guard guard(mutex_);
                    auto out = decoders_[i].feed(buf[k]);
                    events = std::move(out.events);
                    if (out.needs_resync) {
                        auto more = decoders_[i].resync(device_keys(fds_[i]));
                        events.insert(events.end(), more.begin(), more.end());
                    }
                }
                for (const auto& ev : events) {
                    on_event_(ev);
                }
            }
        }
    }
}

void EvdevKeyboard::stop() {
    wake_.stop(thread_);
    for (int fd : fds_) {
        ::close(fd);
    }
    fds_.clear();
    std::lock_guard guard(mutex_);
    decoders_.clear();
}

bool EvdevKeyboard::is_down(std::uint32_t vk) {
    auto keycode = linux_platform::keycode_for_vk(vk);
    if (!keycode || *keycode < X_KEYCODE_OFFSET) {
        return false;
    }
    std::lock_guard guard(mutex_);
    return std::any_of(decoders_.begin(), decoders_.end(),
                       [&](const EvdevDecoder& d) { return d.is_held(*keycode - X_KEYCODE_OFFSET); });
}

}  // namespace ombrel::wayland_platform
