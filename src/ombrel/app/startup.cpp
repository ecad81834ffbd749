/*
 * Takes the program from launch to exit. `main` takes the instance lock, lets the UI fill in the
 * platform, loads the settings, wires dispatcher, listener and watchdog, and then blocks in the
 * tray or an event loop. The shared Config and a shared copy of the services outlive `main`,
 * because background threads keep using them. `exit_process` joins the registered threads before
 * ending, while a signal ends the process through a pipe and a watcher thread without joining
 * them. `switch_hotkeys` changes the keys of a running program through a function that `main`
 * stores under a mutex.
 */
#include "ombrel/app/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/capture/hotkey.h"
#include "ombrel/dictation/stt_local.h"
#include "ombrel/platform/platform.h"
#include "ombrel/settings/api_key.h"

namespace ombrel::app {

namespace {

const std::string RULE(50, '=');

// A missing or null key gives an empty string. Other types become their JSON text instead of
// throwing, so the number 5 gives "5".
std::string string_value(const Json& config, const char* key) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) {
        return "";
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// ---- non-daemon threads ----------------------------------------------------------------

std::mutex g_threads_mutex;
// An entry stays joinable after its task has ended, until `exit_process` takes it out and joins
// it.
std::vector<std::thread> g_non_daemon_threads;

// ---- SIGTERM ---------------------------------------------------------------------------

int g_sigterm_pipe[2] = {-1, -1};

void _handle_sigterm(int signum) {
    // Only async-signal-safe calls here: the watcher thread does the logging.
    int saved = errno;
    // The signal number is the message: SIGINT is 2 and SIGTERM is 15, so each fits in one byte
    // and the watcher can tell them apart.
    char byte = static_cast<char>(signum);
    // The result can be ignored: if the pipe is full, the bytes already waiting in it are enough
    // to end the process.
    ssize_t n = ::write(g_sigterm_pipe[1], &byte, 1);
    (void)n;
    // The interrupted code may be between a failed call and its own look at errno, which `write`
    // can change.
    errno = saved;
}

// Runs on an ordinary thread, where logging and flushing are allowed, and sleeps in `read` until
// the handler writes.
void sigterm_watcher() {
    for (;;) {
        char byte = 0;
        ssize_t n = ::read(g_sigterm_pipe[0], &byte, 1);
        if (n == 1) {
            log::info("{} received — shutting down", byte == SIGINT ? "SIGINT" : "SIGTERM");
            // `_exit` does not flush stdio buffers, so buffered output would be lost without this.
            std::fflush(nullptr);
            ::_exit(0);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return;  // the pipe is gone; nothing more can arrive
    }
}

void show_info_box(platform::MessageBoxes* boxes, const std::string& text) {
    if (boxes == nullptr) {
        return;
    }
    // This runs on a detached thread in the start-up alerts, where an exception that escaped would
    // terminate the whole program.
    try {
        boxes->show("Ombrel", text, platform::BoxIcon::Information, platform::BoxButtons::Ok);
    } catch (const std::exception& e) {
        log::warning("Message box failed: {}", e.what());
    }
}

void show_config_error(platform::MessageBoxes* boxes, const std::string& error) {
    if (boxes == nullptr) {
        return;
    }
    try {
        boxes->show(CONFIG_ERROR_TITLE, config_error_text(error), platform::BoxIcon::Error, platform::BoxButtons::Ok);
    } catch (const std::exception& e) {
        log::warning("Message box failed: {}", e.what());
    }
}

// The thread owns a share of `boxes`, so they stay alive while the box is open even if the
// platform lets go of them. A thread that cannot be started costs only the alert.
void start_detached(void (*fn)(platform::MessageBoxes*), std::shared_ptr<platform::MessageBoxes> boxes) {
    try {
        std::thread([fn, boxes = std::move(boxes)] { fn(boxes.get()); }).detach();
    } catch (const std::exception& e) {
        log::warning("Cannot start the alert thread: {}", e.what());
    }
}

// Loads config.json into the shared map; a file that cannot be loaded ends the process, after a
// box that names the file and the place of the mistake (a program started from a launcher has
// no console to read).
void load_into(Config& config, platform::MessageBoxes* boxes) {
    // The contents are replaced inside the same Config object, so references to it held elsewhere
    // stay valid.
    try {
        config.replace_all(config::load_config());
    } catch (const ConfigError& e) {
        log::error("{}", e.what());
        show_config_error(boxes, e.what());
        // Does not return, so callers go on only with settings that were loaded.
        exit_process(1);
    }
}

// resolve_hotkey_codes ends the program on a hotkey it does not know, with a log line only:
// the user is told first, with the names to choose from.
void tell_if_hotkey_unknown(const Json& config, platform::MessageBoxes* boxes) {
    const auto it = config.find("hotkey");
    // A hotkey that is not a string is treated like a missing one and gets the "no hotkey is set"
    // wording.
    const std::string name = it != config.end() && it->is_string() ? it->get<std::string>() : "";
    if (!name.empty() && config::keycode_for(name)) {
        return;
    }
    std::vector<std::string> names;
    for (const auto& [n, code] : config::KEYCODE_MAP()) {
        names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    const std::string what = name.empty() ? std::string("no \"hotkey\" is set")
                                          : fmt::format("the \"hotkey\" \"{}\" is not a key Ombrel knows", name);
    // Returns normally after the box; it is the call to `resolve_hotkey_codes` that follows in
    // `main` that ends the program.
    show_config_error(
        boxes, fmt::format("In {}, {}. Use one of: {}.", paths::get_config_path(), what, fmt::join(names, ", ")));
}

void schedule_local_models(Config& config, const Services& c) {
    // Each problem below is thrown to the one handler at the end, which logs a warning, so
    // start-up continues without the local models.
    try {
        const PipelineServices& p = c.pipeline;
        if (!p.is_whisper_present || !p.is_gliner_present) {
            throw std::runtime_error("local mode is not built into this program");
        }
        const std::string models_dir = paths::get_models_dir();
        const std::string whisper_size = stt_local::model_size(config);
        // One missing model is enough to take the download branch, and that branch requests no
        // warm-up for the other.
        if (p.is_whisper_present(models_dir, whisper_size) && p.is_gliner_present(models_dir)) {
            // Both warm-ups are checked before either starts, so a build that lacks one does not
            // load half of local mode.
            if (!c.warm_up_stt || !c.warm_up_redact) {
                throw std::runtime_error(std::string(!c.warm_up_stt ? "local speech recognition" : "redaction") +
                                         " is not built into this program");
            }
            c.warm_up_stt(config);
            c.warm_up_redact(models_dir);
            log::info("Local mode: warm-up of the Whisper and GLiNER models scheduled");
        } else {
            if (!p.kickoff_local_models_download) {
                throw std::runtime_error("the model download is not built into this program");
            }
            log::info("Local mode: models missing — starting background download");
            p.kickoff_local_models_download(models_dir, whisper_size);
        }
    } catch (const std::exception& e) {
        log::warning("Local model warm-up failed (non-fatal): {}", e.what());
    }
}

// Held across the whole switch, so two switches at the same time cannot leave the listener and the
// dispatcher with different keys.
std::mutex g_hotkey_switch_mutex;
// The running dispatcher's code switch, once wired; under g_hotkey_switch_mutex.
std::function<void(KeyCodes, KeyCodes)> g_set_dispatch_codes;

}  // namespace

// Returns false, with the dispatcher's codes untouched, when the primary hotkey is unknown, when
// `main` has not wired the dispatcher yet, or when the listener refuses the new codes.
bool switch_hotkeys() {
    const Json snapshot = shared_config().snapshot();
    const Json primary = snapshot.contains("hotkey") ? snapshot["hotkey"] : Json();
    // Has to come before `resolve_hotkey_codes`, which ends the program on an unknown hotkey; here
    // a bad name must only make the switch fail.
    if (!primary.is_string() || !config::keycode_for(primary.get<std::string>())) {
        return false;
    }
    const KeyCodes hotkey_codes = config::resolve_hotkey_codes(snapshot);
    const KeyCodes lock_codes = config::resolve_lock_keycodes(snapshot);
    std::lock_guard guard(g_hotkey_switch_mutex);
    // The order matters: without a wired dispatcher the listener is not touched, and the
    // dispatcher changes only after the listener has accepted.
    if (!g_set_dispatch_codes || !hotkey::set_hotkey_codes(hotkey_codes)) {
        return false;
    }
    g_set_dispatch_codes(hotkey_codes, lock_codes);
    log::info("Hotkey switched to {}", primary.get<std::string>());
    return true;
}

// ---- InstanceLock ----------------------------------------------------------------------

std::optional<InstanceLock> InstanceLock::acquire(const std::string& path) {
    paths::make_dirs(std::filesystem::path(path).parent_path().string());
    // Not O_TRUNC: a second instance must not wipe the running instance's process id before
    // finding the lock taken. The file is emptied once the lock is ours.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        log::warning("Cannot open the lock file {}: {}", path, std::strerror(errno));
        return std::nullopt;
    }
    // The braces zero `l_pid`, which an open-file-description lock requires; a non-zero value
    // fails with EINVAL and would trigger the fallback below. The lock covers just the first byte,
    // which may be locked even while the file is empty.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    // An open-file-description lock belongs to this descriptor alone, so no other open/close
    // of the file in this process can drop it; the classic process lock is the fallback.
    int rc = ::fcntl(fd, F_OFD_SETLK, &fl);
    // EINVAL is what a kernel without this kind of lock answers. Other errors, such as a lock
    // already held, must not lead to a second try.
    if (rc != 0 && errno == EINVAL) {
        rc = ::fcntl(fd, F_SETLK, &fl);
    }
    if (rc != 0) {
        // Kept before `close`, which may overwrite errno.
        int err = errno;
        ::close(fd);
        // These two codes mean that another holder has the lock, which is the expected case and
        // not worth a warning.
        if (err != EAGAIN && err != EACCES) {
            log::warning("Cannot lock {}: {}", path, std::strerror(err));
        }
        return std::nullopt;
    }
    const std::string pid = std::to_string(::getpid());
    // Emptied first because a shorter id would leave old digits behind: 678 written over 12345
    // would read 67845. A failure here is only logged, since the lock holds without the id.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        log::warning("Cannot write the process id to {}: {}", path, std::strerror(errno));
    }
    // The returned object now owns the descriptor, and the lock lasts until that is closed.
    return InstanceLock(fd);
}

// The source is set to -1 so that its destructor does not close the descriptor that now belongs
// here.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

// Gives up the lock it already holds before taking over the other one. The self-check keeps a
// self-move from closing its own descriptor.
InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    release();
}

