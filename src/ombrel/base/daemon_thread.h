#pragma once
// Detached background threads with a name (shown by ps, top and debuggers).
#include <functional>
#include <string>

namespace ombrel {

// Starts `fn` on a detached thread named `name` (at most 15 characters are kept). `fn` must
// catch its own exceptions: nothing may escape a background thread.
void start_daemon_thread(const std::string& name, std::function<void()> fn);

}  // namespace ombrel
