#pragma once
// The background download of both local models, started by start-up or by a dictation in local
// mode while a model is missing.
#include <string>

namespace ombrel::app {

// Starts the download of both local models (Whisper of `whisper_size`, the configured
// `stt.model_size`) on a daemon thread "local-models-dl", unless one started by this function
// is running or has finished; returns at once. Each report is the log
// line "[title] body" and a balloon of the tray icon (when it exists).
void _kickoff_local_models_download(const std::string& models_dir, const std::string& whisper_size = "medium.en");

}  // namespace ombrel::app
