#pragma once
// Start-up and shutdown of the program (module `app`, part "startup").
//
// `app::main` runs the start-up in its fixed order on the main thread:
//   1. the log is opened (emptied) at the log path;
//   2. the single-instance lock is taken ("Ombrel is already running. Exiting.", status 0);
//   3. the configuration is loaded into the one shared Config map;
//   4. the first-launch wizard, when it should show, then the configuration is loaded again;
//   5. in local mode: the model warm-up, or the background download when a model is missing;
//   6. the hotkeys are resolved (status 1 when the primary hotkey is missing or unknown);
//   7. the SIGTERM handler is installed;
//   8. the console banner and the microphone test;
//   9. the no-key alert when no Groq key is set;
//  10. dispatcher, keyboard listener and watchdog are wired, "Listening..." is printed, and the
//      main thread goes to the tray (or to a plain event loop while no tray is built in);
//  11. when that loop returns, the lock is released and `main` returns.
//
// The pieces that start-up wires together but does not own (the wizard, the local models, the
// dispatcher, the keyboard listener, the watchdog, the tones, the pipeline, the tray) are
// reached through `Services` (services.h), built by the composition root (src/main.cpp) or by a
// test.
//
// Process end: after `main` returns, the caller ends the process with `exit_process`, which
// first waits for the threads started with `start_non_daemon_thread` (the tray's restart
// uses one to relaunch 0.5 s after the lock is free) and then ends without running static
// destructors, abandoning every other background thread as the design requires.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ombrel/app/services.h"
#include "ombrel/settings/config.h"

namespace ombrel::app {

inline constexpr const char* VERSION = OMBREL_VERSION;  // "1.7.1", from the project version

// The whole start-up and the main thread's life; returns the exit status once the tray (or
// the event loop) has returned and the single-instance lock has been released. Ends the
// process itself with status 0 when another instance runs and with status 1 when the
// configuration cannot be loaded or the primary hotkey is missing or unknown.
int main(const Services& services);

// Ends the process with `status`: waits for the non-daemon threads, flushes standard output
// and exits at once, without static destructors (background threads may still run).
[[noreturn]] void exit_process(int status);

// Starts a thread that the process waits for in `exit_process` (and only there).
void start_non_daemon_thread(std::function<void()> task);

// Makes the running dispatcher and hotkey listener use the hotkeys now in the shared
// configuration, without a restart. False, and nothing changes, when its primary hotkey names
// no key or no listener runs yet.
bool switch_hotkeys();

// ---- pieces of start-up, public for the other modules and for tests --------------------

// The shared configuration map of this process: loaded by `main`, then shared by reference.
Config& shared_config();

// Exclusive lock on byte 0 of the lock file, held until destruction. The file holds this
// process's id as decimal text with no line end while the lock is held.
class InstanceLock {
  public:
    // Nothing when the file cannot be opened or another process holds the lock. Creates the
    // file's folder when missing. The descriptor is close-on-exec, so a relaunched child never
    // inherits the lock.
    static std::optional<InstanceLock> acquire(const std::string& path);
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();
    void release();

  private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The banner lines before the microphone test, without line ends, in their order.
std::vector<std::string> banner_lines(const Json& config);
// Prints the banner and tests the microphone (warning line and `_alert_no_mic` on a thread of
// its own when there is no input device), then an empty line.
void _print_banner(const Json& config, const Services& services);

// Blocking message boxes on `boxes` (nothing when null); call them on a background thread (see
// start_alert_* below).
void _alert_no_mic(platform::MessageBoxes* boxes);
void _alert_no_api_key(platform::MessageBoxes* boxes);
// Each starts the alert on a detached thread of its own and returns at once.
void start_alert_no_mic(std::shared_ptr<platform::MessageBoxes> boxes);
void start_alert_no_api_key(std::shared_ptr<platform::MessageBoxes> boxes);

// Printed instead of "Listening..." when no route hears the hotkey, followed by the setup lines.
inline constexpr const char* HOTKEY_NOT_HEARD =
    "No hotkey can be heard on this desktop: ombrel --press and ombrel --release still work.";

inline constexpr const char* NO_MIC_ALERT = "No microphone detected — recording will not work.";

// The box shown before the program ends on a config.json it cannot use; `error` names the file
// and the mistake (for a syntax error the loader's message, with the line and column).
inline constexpr const char* CONFIG_ERROR_TITLE = "Ombrel cannot start";
std::string config_error_text(const std::string& error);
std::string no_api_key_alert_text();

// The watchdog's time-out: clears the lock flag, then runs the pipeline, on the calling thread.
void _on_timeout_win(bool is_locked, const Dispatch& dispatch, const Services& services);

// Installs the SIGTERM and SIGINT handler: a self-pipe written by the handler and a watcher thread
// that logs "SIGTERM received — shutting down" ("SIGINT received — ..." for Ctrl+C) and ends the
// process with status 0. Idempotent.
void install_sigterm_handler();

}  // namespace ombrel::app
