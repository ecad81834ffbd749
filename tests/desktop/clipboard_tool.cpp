// The desktop tests' clipboard: `set TEXT` owns CLIPBOARD with TEXT until another program takes
// it (prints "ready" once it owns it); `get` prints the clipboard's text, status 1 when it
// holds none. `set-formats TARGET=FILE...` owns it with each file's bytes as that format (of the
// format's own type) in the same way; `get-format TARGET` prints one format's data, status 1
// when the clipboard does not offer it; `targets` prints the formats offered, one a line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ombrel/linux/x11_paster.h"

namespace {

// Says "ready", then keeps the clipboard served until another program takes it.
int serve_until_taken(ombrel::linux_platform::X11Paster& clipboard) {
    std::printf("ready\n");
    std::fflush(stdout);
    while (clipboard.holds_placed_text()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ombrel::linux_platform::X11Paster clipboard;
    if (argc == 3 && std::strcmp(argv[1], "set") == 0) {
        if (!clipboard.set_clipboard_text(argv[2])) {
            return 1;
        }
        return serve_until_taken(clipboard);
    }
    if (argc >= 3 && std::strcmp(argv[1], "set-formats") == 0) {
        ombrel::platform::ClipboardSnapshot formats;
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            const auto eq = arg.find('=');
            std::ifstream file(arg.substr(eq + 1), std::ios::binary);
            if (eq == std::string::npos || !file) {
                return 2;
            }
            std::ostringstream data;
            data << file.rdbuf();
            const std::string target = arg.substr(0, eq);
            formats.clipboard.push_back({target, target, 8, data.str()});
        }
        if (!clipboard.restore_clipboard(formats)) {
            return 1;
        }
        return serve_until_taken(clipboard);
    }
    if ((argc == 3 && std::strcmp(argv[1], "get-format") == 0) || (argc == 2 && std::strcmp(argv[1], "targets") == 0)) {
        const ombrel::platform::ClipboardSnapshot saved = clipboard.save_clipboard(false);
        for (const auto& f : saved.clipboard) {
            if (argc == 2) {
                std::printf("%s\n", f.target.c_str());
            } else if (f.target == argv[2]) {
                std::fwrite(f.data.data(), 1, f.data.size(), stdout);
                return 0;
            }
        }
        return argc == 2 ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "get") == 0) {
        auto text = clipboard.get_clipboard_text();
        if (!text) {
            return 1;
        }
        std::fwrite(text->data(), 1, text->size(), stdout);
        return 0;
    }
    std::fprintf(stderr, "usage: %s set TEXT | get | set-formats TARGET=FILE... | get-format TARGET | targets\n",
                 argv[0]);
    return 2;
}
