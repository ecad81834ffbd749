/*
 * Runs a model download on a daemon thread and keeps its latest status for a watcher and for
 * callers that ask. Changes to the status go through one mutex, and the watcher is called under
 * that same mutex, so it sees them in order. Each start gets a new run number, which reports carry
 * back so that those of an earlier run can be told apart. An end that the watcher did not show
 * becomes a tray notification instead.
 */
#include "ombrel/app/model_download_job.h"

#include <mutex>

#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/log.h"

namespace ombrel::app {

struct ModelDownloadJob::Shared {
    std::shared_ptr<TrayState> tray;
    Download download;
    std::mutex mutex;
    ModelDownloadStatus status;
    Watcher watcher;
    unsigned run = 0;

    // Applies `change` to the status when `for_run` is still the current run (a late report of
    // an earlier run's poller is dropped) and tells the watcher; true when the watcher showed it.
    template <typename F>
    bool update(unsigned for_run, F change) {
        std::lock_guard lock(mutex);
        if (for_run != run) {
            return false;
        }
        change(status);
        // An empty watcher counts as not shown. The mutex is still held here and is not recursive,
        // so a watcher that calls status(), watch() or start() would block on itself.
        return watcher && watcher(status);
    }
};

ModelDownloadJob::ModelDownloadJob(std::shared_ptr<TrayState> tray, Download download)
    : shared_(std::make_shared<Shared>()) {
    shared_->tray = std::move(tray);
    shared_->download = download ? std::move(download)
                                 : Download([](const std::string& models_dir, const std::string& whisper_size,
                                               model_downloader::ProgressCallback progress) {
                                       model_downloader::ensure_all(models_dir, whisper_size, std::move(progress));
                                   });
}

bool ModelDownloadJob::start(const std::string& models_dir, const std::string& whisper_size) {
    unsigned run = 0;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->status.state == ModelDownloadStatus::State::Running) {
            return false;
        }
        // The new number and the fresh status are set under one lock, so a late report from run 1
        // can't land in the status of run 2.
        run = ++shared_->run;
        shared_->status = ModelDownloadStatus{};
        shared_->status.state = ModelDownloadStatus::State::Running;
        shared_->status.whisper_size = whisper_size;
        if (shared_->watcher) {
            shared_->watcher(shared_->status);
        }
    }
    log::info("Model download started from Settings (Whisper {})", whisper_size);
    start_daemon_thread("settings-dl", [shared = shared_, run, models_dir, whisper_size] {
        auto progress = [shared, run](const std::string& stage, std::optional<double> fraction,
                                      const std::string& detail) {
            shared->update(run, [&](ModelDownloadStatus& s) {
                // The run number alone does not stop a poller that reports just after its own run
                // ended; without this test it would overwrite the final fraction of 1.0.
                if (s.state == ModelDownloadStatus::State::Running) {
                    s.stage = stage;
                    s.fraction = fraction;
                    s.detail = detail;
                }
            });
        };
        std::string error;
        try {
            shared->download(models_dir, whisper_size, progress);
        } catch (const std::exception& e) {
            log::error_with_trace(e, "Model download failed: {}", e.what());
            error = e.what();
        } catch (...) {
            log::error("Model download failed: {}", "unknown error");
            error = "unknown error";
        }
        if (error.empty()) {
            log::info("Local models downloaded from Settings (Whisper {})", whisper_size);
            const bool shown = shared->update(run, [](ModelDownloadStatus& s) {
                s.state = ModelDownloadStatus::State::Done;
                s.fraction = 1.0;
            });
            // The notification is sent after update() has released the lock, so the tray is not
            // called with it held.
            if (!shown) {
                shared->tray->notify("Whisper " + whisper_size + " and GLiNER are on this computer.",
                                     "Local models ready");
            }
            return;
        }
        const bool shown = shared->update(run, [&](ModelDownloadStatus& s) {
            s.state = ModelDownloadStatus::State::Failed;
            s.error = error;
        });
        if (!shown) {
            shared->tray->notify(error + ". You can retry from the menu bar.", "Local model download failed");
        }
    });
    return true;
}

ModelDownloadStatus ModelDownloadJob::status() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
}

void ModelDownloadJob::watch(Watcher watcher) {
    // Watcher calls hold this lock too, so once watch() returns the old watcher is no longer
    // running or called. The new one hears only of later changes; status() gives the present one.
    std::lock_guard lock(shared_->mutex);
    shared_->watcher = std::move(watcher);
}

}  // namespace ombrel::app