// Closing the descriptor drops the lock, and the file itself stays on disk. A second call does
// nothing, so the destructor may follow the explicit release in `main`.
void InstanceLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// ---- banner and microphone ------------------------------------------------------------

std::vector<std::string> banner_lines(const Json& config) {
    const std::string hotkey = string_value(config, "hotkey");
    const std::string secondary = string_value(config, "hotkey_secondary");
    std::string label = "hold [" + hotkey + "]";
    // With "f9" and "f10" the label reads "hold [f9] or [f10] to talk, double-tap [f9] to lock";
    // only the primary key is offered for locking.
    if (!secondary.empty()) {
        label += " or [" + secondary + "]";
    }
    label += " to talk, double-tap [" + hotkey + "] to lock";

    std::vector<std::string> lines = {
        RULE,
        std::string("  Ombrel v") + VERSION,
        RULE,
        "  Hotkey : " + label,
        // Local mode recognises on this machine: the banner names the model it loads.
        string_value(config, "mode") == "local"
            ? "  STT    : Whisper " + stt_local::model_size(config) + " on this computer (private mode)"
            : "  STT    : Groq Whisper (via proxy)",
        "  Proxy  : " + string_value(config, "proxy_url"),
    };
    const std::string remote = string_value(config, "remote_url");
    // "local" here says where the text is pasted; it is independent of the "local" value of `mode`
    // tested above.
    lines.push_back(remote.empty() ? "  Mode   : local (paste via Ctrl+V)" : "  Remote : " + remote);
    if (api_key::get_effective_api_key(config).empty()) {
        lines.emplace_back("  WARNING: No Groq API key set — enter one in the tray menu");
    }
    lines.emplace_back("  Quit   : Ctrl+C or tray > Quit");
    lines.push_back(RULE);
    return lines;
}

