#pragma once
// Small desktop services: opening addresses and folders, relaunching the program.
#include <string>

namespace ombrel::platform {

class Desktop {
  public:
    virtual ~Desktop() = default;
    virtual bool open_url(const std::string& url) = 0;
    // Shows the file selected in the file manager (or opens its folder).
    virtual bool show_in_file_manager(const std::string& path) = 0;
    // Starts a new instance of this program, detached in a new session.
    virtual bool relaunch_detached() = 0;
};

}  // namespace ombrel::platform
