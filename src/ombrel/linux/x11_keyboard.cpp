/*
 * Watches the keyboard of the whole X session, reads single key states and sends a masking key
 * tap, each on X connections of its own. start() selects XInput2 raw events or falls back to
 * RECORD, then gives the connections to a thread that reports keys through on_event_ and closes
 * them when it ends. stop() wakes that thread through a pipe and joins it. The mask tap is sent on
 * another connection and comes back as an ordinary event, so mask_code_ tells the thread what to
 * leave out. A lost server sets g_connection_lost, after which no connection is used or closed.
 */
#include "ombrel/linux/x11_keyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "ombrel/base/log.h"
#include "ombrel/linux/x11_errors.h"

namespace ombrel::linux_platform {

namespace {

// No keycode and no value occurs twice, so the two lookups below are inverses of each other. Keys
// that are not listed are still reported by the listener, with a vk of 0 beside their keycode.
constexpr std::pair<std::uint32_t, std::uint32_t> KEYCODE_TO_VK[] = {
    {37, 0xA2},  {105, 0xA3}, {50, 0xA0},  {62, 0xA1},  {64, 0xA4},  {108, 0xA5}, {133, 0x5B}, {134, 0x5C},
    {66, 0x14},  {23, 0x09},  {65, 0x20},  {67, 0x70},  {68, 0x71},  {69, 0x72},  {70, 0x73},  {71, 0x74},
    {72, 0x75},  {73, 0x76},  {74, 0x77},  {75, 0x78},  {76, 0x79},  {95, 0x7A},  {96, 0x7B},  {191, 0x7C},
    {192, 0x7D}, {193, 0x7E}, {194, 0x7F}, {195, 0x80}, {196, 0x81}, {197, 0x82}, {198, 0x83},
};

// Set when the server of our connections went away; Xlib then returns from its calls on them
// instead of ending the process.
std::atomic<bool> g_connection_lost{false};

std::mutex g_displays_mutex;
std::set<Display*> g_own_displays;  // the listener's and the key state's connections
XIOErrorHandler g_previous_io_handler = nullptr;

void on_connection_lost(Display*, void* flag) {
    static_cast<std::atomic<bool>*>(flag)->store(true);
}

// Xlib's handler is process-wide: connections of others (the toolkit's) keep the handler that
// was there before, which usually ends the process; ours only report the loss.
int on_io_error(Display* d) {
    {
        std::lock_guard lock(g_displays_mutex);
        if (g_own_displays.count(d) != 0) {
            return 0;
        }
    }
    return g_previous_io_handler != nullptr ? g_previous_io_handler(d) : 0;
}

Display* open_display() {
    Display* d = XOpenDisplay(nullptr);
    if (d != nullptr) {
        std::lock_guard lock(g_displays_mutex);
        // Runs once, under the mutex and before the first display is entered, so the earlier
        // handler is saved before ours can be asked about one of our displays.
        static const bool installed = [] {
            g_previous_io_handler = XSetIOErrorHandler(on_io_error);
            return true;
        }();
        (void)installed;
        g_own_displays.insert(d);
        // Even when the I/O error handler returns, Xlib exits the process by default; this
        // per-display handler takes the place of that exit. Protocol errors travel separately and
        // are trapped by the next call.
        XSetIOErrorExitHandler(d, on_connection_lost, &g_connection_lost);
        trap_errors_of(d);
    }
    return d;
}

// Waits until the X connection or the wake pipe is readable; false when told to stop.
bool wait_readable(int x_fd, int wake_fd) {
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        // Waits without a time limit. A signal that interrupts it is no reason to stop, so the
        // wait begins again.
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The wake pipe wins when both are readable. The X side's flags are not looked at: a
        // hang-up also returns true, and the next Xlib call then discovers the loss.
        if (n < 0 || (fds[1].revents & POLLIN) != 0) {
            return false;
        }
        return true;
    }
}

// The source of an XInput2 device's events. The server marks the XTest devices (what
// XTestFakeKeyEvent's keys come from, ours and every other tool's) with an "XTEST Device"
// property; every other device with key events is a keyboard of the machine.
platform::KeySource source_of_device(Display* dpy, int deviceid) {
    // With True the atom is looked up but not created; None means that no client or server has
    // ever used the name, so nothing can be told about the device.
    const Atom property = XInternAtom(dpy, "XTEST Device", True);
    if (property == None) {
        return platform::KeySource::unknown;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Whether the property exists is all that matters, so any type is accepted; an absent one is
    // reported as type None with status Success.
    const Status status =
        XIGetProperty(dpy, deviceid, property, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data);
    if (data != nullptr) {
        XFree(data);
    }
    if (status != Success) {
        return platform::KeySource::unknown;  // the device went away, or the server would not say
    }
    return type != None ? platform::KeySource::injected : platform::KeySource::device;
}

// Handed to on_record() as a bare pointer; it points into the listener and must exist for as long
// as the context can deliver.
struct RecordState {
    std::function<void(const platform::KeyEvent&)>* on_event;
    const std::atomic<std::uint32_t>* mask_code;
};

void on_record(XPointer priv, XRecordInterceptData* data) {
    if (data->category == XRecordFromServer && data->data_len >= 1) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data->data);
        // The top bit marks events made with XSendEvent and is masked off: 0x82 & 0x7F = 2,
        // KeyPress. data_len counts units of 4 bytes, so a length of 1 already covers the keycode
        // in the second byte.
        const int type = bytes[0] & 0x7F;
        if (type == KeyPress || type == KeyRelease) {
            auto* state = reinterpret_cast<RecordState*>(priv);
            std::uint32_t code = bytes[1];
            // Our Alt-tap mask is left out by its keycode alone: RECORD cannot tell its device.
            if (code != state->mask_code->load()) {
                (*state->on_event)(platform::KeyEvent{type == KeyPress, vk_for_keycode(code), code});
            }
        }
    }
    // Each intercept belongs to the callback, so it is freed whether or not it was a key.
    XRecordFreeData(data);
}

}  // namespace

