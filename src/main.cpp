// The composition root: the Linux platform layer (X11 or Wayland, by the session), the Qt
// user interface and the core's start-up are put together here, and nowhere else.
#include <QApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/app/command_line.h"
#include "ombrel/app/model_download_job.h"
#include "ombrel/app/services.h"
#include "ombrel/app/startup.h"
#include "ombrel/app/tray_state.h"
#include "ombrel/base/log.h"
#include "ombrel/capture/command_keys.h"
#include "ombrel/capture/control_socket.h"
#include "ombrel/capture/hotkey_routes.h"
#include "ombrel/capture/recorder.h"
#include "ombrel/dictation/local_proxy.h"
#include "ombrel/dictation/stt_groq.h"
#include "ombrel/linux/linux.h"
#include "ombrel/linux/portaudio_input.h"
#include "ombrel/linux/x11_keyboard.h"
#include "ombrel/platform/platform.h"
#include "ombrel/platform/session.h"
#include "ombrel/settings/config.h"
#include "ombrel/settings/stores.h"
#include "ombrel/ui/audit_window.h"
#include "ombrel/ui/local_settings.h"
#include "ombrel/ui/onboarding.h"
#include "ombrel/ui/qt_desktop.h"
#include "ombrel/ui/settings_window.h"
#include "ombrel/ui/template_manager.h"
#include "ombrel/ui/tray.h"
#include "ombrel/wayland/wayland.h"

namespace {

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// The configured `session_type` ("auto", "x11" or "wayland"); start-up reports a broken file
// itself, right after this.
std::string forced_session() {
    try {
        return ombrel::config::load_config().value("session_type", std::string("auto"));
    } catch (const std::exception&) {
        return "auto";
    }
}

// Picks the session and Qt's platform plugin for it: Qt on its own would try X11 whenever
// XDG_SESSION_TYPE is not "wayland", and abort when only WAYLAND_DISPLAY is set.
std::optional<ombrel::platform::SessionKind> choose_session() {
    using ombrel::platform::SessionKind;
    ombrel::platform::SessionEnv env = ombrel::platform::session_env(forced_session());
    auto kind = ombrel::platform::choose_session(env);
    if (kind == SessionKind::wayland && !ombrel::wayland_platform::compositor_reachable()) {
        ombrel::log::warning("No Wayland compositor answers at WAYLAND_DISPLAY={}", env.wayland_display);
        env.wayland_display.clear();
        kind = ombrel::platform::choose_session(env);
    }
    if (kind && !env_set("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", *kind == SessionKind::wayland ? "wayland" : "xcb", 1);
    }
    return kind;
}

// The virtual-key code of the configured primary hotkey; 0 when it names no key.
std::uint32_t primary_hotkey_vk() {
    return ombrel::config::keycode_for(ombrel::app::shared_config().get_string("hotkey")).value_or(0);
}

// `ombrel --press` and its kin reach the hotkey beside whatever route the layer hears it by.
void add_command_route(ombrel::platform::Platform& platform) {
    auto commands = std::make_shared<ombrel::CommandKeys>(ombrel::control_socket::socket_path(), primary_hotkey_vk);
    std::vector<ombrel::HotkeyRoutes::Route> hearing;
    if (platform.keyboard) {
        hearing.push_back({"desktop keyboard", platform.keyboard, platform.key_state});
    }
    auto routes = std::make_shared<ombrel::HotkeyRoutes>(
        std::move(hearing), commands, commands, [] { return ombrel::hotkey_setup_advice(primary_hotkey_vk()); });
    platform.keyboard = routes;
    platform.key_state = routes;
}

void start_ui(ombrel::platform::Platform& platform, const std::shared_ptr<ombrel::app::TrayState>& tray_state) {
    auto session = choose_session();
    if (!session && env_set("QT_QPA_PLATFORM")) {
        session = ombrel::platform::SessionKind::x11;  // a display-less platform such as offscreen
    }
    if (!session) {
        ombrel::log::error(
            "No desktop session: no Wayland compositor or X display can be reached. Start Ombrel from a "
            "graphical session.");
        ombrel::app::exit_process(1);
    }
    ombrel::log::info("Desktop session: {}", ombrel::platform::session_name(*session));
    // Qt keeps references to argc and argv for the life of the application object.
    static int argc = 1;
    static char name[] = "ombrel";
    static char* argv[] = {name, nullptr};
    // Lives until the process ends; exit_process never runs destructors.
    new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    platform = *session == ombrel::platform::SessionKind::wayland
                   ? ombrel::wayland_platform::make_platform(primary_hotkey_vk, tray_state)
                   : ombrel::linux_platform::make_platform();
    add_command_route(platform);
    ombrel::ui::add_qt_services(platform, *tray_state);
    ombrel::platform::install(platform);
}

// The tray lives until the process ends: worker threads it started may still use it.
// Its replays send the same device identifier as the dictations.
void run_tray(const std::shared_ptr<ombrel::platform::Platform>& platform,
              const std::shared_ptr<ombrel::app::TrayState>& tray_state,
              const std::shared_ptr<ombrel::stt_groq::DeviceId>& device,
              const std::shared_ptr<ombrel::ui::Notifier>& notifier, ombrel::Config& config,
              const std::shared_ptr<ombrel::recorder::Recorder>& recorder,
              const std::shared_ptr<ombrel::platform::AudioInput>& microphone, const ombrel::Stores& stores) {
    // One model download for the run, whichever Settings window starts or shows it; it may
    // still run while the process ends.
    auto model_download = std::make_shared<ombrel::app::ModelDownloadJob>(tray_state);
    ombrel::ui::TrayServices services;
    services.platform = platform;
    services.stores = stores;
    services.notifier = notifier;
    services.is_recording = [recorder] { return recorder->is_recording(); };
    services.force_reset = [recorder] { recorder->force_reset(); };
    services.replay = [device](const std::string& raw, const ombrel::Config& c, const std::string& prompt,
                               bool cleanup) {
        return ombrel::stt_groq::replay(raw, c.snapshot(), *device, prompt, cleanup);
    };
    services.open_template_manager = [templates = stores.templates](ombrel::Config& c) {
        ombrel::ui::_on_custom_prompt(c, templates);
    };
    services.open_local_settings = [tray_state](ombrel::Config& c) {
        ombrel::ui::_on_local_mode_settings(c, *tray_state);
    };
    services.open_privacy_audit = [audit = stores.audit] { ombrel::ui::_on_privacy_audit(audit); };
    services.open_settings = [microphone, tray_state, model_download](ombrel::Config& c) {
        ombrel::ui::SettingsServices settings;
        settings.list_input_devices = [microphone] { return microphone->list_input_devices(); };
        // Qt's native scan code is the X keycode under X11 and the xkb keycode under Wayland: the same numbers.
        settings.vk_for_native_key = [](std::uint32_t code) { return ombrel::linux_platform::vk_for_keycode(code); };
        settings.switch_hotkey = [] { return ombrel::app::switch_hotkeys(); };
        ombrel::ui::_on_settings(c, *tray_state, model_download, settings);
    };
    auto* tray = new ombrel::ui::OmbrelTray(config, *tray_state, services);
    tray->run();
}

}  // namespace