void _print_banner(const Json& config, const Services& services) {
    std::string text;
    for (const auto& line : banner_lines(config)) {
        text += line + "\n";
    }
    console::raw(text);

    std::optional<std::string> mic;
    // A missing query, an empty answer and an exception all leave `mic` empty, so each of them
    // leads to the same warning and start-up goes on.
    try {
        if (services.describe_default_input_device) {
            mic = services.describe_default_input_device();
        }
    } catch (const std::exception&) {
        mic.reset();
    }
    if (!mic) {
        console::raw("  WARNING: No microphone detected — recording will not work\n");
        start_alert_no_mic(services.platform->boxes);
    }
    console::raw("\n");
}

// ---- alerts ----------------------------------------------------------------------------

std::string config_error_text(const std::string& error) {
    return "Ombrel cannot start because of a mistake in its settings file.\n\n" + error +
           "\n\nCorrect the file, or move it away to start with the default settings, then start Ombrel again.";
}

std::string no_api_key_alert_text() {
    return std::string("No Groq API key configured.\n\nGet a free key at ") + api_key::GROQ_KEYS_URL +
           "\nthen enter it via the Ombrel tray menu.";
}

void _alert_no_mic(platform::MessageBoxes* boxes) {
    show_info_box(boxes, NO_MIC_ALERT);
}