std::uint32_t vk_for_keycode(std::uint32_t keycode) {
    for (const auto& [code, vk] : KEYCODE_TO_VK) {
        if (code == keycode) {
            return vk;
        }
    }
    return 0;
}

std::optional<std::uint32_t> keycode_for_vk(std::uint32_t vk) {
    for (const auto& [code, v] : KEYCODE_TO_VK) {
        if (v == vk) {
            return code;
        }
    }
    return std::nullopt;
}

// Finds a keycode whose press means nothing to anybody: no symbol in any layout column, no
// modifier and not in the table above. Nothing when every keycode is taken.
std::optional<std::uint32_t> unused_keycode(void* display) {
    auto* dpy = static_cast<Display*>(display);
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(dpy, &min_code, &max_code);
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    XModifierKeymap* modifiers = XGetModifierMapping(dpy);
    if (syms == nullptr || modifiers == nullptr) {
        if (syms != nullptr) {
            XFree(syms);
        }
        if (modifiers != nullptr) {
            XFreeModifiermap(modifiers);
        }
        return std::nullopt;
    }
    // The map has 8 modifiers with max_keypermod slots each. Empty slots hold 0, which is below
    // any valid keycode and so excludes nothing.
    std::set<int> modifier_codes;
    for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) {
        modifier_codes.insert(modifiers->modifiermap[i]);
    }
    std::optional<std::uint32_t> found;
    for (int code = max_code; code >= min_code && !found; --code) {
        // One row of per_code symbols for each keycode, starting at min_code: with 8 as the lowest
        // code and 7 symbols a row, code 255 begins at 247 * 7 = 1,729.
        const KeySym* row = syms + static_cast<std::ptrdiff_t>(code - min_code) * per_code;
        const bool no_symbol = std::all_of(row, row + per_code, [](KeySym s) { return s == NoSymbol; });
        const auto c = static_cast<std::uint32_t>(code);
        if (no_symbol && modifier_codes.count(code) == 0 && vk_for_keycode(c) == 0) {
            found = c;
        }
    }
    XFree(syms);
    XFreeModifiermap(modifiers);
    return found;
}

X11KeyboardListener::~X11KeyboardListener() {
    // Joins the listener's thread first, as it uses members of this object.
    stop();
    if (inject_display_ != nullptr && !g_connection_lost) {
        XCloseDisplay(static_cast<Display*>(inject_display_));
    }
}

void X11KeyboardListener::mask_modifier_tap() {
    std::lock_guard lock(inject_mutex_);
    // The connection is opened on first use and kept. A failure is remembered too, so a server
    // without XTest is not asked again on every tap.
    if (inject_display_ == nullptr && !inject_failed_) {
        Display* d = open_display();
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (d != nullptr && !XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
            XCloseDisplay(d);
            d = nullptr;
        }
        inject_display_ = d;
        inject_failed_ = d == nullptr;
    }
    if (inject_display_ == nullptr || g_connection_lost) {
        return;
    }
    auto* d = static_cast<Display*>(inject_display_);
    // Asked afresh each time: the keyboard mapping changes with the layout.
    const std::optional<std::uint32_t> code = unused_keycode(d);
    if (!code) {
        static std::once_flag told;
        std::call_once(told, [] { log::warning("Keyboard listener: no unused keycode to mask an Alt tap with"); });
        return;
    }
    mask_code_ = *code;  // before the events, so that the listener knows them when they come
    XTestFakeKeyEvent(d, *code, True, CurrentTime);
    XTestFakeKeyEvent(d, *code, False, CurrentTime);
    // Neither event waits for a reply, so without the flush they could stay in Xlib's buffer.
    XFlush(d);
}

