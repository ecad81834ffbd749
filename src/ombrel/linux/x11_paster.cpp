#include "ombrel/linux/x11_paster.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ombrel/dictation/paste.h"
#include "ombrel/linux/x11_errors.h"
#include "ombrel/linux/x11_foreground.h"

namespace ombrel::linux_platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr double READ_TIMEOUT_S = 1.0;

}  // namespace

struct X11Paster::Impl {
    // Owned by the serving thread.
    Display* display = nullptr;
    Window window = None;
    Atom clipboard = None, targets = None, utf8 = None, text_atom = None, plain = None, plain_utf8 = None,
         timestamp_atom = None, incr = None, transfer = None, stamp = None;
    Time owned_since = CurrentTime;
    bool owning = false;
    std::string owned_text;
    // PRIMARY, offered only for the terminals that paste it; independent of CLIPBOARD's restore.
    Atom primary = XA_PRIMARY;
    Time primary_since = CurrentTime;
    bool owning_primary = false;
    std::string primary_text;
    bool open_failed = false;

    // Shared with callers.
    std::mutex mutex;
    std::condition_variable fetched_cv;
    bool fetched = false;

    std::mutex task_mutex;
    std::deque<std::function<void()>> tasks;
    int wake[2] = {-1, -1};
    bool stopping = false;
    std::thread thread;
    std::once_flag started;

    ~Impl() {
        if (thread.joinable()) {
            {
                std::lock_guard lock(task_mutex);
                stopping = true;
            }
            poke();
            thread.join();
        }
        for (int fd : wake) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    void poke() {
        char c = 1;
        if (wake[1] >= 0) {
            (void)!write(wake[1], &c, 1);
        }
    }

    // Runs `fn` on the serving thread and returns its result; the fallback when X is absent.
    template <typename T>
    T run(std::function<T()> fn, T fallback) {
        std::call_once(started, [this] { start(); });
        if (!thread.joinable()) {
            return fallback;
        }
        auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
        std::future<T> result = task->get_future();
        {
            std::lock_guard lock(task_mutex);
            tasks.emplace_back([task] { (*task)(); });
        }
        poke();
        return result.get();
    }

    void start() {
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            return;
        }
        std::promise<bool> opened;
        auto ready = opened.get_future();
        thread = std::thread([this, &opened] {
            if (!open()) {
                opened.set_value(false);
                return;
            }
            opened.set_value(true);
            loop();
            XDestroyWindow(display, window);
            untrap_errors_of(display);
            XCloseDisplay(display);
        });
        if (!ready.get()) {
            thread.join();
        }
    }

