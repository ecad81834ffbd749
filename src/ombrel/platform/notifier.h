#pragma once
// Tells the user something they have to act on while no window of ours may be open: the
// tray's notification. The layers below the tray report through it.
#include <string>

namespace ombrel::platform {

class Notifier {
  public:
    virtual ~Notifier() = default;
    // Fire-and-forget; shown once the tray runs when it does not yet. Never throws.
    virtual void notify(const std::string& title, const std::string& message) = 0;
};

}  // namespace ombrel::platform
