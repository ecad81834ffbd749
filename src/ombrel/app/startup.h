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
// reached through `Components`, filled by the composition root (src/main.cpp) or by a test.
// Each member is optional: a null member means that piece is not part of this build, and
// start-up carries on without it as documented on the member. Their module state (the tray
// object, the lock-mode flag, the download guard ...) lives with the module that owns it.
//
// Process end: after `main` returns, the caller ends the process with `exit_process`, which
// first waits for the threads started with `start_non_daemon_thread` (the tray's restart
// uses one to relaunch 0.5 s after the lock is free) and then ends without running static
// destructors, abandoning every other background thread as the design requires.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ombrel/settings/config.h"

namespace ombrel::app {

inline constexpr const char* VERSION = OMBREL_VERSION;  // "1.7.1", from the project version

using KeyCodes = std::set<std::uint32_t>;

// The three callbacks of the dispatcher (`_make_dispatch`) plus its two lock-state readers.
struct Dispatch {
    std::function<void(std::uint32_t vk)> on_press;
    std::function<void(std::uint32_t vk)> on_release;
    std::function<bool()> break_lock;           // true when lock mode was on
    std::function<bool()> is_recording_locked;  // the lock flag, for the watchdog
    std::function<void()> reset_lock_state;     // clears the lock flag
};

// What `start_watchdog` receives: every value start-up hands to the watchdog.
struct WatchdogWiring {
    std::function<void(const std::string& sound, bool sound_on)> play_sound;  // may be null
    bool sound_on = true;                                                     // read once, at start-up
    std::function<void()> on_lock_reset;                                      // reset_lock_state
    std::function<bool()> is_locked;                                          // is_recording_locked
    std::function<void(bool is_locked)> on_timeout;                           // _on_timeout_win
    KeyCodes hotkey_codes;
};

struct Components {
    // Called once the single-instance lock is held, before the configuration is loaded: the
    // composition root creates the UI toolkit's application object (and installs the platform
    // services that need it) here, so that a second instance never touches the display.
    // Null: nothing to start.
    std::function<void()> start_ui;

    // First-launch wizard. `show_onboarding` blocks until the wizard closes; it saves the
    // user's choices to config.json, which start-up then loads again.
    // Null: no wizard in this build (never shown).
    std::function<bool(const Json& config)> should_show_onboarding;
    std::function<void(Config& config)> show_onboarding;

    // Local mode. Each warm-up returns at once and loads on a background thread of its own.
    // Null: local mode is not built in; in local mode start-up logs a warning and goes on.
    std::function<bool(const std::string& models_dir)> is_whisper_present;
    std::function<bool(const std::string& models_dir)> is_gliner_present;
    std::function<void(Config& config)> warm_up_stt;                    // stt_local::warm_up
    std::function<void(const std::string& models_dir)> warm_up_redact;  // redact::warm_up
    std::function<void(const std::string& models_dir)> kickoff_local_models_download;

    // The default input device's description (the recorder's query); nothing when there is
    // none. Null: start-up asks PortAudio itself.
    std::function<std::optional<std::string>()> describe_default_input_device;

    // The dispatcher: `_make_dispatch(config, hotkey_codes, lock_codes)`.
    // Null: no hotkeys in this build; start-up logs a warning and goes on.
    std::function<Dispatch(Config& config, const KeyCodes& hotkey_codes, const KeyCodes& lock_codes)> make_dispatch;
    // Installs the global keyboard listener; returns its unhook function (never called).
    // Null: as for make_dispatch.
    std::function<std::function<void()>(const KeyCodes& hotkey_codes, const Dispatch& dispatch)> start_hotkey_listener;
    // Starts the watchdog thread. Null: no watchdog.
    std::function<void(const WatchdogWiring& wiring)> start_watchdog;
    // The tone player `play(name, sound_on)`. Null: silence.
    std::function<void(const std::string& sound, bool sound_on)> play_sound;
    // The dictation pipeline `_stop_and_transcribe(config)`, run by the watchdog's time-out.
    // Null: a time-out only clears the lock flag.
    std::function<void(Config& config)> stop_and_transcribe;

    // Creates the tray with the shared configuration (`OmbrelTray(config)`), keeps it where
    // the pipeline finds it, and blocks in its `run()` until Quit or Restart.
    // Null: `run_event_loop` instead.
    std::function<void(Config& config)> run_tray;
    // The plain event loop used while no tray is built in; returns when the program should
    // end. Null: the main thread waits until the process is ended by a signal.
    std::function<void()> run_event_loop;
};

// The whole start-up and the main thread's life; returns the exit status once the tray (or
// the event loop) has returned and the single-instance lock has been released. Ends the
// process itself with status 0 when another instance runs and with status 1 when the
// configuration cannot be loaded or the primary hotkey is missing or unknown.
int main(const Components& components);

// Ends the process with `status`: waits for the non-daemon threads, flushes standard output
// and exits at once, without static destructors (background threads may still run).
[[noreturn]] void exit_process(int status);

// Starts a thread that the process waits for in `exit_process` (and only there).
void start_non_daemon_thread(std::function<void()> task);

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
void _print_banner(const Json& config, const Components& components);

// Silences the audio library's probing noise on standard error (process-wide; `main` calls it
// before the first PortAudio initialisation).
void quiet_audio_library();
// The default input device's name through PortAudio; nothing when there is none.
std::optional<std::string> portaudio_default_input_device();

// Blocking message boxes; call them on a background thread (see start_alert_* below).
void _alert_no_mic();
void _alert_no_api_key();
// Each starts the alert on a detached thread of its own and returns at once.
void start_alert_no_mic();
void start_alert_no_api_key();

inline constexpr const char* NO_MIC_ALERT = "No microphone detected — recording will not work.";
std::string no_api_key_alert_text();

// The watchdog's time-out: clears the lock flag, then runs the pipeline, on the calling thread.
void _on_timeout_win(bool is_locked, const Dispatch& dispatch, const Components& components);

// Installs the SIGTERM handler: a self-pipe written by the handler and a watcher thread that
// logs "SIGTERM received — shutting down" and ends the process with status 0. Idempotent.
void install_sigterm_handler();

}  // namespace ombrel::app
