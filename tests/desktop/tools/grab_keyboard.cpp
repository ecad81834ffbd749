// Holds an active keyboard grab, as remote-desktop viewers do while focused: maps a window,
// grabs the keyboard to it (prints "GRABBED" once it holds the grab) and prints "GRAB KEY
// <keycode>" for every key press the grab delivers to it, until it is killed.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <thread>

int main() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        std::fprintf(stderr, "grab_keyboard: no display\n");
        return 1;
    }
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
    XStoreName(d, w, "grab_keyboard");
    XMapRaised(d, w);
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MapNotify) {
            break;
        }
    }
    int status = GrabNotViewable;
    for (int tries = 0; tries < 100 && status != GrabSuccess; ++tries) {
        status = XGrabKeyboard(d, w, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (status != GrabSuccess) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (status != GrabSuccess) {
        std::fprintf(stderr, "grab_keyboard: the grab failed (%d)\n", status);
        return 1;
    }
    std::printf("GRABBED\n");
    std::fflush(stdout);
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == KeyPress) {
            std::printf("GRAB KEY %u\n", ev.xkey.keycode);
            std::fflush(stdout);
        }
    }
}