bool X11KeyboardListener::start(std::function<void(const platform::KeyEvent&)> on_event) {
    std::lock_guard lock(mutex_);
    // A thread that ended by itself still counts as running until stop() has joined it.
    if (thread_.joinable()) {
        return false;
    }
    Display* dpy = open_display();
    if (dpy == nullptr) {
        log::error("Keyboard listener: cannot open the X display {}",
                   std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
        return false;
    }
    // The thread sleeps in poll() without a time limit; a byte in this pipe is what gets it out.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        XCloseDisplay(dpy);
        return false;
    }
    // Stored before either thread is created, as the thread reads it without the lock.
    on_event_ = std::move(on_event);
    const char* forced = std::getenv("OMBREL_X11_KEYS");  // "record" forces the fallback (diagnostics, tests)
    const bool want_xi2 = forced == nullptr || std::string(forced) != "record";

    int opcode = 0;
    int first_event = 0;
    int first_error = 0;
    // Raw events reach a client that asked for 2.1 or later even while another client holds a
    // keyboard grab (remote-desktop viewers grab the keyboard while focused); under 2.0 a grab
    // silences them.
    int major = 2;
    int minor = 2;
    // XIQueryVersion replaces major and minor with what the server supports: 2.2 passes, while 2.0
    // fails the last test and leads to RECORD.
    if (want_xi2 && XQueryExtension(dpy, "XInputExtension", &opcode, &first_event, &first_error) &&
        XIQueryVersion(dpy, &major, &minor) == Success && (major > 2 || minor >= 1)) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        // Devices coming and going may reuse an id: the sources learnt so far are dropped then.
        unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(hierarchy, XI_HierarchyChanged);
        // XInput2 accepts the hierarchy event for XIAllDevices alone, so it needs a mask separate
        // from the keys.
        XIEventMask masks[] = {{XIAllMasterDevices, static_cast<int>(sizeof bits), bits},
                               {XIAllDevices, static_cast<int>(sizeof hierarchy), hierarchy}};
        XISelectEvents(dpy, DefaultRootWindow(dpy), masks, 2);
        // Makes sure that the server has the selection before start() returns, so keys pressed
        // from then on are seen.
        XSync(dpy, False);
        log::info("Keyboard listener: XInput2 {}.{} raw key events", major, minor);
        // From here the thread owns dpy and closes it.
        thread_ = std::thread([this, dpy, opcode] {
            ::pthread_setname_np(::pthread_self(), "x11-keys");
            run_xi2(dpy, opcode);
        });
        return true;
    }

    int rec_major = 0;
    int rec_minor = 0;
    Display* data = nullptr;
    // RECORD needs two connections: one carries the stream of recorded events and is taken up by
    // it, the other controls the context.
    if (XRecordQueryVersion(dpy, &rec_major, &rec_minor) && (data = open_display()) != nullptr) {
        XRecordRange* range = XRecordAllocRange();
        range->device_events.first = KeyPress;
        range->device_events.last = KeyRelease;
        XRecordClientSpec clients = XRecordAllClients;
        XRecordContext ctx = XRecordCreateContext(dpy, 0, &clients, 1, &range, 1);
        XFree(range);
        XSync(dpy, False);
        if (ctx != 0) {
            log::info("Keyboard listener: XRecord {}.{} (XInput2 not used)", rec_major, rec_minor);
            thread_ = std::thread([this, dpy, data, ctx] {
                ::pthread_setname_np(::pthread_self(), "x11-keys");
                run_record(dpy, data, ctx);
            });
            return true;
        }
        XCloseDisplay(data);
    }
    log::error("Keyboard listener: the X server offers neither XInput2 nor RECORD");
    XCloseDisplay(dpy);
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    return false;
}