int main(int argc, char** argv) {
    const auto command_line = ombrel::app::parse_command_line({argv + 1, argv + argc});
    if (int status = ombrel::app::run_early_command(command_line); status >= 0) {
        return status;
    }
    // Filled in by start_ui, once the display may be touched.
    const auto platform = std::make_shared<ombrel::platform::Platform>();
    // The microphone opens nothing until the first recording or device query, so the recorder is
    // built before the single-instance lock like the rest of the services.
    std::shared_ptr<ombrel::platform::AudioInput> microphone =
        std::make_shared<ombrel::linux_platform::PortAudioInput>();
    auto recorder = std::make_shared<ombrel::recorder::Recorder>(microphone);
    // The stores of the run, on the real file system and clock, shared by the pipeline and the tray.
    const ombrel::Stores stores = ombrel::make_stores(ombrel::system_storage());
    ombrel::app::Services services = ombrel::app::core_services(platform, recorder, stores);
    // Lives until the process ends: the threads of the run keep using it.
    const auto tray_state = services.tray_state;
    services.start_ui = [tray_state](ombrel::platform::Platform& p) { start_ui(p, tray_state); };
    services.run_event_loop = [] { QApplication::exec(); };
    // One set of desktop notifications for the run, from the first-launch wizard to the tray.
    auto notifier = std::make_shared<ombrel::ui::Notifier>();
    services.run_tray = [platform, tray_state, device = services.device_id, notifier, recorder, microphone,
                         stores](ombrel::Config& config) {
        run_tray(platform, tray_state, device, notifier, config, recorder, microphone, stores);
    };
    services.should_show_onboarding = ombrel::ui::should_show_onboarding;
    services.show_onboarding = [platform, tray_state, notifier](ombrel::Config& config) {
        ombrel::ui::show_onboarding(config, *tray_state, platform->desktop, {}, notifier);
    };
    // A loopback proxy that nothing answers is started, at start-up and when a dictation finds
    // it gone, and the tray says so.
    auto launcher = std::make_shared<ombrel::local_proxy::Launcher>();
    auto ensure_local_proxy = [launcher, tray_state](const std::string& url) {
        const auto outcome = launcher->ensure_running(url);
        if (outcome == ombrel::local_proxy::Outcome::started) {
            tray_state->notify("Started the local Ombrel proxy on " + url + ".", "Ombrel");
        }
        return outcome;
    };
    services.check_local_proxy = [ensure_local_proxy](const std::string& url) { ensure_local_proxy(url); };
    services.pipeline.ensure_local_proxy = ensure_local_proxy;
    ombrel::app::exit_process(ombrel::app::main(services));
}
