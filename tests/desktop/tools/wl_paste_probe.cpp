// The Wayland paste services on their own, for the desktop tests under sway:
//   wl_paste_probe paste TEXT [--keep] [--serve]
//       pastes TEXT into the focused window (restoring the clipboard unless --keep); prints
//       "PASTED" once the clipboard is given back, or the error; with --serve it then keeps serving the clipboard, as
//       the running program would, until it is killed
//   wl_paste_probe focus                prints the focused window as "APP_ID|TITLE"
// The notification the program shows when the text is left on the clipboard is printed as
// "NOTIFY title|message".
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

#include "ombrel/dictation/paste.h"
#include "ombrel/platform/platform.h"
#include "ombrel/wayland/wayland_paster.h"

int main(int argc, char** argv) {
    using namespace ombrel;
    auto services = wayland_platform::make_wayland_paste_services();
    if (!services.paster) {
        std::fprintf(stderr, "wl_paste_probe: no Wayland compositor\n");
        return 1;
    }
    platform::Platform p;
    p.paster = services.paster;
    p.foreground = services.foreground;
    const std::string mode = argc > 1 ? argv[1] : "";
    int status = 2;
    if (mode == "paste" && argc >= 3) {
        try {
            bool keep = false;
            bool serve = false;
            for (int i = 3; i < argc; ++i) {
                keep = keep || std::strcmp(argv[i], "--keep") == 0;
                serve = serve || std::strcmp(argv[i], "--serve") == 0;
            }
            if (paste::paste(p, argv[2], !keep) == paste::Delivery::LeftOnClipboard) {
                std::printf("NOTIFY %s|%s\n", paste::LEFT_ON_CLIPBOARD_TITLE, paste::LEFT_ON_CLIPBOARD_MESSAGE);
            }
            (void)paste::wait_for_restore(10);  // the clipboard given back, as a dictation leaves it
            std::printf("PASTED\n");
            std::fflush(stdout);
            while (serve) {
                ::pause();
            }
            status = 0;
        } catch (const std::exception& e) {
            std::printf("ERROR %s\n", e.what());
            status = 1;
        }
    } else if (mode == "focus") {
        auto window = p.foreground ? p.foreground->foreground() : std::nullopt;
        std::printf("%s|%s\n", window ? window->app_id.c_str() : "", window ? window->title.c_str() : "");
        status = window ? 0 : 1;
    } else {
        std::fprintf(stderr, "usage: %s paste TEXT [--keep] [--serve] | focus\n", argv[0]);
    }
    std::fflush(stdout);
    return status;
}
