#pragma once
// The model download that the Settings window starts and shows. One runs at a time; its latest
// report is kept, so a window opened while it runs (or after it failed) shows where it is. The
// composition root owns the one job of a run and hands it to every Settings window.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ombrel/app/model_downloader.h"
#include "ombrel/app/tray_state.h"

namespace ombrel::app {

struct ModelDownloadStatus {
    enum class State { Idle, Running, Done, Failed };
    State state = State::Idle;
    std::string whisper_size;
    // The latest report of the downloader (stage, fraction, detail); empty before the first.
    std::string stage;
    std::optional<double> fraction;
    std::string detail;
    std::string error;  // when Failed
};

// Thread-safe. The watcher is called with every change, from the downloading thread or the
// downloader's poller, with the job's lock held: it must only hand the status on (post it to
// the window's thread), and return false when no one was there to see it.
class ModelDownloadJob {
  public:
    using Download = std::function<void(const std::string& models_dir, const std::string& whisper_size,
                                        model_downloader::ProgressCallback progress)>;
    using Watcher = std::function<bool(const ModelDownloadStatus&)>;

    // `download` defaults to model_downloader::ensure_all.
    explicit ModelDownloadJob(std::shared_ptr<TrayState> tray, Download download = {});

    // Starts the download of Whisper `whisper_size` and GLiNER on a daemon thread, unless one is
    // running; false then. An end (failure or success) that no watcher showed is told in a
    // notification through the tray state.
    bool start(const std::string& models_dir, const std::string& whisper_size);
    ModelDownloadStatus status() const;
    // Replaces the watcher (empty: none).
    void watch(Watcher watcher);

  private:
    // Shared with the download's threads, which may outlive the job (the downloader's poller is
    // not waited for).
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace ombrel::app
