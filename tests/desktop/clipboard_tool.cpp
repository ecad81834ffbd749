// The desktop tests' clipboard: `set TEXT` owns CLIPBOARD with TEXT until another program takes
// it (prints "ready" once it owns it); `get` prints the clipboard's text, status 1 when it
// holds none.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "ombrel/linux/x11_paster.h"

int main(int argc, char** argv) {
    ombrel::linux_platform::X11Paster clipboard;
    if (argc == 3 && std::strcmp(argv[1], "set") == 0) {
        if (!clipboard.set_clipboard_text(argv[2])) {
            return 1;
        }
        std::printf("ready\n");
        std::fflush(stdout);
        while (clipboard.holds_placed_text()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "get") == 0) {
        auto text = clipboard.get_clipboard_text();
        if (!text) {
            return 1;
        }
        std::fwrite(text->data(), 1, text->size(), stdout);
        return 0;
    }
    std::fprintf(stderr, "usage: %s set TEXT | get\n", argv[0]);
    return 2;
}
