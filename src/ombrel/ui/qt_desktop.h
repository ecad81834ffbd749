#pragma once
// The desktop services that need the UI toolkit or the session bus: platform::Desktop and
// platform::MessageBoxes for the executable.
#include <string>

#include "ombrel/app/tray_state.h"
#include "ombrel/platform/platform.h"

namespace ombrel::ui {

// Opens addresses with the desktop's default handler, shows files through the file manager's
// org.freedesktop.FileManager1.ShowItems (else opens their folder), and relaunches this
// program detached in a new session. Any thread.
class QtDesktop : public platform::Desktop {
  public:
    bool open_url(const std::string& url) override;
    bool show_in_file_manager(const std::string& path) override;
    bool relaunch_detached() override;
};

// Only http and https addresses may be opened from what a server sent.
bool is_web_url(const std::string& url);

// Starts `/proc/self/exe` with no arguments in a new session (setsid), in the inherited
// working directory, without waiting for it. False when it cannot be started.
bool spawn_detached_self();

// Fills the members of `p` that these services provide, where they are still empty (the
// notifier: the balloons of `tray_state`, held until the tray runs).
void add_qt_services(platform::Platform& p, app::TrayState& tray_state);

}  // namespace ombrel::ui