    bool open() {
        display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            return false;
        }
        trap_errors_of(display);
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(display, window, PropertyChangeMask);
        clipboard = XInternAtom(display, "CLIPBOARD", False);
        targets = XInternAtom(display, "TARGETS", False);
        utf8 = XInternAtom(display, "UTF8_STRING", False);
        text_atom = XInternAtom(display, "TEXT", False);
        plain = XInternAtom(display, "text/plain", False);
        plain_utf8 = XInternAtom(display, "text/plain;charset=utf-8", False);
        timestamp_atom = XInternAtom(display, "TIMESTAMP", False);
        incr = XInternAtom(display, "INCR", False);
        transfer = XInternAtom(display, "OMBREL_TRANSFER", False);
        stamp = XInternAtom(display, "OMBREL_STAMP", False);
        XFlush(display);
        return true;
    }

    void loop() {
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(task_mutex);
                if (stopping) {
                    return;
                }
                batch.swap(tasks);
            }
            for (auto& task : batch) {
                task();
            }
            while (XPending(display) > 0) {
                XEvent ev;
                XNextEvent(display, &ev);
                handle(ev);
            }
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (poll(fds, 2, 200) > 0 && (fds[1].revents & POLLIN) != 0) {
                char buf[64];
                while (read(wake[0], buf, sizeof buf) > 0) {
                }
            }
        }
    }

    // Waits (serving other requests meanwhile) for an event that `match` accepts.
    bool wait_event(const std::function<bool(const XEvent&)>& match, double timeout_s, XEvent* out) {
        auto deadline = SteadyClock::now() + std::chrono::duration<double>(timeout_s);
        for (;;) {
            while (XPending(display) > 0) {
                XEvent ev;
                XNextEvent(display, &ev);
                if (match(ev)) {
                    *out = ev;
                    return true;
                }
                handle(ev);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (left <= 0) {
                return false;
            }
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
        }
    }

    // A server time stamp: the time of a property change on our window.
    Time server_time() {
        XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent ev;
        if (wait_event(
                [this](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == stamp;
                },
                READ_TIMEOUT_S, &ev)) {
            return ev.xproperty.time;
        }
        return CurrentTime;
    }

    bool is_text_target(Atom target) const {
        return target == utf8 || target == XA_STRING || target == text_atom || target == plain || target == plain_utf8;
    }

    void handle(const XEvent& ev) {
        if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard) {
            owning = false;
        } else if (ev.type == SelectionClear && ev.xselectionclear.selection == primary) {
            owning_primary = false;
        } else if (ev.type == SelectionRequest) {
            serve(ev.xselectionrequest);
        }
    }

    void serve(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        Atom property = req.property == None ? req.target : req.property;
        const bool is_primary = req.selection == primary;
        const Time since = is_primary ? primary_since : owned_since;
        const bool ours = (is_primary ? owning_primary : owning && req.selection == clipboard) &&
                          (req.time == CurrentTime || since == CurrentTime || req.time >= since);
        const std::string& text = is_primary ? primary_text : owned_text;
        if (ours) {
            if (req.target == targets) {
                Atom list[] = {targets, timestamp_atom, utf8, XA_STRING, text_atom, plain, plain_utf8};
                XChangeProperty(display, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list), sizeof list / sizeof list[0]);
                reply.property = property;
            } else if (req.target == timestamp_atom) {
                long t = static_cast<long>(since);
                XChangeProperty(display, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&t), 1);
                reply.property = property;
            } else if (is_text_target(req.target)) {
                const long limit =
                    XExtendedMaxRequestSize(display) > 0 ? XExtendedMaxRequestSize(display) : XMaxRequestSize(display);
                if (static_cast<long>(text.size()) < limit * 4 - 1024) {
                    Atom type = req.target == XA_STRING ? XA_STRING : utf8;
                    XChangeProperty(display, req.requestor, property, type, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
                    reply.property = property;
                    std::lock_guard lock(mutex);
                    fetched = true;
                    fetched_cv.notify_all();
                }
            }
        }
        XSendEvent(display, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }

    std::optional<std::string> read_clipboard() {
        if (owning) {
            return owned_text;
        }
        if (XGetSelectionOwner(display, clipboard) == None) {
            return std::nullopt;
        }
        for (Atom target : {utf8, XA_STRING}) {
            XDeleteProperty(display, window, transfer);
            XConvertSelection(display, clipboard, target, transfer, window, CurrentTime);
            XEvent ev;
            if (!wait_event(
                    [this](const XEvent& e) {
                        return e.type == SelectionNotify && e.xselection.requestor == window &&
                               e.xselection.selection == clipboard;
                    },
                    READ_TIMEOUT_S, &ev)) {
                return std::nullopt;  // the owner does not answer
            }
            if (ev.xselection.property == None) {
                continue;  // this target is refused; try the next
            }
            return read_transfer();
        }
        return std::nullopt;
    }

    // Reads (and deletes) the transfer property, following the INCR protocol when it says so.
    std::optional<std::string> read_transfer() {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, transfer, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                               &items, &after, &data) != Success) {
            return std::nullopt;
        }
        std::string out;
        if (data != nullptr && format == 8) {
            out.assign(reinterpret_cast<char*>(data), items);
        }
        if (data != nullptr) {
            XFree(data);
        }
        if (type != incr) {
            return type == utf8 || type == XA_STRING || type == text_atom ? std::optional(out) : std::nullopt;
        }
        out.clear();
        for (;;) {
            XEvent ev;
            if (!wait_event(
                    [this](const XEvent& e) {
                        return e.type == PropertyNotify && e.xproperty.window == window &&
                               e.xproperty.atom == transfer && e.xproperty.state == PropertyNewValue;
                    },
                    READ_TIMEOUT_S, &ev)) {
                return std::nullopt;
            }
            if (XGetWindowProperty(display, window, transfer, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                                   &items, &after, &data) != Success) {
                return std::nullopt;
            }
            std::size_t n = data != nullptr && format == 8 ? items : 0;
            if (n > 0) {
                out.append(reinterpret_cast<char*>(data), n);
            }
            if (data != nullptr) {
                XFree(data);
            }
            if (n == 0) {
                return out;
            }
        }
    }

    bool take_clipboard(const std::string& text) {
        Time now = server_time();
        {
            std::lock_guard lock(mutex);
            fetched = false;
        }
        owned_text = text;
        XSetSelectionOwner(display, clipboard, window, now);
        owning = XGetSelectionOwner(display, clipboard) == window;
        owned_since = now;
        return owning;
    }

    bool take_primary() {
        Time now = server_time();
        primary_text = owned_text;
        XSetSelectionOwner(display, primary, window, now);
        owning_primary = XGetSelectionOwner(display, primary) == window;
        primary_since = now;
        return owning_primary;
    }

    // The WM_CLASS of the focused window or of its nearest ancestor that has one (toolkits often
    // focus a child window); the EWMH active window when the focus is the root or nothing.
    platform::PasteKeys focused_keys() {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        const Window root = DefaultRootWindow(display);
        if (focus == None || focus == PointerRoot || focus == root) {
            focus = active_window(display);
        }
        for (int depth = 0; focus != None && focus != root && depth < 16; ++depth) {
            XClassHint hint{};
            if (XGetClassHint(display, focus, &hint) != 0) {
                const std::string instance = hint.res_name != nullptr ? hint.res_name : "";
                const std::string name = hint.res_class != nullptr ? hint.res_class : "";
                XFree(hint.res_name);
                XFree(hint.res_class);
                return paste::keys_for_application(instance, name);
            }
            Window parent = None;
            Window root_return = None;
            Window* children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display, focus, &root_return, &parent, &children, &count) == 0) {
                break;
            }
            if (children != nullptr) {
                XFree(children);
            }
            focus = parent;
        }
        return platform::PasteKeys::CtrlV;
    }

    bool press_chord(platform::PasteKeys keys) {
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
            return false;
        }
        std::vector<KeySym> chord;
        switch (keys) {
            case platform::PasteKeys::CtrlV:
                chord = {XK_Control_L, XK_v};
                break;
            case platform::PasteKeys::CtrlShiftV:
                chord = {XK_Control_L, XK_Shift_L, XK_v};
                break;
            case platform::PasteKeys::ShiftInsert:
                if (!take_primary()) {
                    return false;
                }
                chord = {XK_Shift_L, XK_Insert};
                break;
        }
        std::vector<KeyCode> codes;
        for (KeySym sym : chord) {
            const KeyCode code = XKeysymToKeycode(display, sym);
            if (code == 0) {
                return false;
            }
            codes.push_back(code);
        }
        unsigned long errors = error_count(display);
        for (KeyCode code : codes) {
            XTestFakeKeyEvent(display, code, True, CurrentTime);
        }
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
            XTestFakeKeyEvent(display, *it, False, CurrentTime);
        }
        XSync(display, False);
        return error_count(display) == errors;
    }
};

