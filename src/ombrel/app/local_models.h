#pragma once
// The background download of both local models, started by start-up or by a dictation in local
// mode while a model is missing.
#include <memory>
#include <string>

#include "ombrel/app/tray_state.h"

namespace ombrel::app {

// Starts the download of both local models (Whisper of `whisper_size`, the configured
// `stt.model_size`) on a daemon thread "local-models-dl", unless one started by this function
// is running or has finished; returns at once. Each report is the log
// line "[title] body" and a balloon through `tray` (when its icon exists).
void _kickoff_local_models_download(std::shared_ptr<TrayState> tray, const std::string& models_dir,
                                    const std::string& whisper_size = "medium.en");

}  // namespace ombrel::app