void _alert_no_api_key(platform::MessageBoxes* boxes) {
    show_info_box(boxes, no_api_key_alert_text());
}

void start_alert_no_mic(std::shared_ptr<platform::MessageBoxes> boxes) {
    start_detached(&_alert_no_mic, std::move(boxes));
}

void start_alert_no_api_key(std::shared_ptr<platform::MessageBoxes> boxes) {
    start_detached(&_alert_no_api_key, std::move(boxes));
}

// ---- watchdog time-out -----------------------------------------------------------------

void _on_timeout_win(bool /*is_locked*/, const Dispatch& dispatch, const Services& services) {
    // Empty when no dispatcher was built. The flag is cleared first, so it does not still read as
    // locked while the timed-out recording is being handled.
    if (dispatch.reset_lock_state) {
        dispatch.reset_lock_state();
    }
    run_dictation(services, shared_config());
}

// ---- SIGTERM ---------------------------------------------------------------------------

void install_sigterm_handler() {
    // Later calls do nothing, even after a failed `pipe2`: the lambda returned normally, so the
    // attempt counts as made and the signals keep their previous action.
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(g_sigterm_pipe, O_CLOEXEC) != 0) {
            log::warning("Cannot install the SIGTERM handler: {}", std::strerror(errno));
            return;
        }
        // The handler must never block, even if the watcher stopped reading.
        ::fcntl(g_sigterm_pipe[1], F_SETFL, ::fcntl(g_sigterm_pipe[1], F_GETFL) | O_NONBLOCK);
        // The pipe and its reader are set up before the handler is installed, because a signal may
        // arrive right after `sigaction`.
        std::thread(sigterm_watcher).detach();
        struct sigaction sa {};
        sa.sa_handler = _handle_sigterm;
        sigemptyset(&sa.sa_mask);
        // Lets system calls that support it resume after the handler instead of failing with EINTR
        // in unrelated code.
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
        // Ctrl+C in the terminal the banner names ends the program the same way.
        ::sigaction(SIGINT, &sa, nullptr);
    });
}

// ---- process ---------------------------------------------------------------------------

Config& shared_config() {
    // Never destroyed: background threads that outlive `main` keep using it.
    static Config* config = new Config();
    return *config;
}

void start_non_daemon_thread(std::function<void()> task) {
    std::lock_guard lock(g_threads_mutex);
    g_non_daemon_threads.emplace_back([task = std::move(task)] {
        // An exception leaving a thread's function would terminate the program.
        try {
            task();
        } catch (const std::exception& e) {
            log::error("Background task failed: {}", e.what());
        }
    });
}

// Must not be called from a thread started by `start_non_daemon_thread`, which would then try to
// join itself.
void exit_process(int status) {
    // Repeated until the list is empty, because a task being joined may have started another
    // thread.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(g_threads_mutex);
            // Swapped out under the lock but joined outside it; otherwise a running task that
            // starts a thread would wait for the lock while this waits for the task.
            threads.swap(g_non_daemon_threads);
        }
        if (threads.empty()) {
            break;
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    // `_exit` runs no static destructors, so detached threads cannot meet destroyed objects, but
    // it flushes nothing either.
    std::fflush(nullptr);
    ::_exit(status);
}

