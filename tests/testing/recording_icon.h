#pragma once
// A tray icon for tests: keeps every balloon as "title|message", in order.
#include <mutex>
#include <string>
#include <vector>

#include "ombrel/app/tray_state.h"

namespace ombrel::testing {

class RecordingIcon : public tray_state::TrayIcon {
  public:
    void notify(const std::string& message, const std::string& title) override {
        std::lock_guard lock(mutex);
        notes.push_back(title + "|" + message);
    }
    std::mutex mutex;
    std::vector<std::string> notes;
};

}  // namespace ombrel::testing
