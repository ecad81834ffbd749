#include "ombrel/app/local_models.h"

#include <mutex>

#include "ombrel/app/model_downloader.h"
#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/log.h"

namespace ombrel::app {

namespace {

std::mutex g_download_lock;
bool g_download_started = false;

void report(TrayState& tray, const std::string& title, const std::string& body) {
    log::info("[{}] {}", title, body);
    tray.notify(body, title);
}

}  // namespace

void _kickoff_local_models_download(std::shared_ptr<TrayState> tray, const std::string& models_dir,
                                    const std::string& whisper_size) {
    {
        std::lock_guard lock(g_download_lock);
        if (g_download_started) {
            return;
        }
        g_download_started = true;
    }
    start_daemon_thread("local-models-dl", [tray, models_dir, whisper_size] {
        report(*tray, "Downloading local models",
               "Whisper + GLiNER (~2.3 GB). Cloud mode keeps working in the meantime.");
        try {
            model_downloader::ensure_all(models_dir, whisper_size, nullptr);
            report(*tray, "Local models ready", "Local mode is active from your next dictation.");
        } catch (const std::exception& e) {
            log::error_with_trace(e, "Model download failed: {}", e.what());
            report(*tray, "Local model download failed", std::string(e.what()) + ". You can retry from the menu bar.");
            std::lock_guard lock(g_download_lock);
            g_download_started = false;
        } catch (...) {
            log::error("Model download failed: {}", "unknown error");
            report(*tray, "Local model download failed", "unknown error. You can retry from the menu bar.");
            std::lock_guard lock(g_download_lock);
            g_download_started = false;
        }
    });
}

}  // namespace ombrel::app