// Must not be called from on_event, which runs on the thread that is joined here. Does nothing
// when no listener runs.
void X11KeyboardListener::stop() {
    std::thread t;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) {
            return;
        }
        // The byte stays in the pipe, so a thread that is busy with an event right now finds it at
        // its next wait.
        char b = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
        t = std::move(thread_);
    }
    t.join();
    // The pipe is closed after the join because the thread polls it until its end.
    std::lock_guard lock(mutex_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

void X11KeyboardListener::run_xi2(void* display, int xi_opcode) {
    auto* dpy = static_cast<Display*>(display);
    const int fd = ConnectionNumber(dpy);
    std::map<int, platform::KeySource> sources;  // by device id
    while (!g_connection_lost) {
        // Xlib's queue is emptied before each wait: events it has already read, for instance along
        // with a reply, no longer make the socket readable and would lie there until the next key.
        while (!g_connection_lost && XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            XGenericEventCookie* cookie = &ev.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != xi_opcode || !XGetEventData(dpy, cookie)) {
                continue;
            }
            if (cookie->evtype == XI_HierarchyChanged) {
                sources.clear();
            } else if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
                const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
                auto code = static_cast<std::uint32_t>(raw->detail);
                // Learning a source takes round trips to the server, so each device is asked about
                // once and then remembered.
                auto known = sources.find(raw->sourceid);
                if (known == sources.end()) {
                    known = sources.emplace(raw->sourceid, source_of_device(dpy, raw->sourceid)).first;
                }
                // A real keyboard's key on the same keycode still gets through. A device of
                // unknown source is taken for ours.
                if (code == mask_code_.load() && known->second != platform::KeySource::device) {
                    XFreeEventData(dpy, cookie);
                    continue;  // our Alt-tap mask
                }
                on_event_(
                    platform::KeyEvent{cookie->evtype == XI_RawKeyPress, vk_for_keycode(code), code, known->second});
            }
            XFreeEventData(dpy, cookie);
        }
        if (g_connection_lost || !wait_readable(fd, wake_[0])) {
            break;
        }
    }
    if (g_connection_lost) {
        // Closing a connection whose server is gone would only raise the same error again.
        log::error("Keyboard listener: the X server connection was lost — hotkeys are off");
        return;
    }
    XCloseDisplay(dpy);
}

void X11KeyboardListener::run_record(void* control, void* data_display, unsigned long context) {
    auto* ctl = static_cast<Display*>(control);
    auto* data = static_cast<Display*>(data_display);
    RecordState state{&on_event_, &mask_code_};
    // The asynchronous form returns at once, which leaves this thread free to watch the wake pipe
    // as well; events arrive in on_record() from within XRecordProcessReplies().
    if (!XRecordEnableContextAsync(data, context, on_record, reinterpret_cast<XPointer>(&state))) {
        log::error("Keyboard listener: XRecord could not be enabled — hotkeys are off");
        XRecordFreeContext(ctl, context);
        XCloseDisplay(data);
        XCloseDisplay(ctl);
        return;
    }
    const int fd = ConnectionNumber(data);
    while (!g_connection_lost) {
        XRecordProcessReplies(data);
        if (g_connection_lost || !wait_readable(fd, wake_[0])) {
            break;
        }
    }
    if (g_connection_lost) {
        log::error("Keyboard listener: the X server connection was lost — hotkeys are off");
        return;
    }
    // Sent on the control connection, as the other one is busy with the recording. The sync makes
    // the stop take effect, and the last replies are then handled while `state` still exists; only
    // after that are the context and the connections given up.
    XRecordDisableContext(ctl, context);
    XSync(ctl, False);
    XRecordProcessReplies(data);
    XRecordFreeContext(ctl, context);
    XSync(ctl, False);
    XCloseDisplay(data);
    XCloseDisplay(ctl);
}

X11KeyState::~X11KeyState() {
    if (display_ != nullptr && !g_connection_lost) {
        XCloseDisplay(static_cast<Display*>(display_));
    }
}

bool X11KeyState::is_down(std::uint32_t vk) {
    // A vk outside the table counts as up, and no connection is opened for it.
    auto code = keycode_for_vk(vk);
    if (!code) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // As with the mask tap, one attempt is made and its outcome kept.
    if (display_ == nullptr && !failed_) {
        display_ = open_display();
        failed_ = display_ == nullptr;
    }
    if (display_ == nullptr || g_connection_lost) {
        return false;
    }
    char keys[32] = {};
    XQueryKeymap(static_cast<Display*>(display_), keys);
    // The server returns 256 bits, one for each keycode: keycode 37 is bit 37 % 8 = 5 of byte 37 /
    // 8 = 4.
    return (keys[*code / 8] & (1 << (*code % 8))) != 0;
}

}  // namespace ombrel::linux_platform
