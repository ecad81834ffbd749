#pragma once
// Start at login: the desktop's autostart entry for Ombrel, ~/.config/autostart/ombrel.desktop
// (under $XDG_CONFIG_HOME when it is set), written atomically and removed on request.
#include <string>

namespace ombrel::autostart {

// The entry's path.
std::string entry_path();

// True while the entry exists and is not hidden (Hidden=true is how a desktop turns an entry
// off without removing it).
bool is_enabled();

// Writes the entry, starting `executable` (an absolute path). Throws FileError.
void enable(const std::string& executable);

// Removes the entry; quiet when there is none. Throws FileError when it cannot be removed.
void disable();

// The entry's text for `executable`, its Exec= value quoted as the desktop entry format asks.
std::string entry_text(const std::string& executable);

}  // namespace ombrel::autostart