X11Paster::X11Paster() : impl_(std::make_unique<Impl>()) {}
X11Paster::~X11Paster() = default;

std::optional<std::string> X11Paster::get_clipboard_text() {
    return impl_->run<std::optional<std::string>>([this] { return impl_->read_clipboard(); }, std::nullopt);
}

bool X11Paster::set_clipboard_text(const std::string& text) {
    return impl_->run<bool>([this, text] { return impl_->take_clipboard(text); }, false);
}

platform::PasteKeys X11Paster::paste_keys_for_focus() {
    return impl_->run<platform::PasteKeys>([this] { return impl_->focused_keys(); }, platform::PasteKeys::CtrlV);
}

bool X11Paster::send_paste_keystroke(platform::PasteKeys keys) {
    return impl_->run<bool>([this, keys] { return impl_->press_chord(keys); }, false);
}

bool X11Paster::wait_until_fetched(double timeout_s) {
    std::unique_lock lock(impl_->mutex);
    return impl_->fetched_cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                      [this] { return impl_->fetched; });
}

bool X11Paster::holds_placed_text() {
    return impl_->run<bool>(
        [this] {
            impl_->owning = impl_->owning && XGetSelectionOwner(impl_->display, impl_->clipboard) == impl_->window;
            return impl_->owning;
        },
        false);
}

}  // namespace ombrel::linux_platform
