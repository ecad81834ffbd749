#pragma once
// The private path of one dictation: local recognition, redaction, clean-up of the redacted text
// by the user's provider, reconstitution and the privacy audit; and the background download of
// the local models.
//
// Promise: either redacted text goes to the provider or nothing leaves the machine. When the
// recogniser failed to load, _run_local_pipeline throws before any request is made.
#include <functional>
#include <string>

#include "ombrel/settings/config.h"

namespace ombrel::app {

// One local dictation. Returns a transcription result (text, raw, language, latency_ms,
// word_count, engine "local", redaction_count, redaction_replaced, provider), or the recognition
// result unchanged for silence. Throws std::exception (the refusal, a recognition failure, any
// unexpected error): the caller cancels the dictation and never retries it through the cloud.
// `audio_duration` is not used. `template_prompt` empty means the default clean-up prompt.
Json _run_local_pipeline(const std::string& audio_bytes, const Config& config, double audio_duration,
                         const std::string& audio_format, const std::string& template_prompt);

// Starts the download of both local models on a daemon thread "local-models-dl", unless one
// started by this function is running or has finished; returns at once.
void _kickoff_local_models_download(const std::string& models_dir);

// Reports of the download are the log line "[title] body" and a balloon of the tray icon (when
// it exists); a sink set here sees them too (tests). Called from the download thread.
void set_report_sink(std::function<void(const std::string& title, const std::string& body)> sink);

// The local recogniser the pipeline calls: stt_local::transcribe unless a test replaces it.
using LocalTranscriber =
    std::function<Json(const std::string& audio_bytes, const Config& config, const std::string& audio_format)>;
void set_local_transcriber(LocalTranscriber transcriber);

}  // namespace ombrel::app