int main(const Services& services_in) {
    log::init(paths::get_log_path());

    std::optional<InstanceLock> lock = InstanceLock::acquire(paths::get_lock_path());
    if (!lock) {
        console::raw("Ombrel is already running. Exiting.\n");
        exit_process(0);
    }
    // Background threads started below may outlive this function; they get their own copy.
    auto services = std::make_shared<const Services>(services_in);
    // The copied services share this Platform object, so what `start_ui` fills in is seen by the
    // lambdas built earlier.
    platform::Platform& desktop = *services->platform;
    if (services->start_ui) {
        services->start_ui(desktop);
    }

    Config& config = shared_config();
    // Comes after `start_ui`, which can supply the message boxes needed to show a mistake in the
    // file.
    load_into(config, desktop.boxes.get());

    if (services->should_show_onboarding && services->show_onboarding &&
        services->should_show_onboarding(config.snapshot())) {
        log::info("Showing first-launch onboarding wizard");
        services->show_onboarding(config);
        // The wizard saves to the file, so the shared map has to be read again.
        load_into(config, desktop.boxes.get());
    }

    if (config.local_mode()) {
        schedule_local_models(config, *services);
    }

    // The banner, the key codes and the API key check all use this one copy, so they agree even if
    // the settings change meanwhile.
    const Json snapshot = config.snapshot();
    // Has to run before the next line, which would end the program with no box shown.
    tell_if_hotkey_unknown(snapshot, desktop.boxes.get());
    const KeyCodes hotkey_codes = config::resolve_hotkey_codes(snapshot);
    const KeyCodes lock_codes = config::resolve_lock_keycodes(snapshot);

    install_sigterm_handler();
    _print_banner(snapshot, *services);
    if (api_key::get_effective_api_key(snapshot).empty()) {
        start_alert_no_api_key(desktop.boxes);
    }
    if (services->check_local_proxy && config.get_string("mode") != "local") {
        // A loopback proxy that is not running is started in the background: start-up and
        // the first dictation do not wait for it.
        const std::string proxy_url = config.get_string("proxy_url", "");
        start_daemon_thread("local-proxy", [check = services->check_local_proxy, proxy_url] { check(proxy_url); });
    }

    // _main_windows: dispatcher, keyboard listener, watchdog, then the tray.
    auto dispatch = std::make_shared<Dispatch>();
    // Both are needed: a dispatcher without a listener would receive no key events.
    if (services->make_dispatch && services->start_hotkey_listener) {
        *dispatch = services->make_dispatch(config, hotkey_codes, lock_codes,
                                            [services](Config& c) { run_dictation(*services, c); });
        services->start_hotkey_listener(hotkey_codes, *dispatch);
        std::lock_guard guard(g_hotkey_switch_mutex);
        // Stored only after the listener has started; until then `switch_hotkeys` returns false.
        g_set_dispatch_codes = dispatch->set_codes;
    } else {
        log::warning("Hotkeys are not available in this build");
    }
    if (services->start_watchdog) {
        WatchdogWiring wiring;
        wiring.play_sound = services->play_sound;
        wiring.sound_on = config.sound_on();
        // Without hotkeys `dispatch` is still empty, so this and `is_locked` are passed on as null
        // functions.
        wiring.on_lock_reset = dispatch->reset_lock_state;
        wiring.is_locked = dispatch->is_recording_locked;
        // Holds shared pointers because the watchdog's thread may still call this after `main` has
        // returned.
        wiring.on_timeout = [dispatch, services](bool is_locked) { _on_timeout_win(is_locked, *dispatch, *services); };
        wiring.hotkey_codes = hotkey_codes;
        services->start_watchdog(wiring);
    }

    // A listener that runs on commands alone must not claim to hear the hotkey.
    auto keyboard = desktop.keyboard;
    const std::string advice = keyboard && !keyboard->hears_keys() ? keyboard->setup_advice() : std::string();
    if (advice.empty()) {
        log::info("Listening... hold your hotkey and speak.");
        console::raw("  Listening... hold your hotkey and speak.\n\n");
    } else {
        log::warning("{}", HOTKEY_NOT_HEARD);
        console::raw(fmt::format("  {}\n{}\n\n", HOTKEY_NOT_HEARD, advice));
        if (services->tray_state) {
            services->tray_state->set_hotkey_advice(advice);
        }
    }

    if (services->run_tray) {
        services->run_tray(config);
    } else if (services->run_event_loop) {
        services->run_event_loop();
    } else {
        // `pause` returns after each handled signal, so it is called again; the watcher thread is
        // what ends the process.
        for (;;) {
            ::pause();
        }
    }

    // Released by hand so that a new instance can start while this process is still finishing.
    lock->release();
    return 0;
}

}  // namespace ombrel::app
