#pragma once
// The background download of both local models, started by start-up or by a dictation in local
// mode while a model is missing.
#include <memory>
#include <string>

#include "ombrel/app/tray_state.h"

namespace ombrel::app {

// The run's one background download of the local models; the composition root builds it and
// hands it to start-up and the pipeline. Thread-safe.
class LocalModelsDownload {
  public:
    // Each report is the log line "[title] body" and a balloon through `tray` (when its icon
    // exists).
    explicit LocalModelsDownload(std::shared_ptr<TrayState> tray);

    // Starts the download of both local models (Whisper of `whisper_size`, the configured
    // `stt.model_size`) on a daemon thread "local-models-dl", unless one started by this object
    // is running or has finished; returns at once. After a failure the next call starts another.
    void _kickoff_local_models_download(const std::string& models_dir, const std::string& whisper_size = "medium.en");

  private:
    // Shared with the download's thread, which may outlive this object.
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace ombrel::app
