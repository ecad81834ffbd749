/*
 * Asks the X server which window is in front and which application has the keyboard focus. Both
 * queries open a connection, register it with the error trap, and walk from a window to its
 * properties; DisplayCloser undoes both on every return. Windows may vanish between two requests,
 * so the helpers turn a failed request into an empty string or 0, and the queries carry on with
 * what is left.
 */
#include "ombrel/linux/x11_foreground.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "ombrel/linux/x11_errors.h"

namespace ombrel::linux_platform {
namespace {

struct DisplayCloser {
    void operator()(Display* d) const {
        // Unregistered while the pointer is still ours: once closed, its address may be given to
        // another connection.
        untrap_errors_of(d);
        XCloseDisplay(d);
    }
};

// One property's bytes (format 8 or 32, as stored); empty when absent or of another type.
std::string read_property(Display* d, Window w, Atom property, Atom type, int* format_out = nullptr) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 65,536 * 4 = 262,144 bytes of the property are
    // read and the rest is left out.
    if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual_type, &actual_format, &items, &after,
                           &data) != Success ||
        data == nullptr) {
        return "";
    }
    std::string out;
    // On a type mismatch Xlib reports the real type and no items, but may still hand over a
    // buffer, so the free below is outside this test.
    if (actual_type == type) {
        // Format 32 items are longs in Xlib's client-side representation.
        std::size_t unit = actual_format == 32 ? sizeof(long) : static_cast<std::size_t>(actual_format / 8);
        out.assign(reinterpret_cast<const char*>(data), items * unit);
        if (format_out != nullptr) {
            *format_out = actual_format;
        }
    }
    XFree(data);
    return out;
}

// Too few bytes give 0, which callers read as no window or no process. The copy avoids reading a
// long through a pointer that may not be aligned for it.
unsigned long first_long(const std::string& bytes) {
    if (bytes.size() < sizeof(long)) {
        return 0;
    }
    long v = 0;
    std::memcpy(&v, bytes.data(), sizeof v);
    return static_cast<unsigned long>(v);
}

// The window's own property comes first; without it the server is asked which process is behind
// the connection that made the window. 0 when neither knows.
long pid_of(Display* d, Window w) {
    unsigned long pid = first_long(read_property(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL));
    if (pid != 0) {
        return static_cast<long>(pid);
    }
    int event_base = 0;
    int error_base = 0;
    if (!XResQueryExtension(d, &event_base, &error_base)) {
        return 0;
    }
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    long found = 0;
    if (XResQueryClientIds(d, 1, &spec, &count, &values) == Success) {
        for (long i = 0; i < count; ++i) {
            pid_t p = XResGetClientPid(&values[i]);
            if (p > 0) {
                found = p;
                break;
            }
        }
        XResClientIdsDestroy(count, values);
    }
    return found;
}

// Empty when the process has ended or its link may not be read.
std::string executable_base_name(long pid) {
    if (pid <= 0) {
        return "";
    }
    char target[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink() writes no terminating zero, so the length has to come from n.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return "";
    }
    std::string path(target, static_cast<std::size_t>(n));
    // Linux appends this when the file was removed or replaced while running: "/usr/bin/app
    // (deleted)" becomes "/usr/bin/app" and then "app".
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
    }
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

Window active_window(Display* display) {
    return first_long(read_property(display, DefaultRootWindow(display),
                                    XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW));
}

std::optional<platform::ForegroundWindow> X11ForegroundQuery::foreground() {
    std::unique_ptr<Display, DisplayCloser> d(XOpenDisplay(nullptr));
    if (!d) {
        return std::nullopt;
    }
    trap_errors_of(d.get());
    Window active = active_window(d.get());
    if (active == None) {
        return std::nullopt;
    }
    platform::ForegroundWindow window;
    window.process_name = executable_base_name(pid_of(d.get(), active));
    window.title = read_property(d.get(), active, XInternAtom(d.get(), "_NET_WM_NAME", False),
                                 XInternAtom(d.get(), "UTF8_STRING", False));
    if (window.title.empty()) {
        window.title = read_property(d.get(), active, XA_WM_NAME, XA_STRING);
    }
    // Brings in errors still on their way while the display is registered, as DisplayCloser
    // unregisters it before closing.
    XSync(d.get(), False);
    return window;
}

std::optional<platform::WindowClass> X11ForegroundQuery::focused_class() {
    std::unique_ptr<Display, DisplayCloser> d(XOpenDisplay(nullptr));
    if (!d) {
        return std::nullopt;
    }
    trap_errors_of(d.get());
    Display* display = d.get();
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    const Window root = DefaultRootWindow(display);
    // None and PointerRoot are special values, not windows, and the root belongs to no
    // application.
    if (focus == None || focus == PointerRoot || focus == root) {
        focus = active_window(display);
    }
    // Toolkits often focus a child window: the nearest ancestor with a WM_CLASS names the application.
    for (int depth = 0; focus != None && focus != root && depth < 16; ++depth) {
        XClassHint hint{};
        if (XGetClassHint(display, focus, &hint) != 0) {
            platform::WindowClass found{hint.res_name != nullptr ? hint.res_name : "",
                                        hint.res_class != nullptr ? hint.res_class : ""};
            XFree(hint.res_name);
            XFree(hint.res_class);
            XSync(display, False);
            return found;
        }
        Window parent = None;
        Window root_return = None;
        Window* children = nullptr;
        unsigned int count = 0;
        // Fails when the window has gone, which leaves no parent to go on with.
        if (XQueryTree(display, focus, &root_return, &parent, &children, &count) == 0) {
            break;
        }
        if (children != nullptr) {
            XFree(children);
        }
        focus = parent;
    }
    XSync(display, False);
    return std::nullopt;
}

}  // namespace ombrel::linux_platform
