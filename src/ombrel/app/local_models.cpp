/*
 * Lets one background download of the local models run at a time and tells the user how it goes
 * through the log and a tray notification. A call claims a flag under the mutex, then a daemon
 * thread does the work. The thread co-owns the shared state, so it can outlive the object that
 * started it. Only a failure gives the flag back; after a success later calls return at once.
 */
#include "ombrel/app/local_models.h"

#include <mutex>
#include <utility>

#include "ombrel/app/model_downloader.h"
#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/log.h"

namespace ombrel::app {

struct LocalModelsDownload::Shared {
    std::shared_ptr<TrayState> tray;
    std::mutex mutex;
    bool started = false;  // running or finished; cleared by a failure

    void report(const std::string& title, const std::string& body) const {
        log::info("[{}] {}", title, body);
        tray->notify(body, title);
    }

    void failed(const std::string& reason) {
        report("Local model download failed", reason + ". You can retry from the menu bar.");
        // The lock is taken only for the flag, after the report, so the tray is not called with it
        // held.
        std::lock_guard lock(mutex);
        started = false;
    }
};

LocalModelsDownload::LocalModelsDownload(std::shared_ptr<TrayState> tray) : shared_(std::make_shared<Shared>()) {
    shared_->tray = std::move(tray);
}

void LocalModelsDownload::_kickoff_local_models_download(const std::string& models_dir,
                                                         const std::string& whisper_size) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->started) {
            return;
        }
        shared_->started = true;
    }
    start_daemon_thread("local-models-dl", [shared = shared_, models_dir, whisper_size] {
        shared->report("Downloading local models",
                       "Whisper + GLiNER (~2.3 GB). Cloud mode keeps working in the meantime.");
        try {
            // A null callback means no progress reports, and the downloader then starts no poller
            // thread.
            model_downloader::ensure_all(models_dir, whisper_size, nullptr);
            shared->report("Local models ready", "Local mode is active from your next dictation.");
        } catch (const std::exception& e) {
            log::error_with_trace(e, "Model download failed: {}", e.what());
            shared->failed(e.what());
        } catch (...) {
            log::error("Model download failed: {}", "unknown error");
            shared->failed("unknown error");
        }
    });
}

}  // namespace ombrel::app
