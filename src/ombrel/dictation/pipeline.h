#pragma once
// The dictation pipeline (module `app`): one run stops the recorder, turns the audio into text
// through the cloud or the local path, offers the raw text to the history, delivers the text
// (remote receiver or paste), reports on the console, in the log and with a sound, and passes
// on what the proxy sent along (the rate-limit notice, a server notice).
//
// Each run happens on a background thread of its own (the dispatcher's or the watchdog's);
// runs are independent and may overlap. `_stop_and_transcribe` never lets a failure escape;
// the tray's transcribing mark is cleared at the end of every run that set it.
#include <functional>
#include <optional>
#include <string>

#include "ombrel/capture/recorder.h"
#include "ombrel/settings/config.h"

namespace ombrel::app {

// What a run calls. Every member defaults to the real module; a test or the composition root
// replaces some. Hooks installed without the local members leave local mode off: it then
// counts the models as absent and uses the cloud.
struct PipelineHooks {
    std::function<recorder::StopResult(int sample_rate, double min_duration)> stop_recording;
    std::function<void(const std::string& name, bool sound_on)> play;
    std::function<Json(const std::string& audio, const Json& config, const std::string& custom_prompt, bool cleanup,
                       const std::string& audio_format, double audio_duration)>
        transcribe;
    std::function<bool(const std::string& models_dir)> is_whisper_present;
    std::function<bool(const std::string& models_dir)> is_gliner_present;
    std::function<void(const std::string& models_dir)> kickoff_local_models_download;
    std::function<Json(const std::string& audio, const Config& config, double audio_duration,
                       const std::string& audio_format, const std::string& template_prompt)>
        run_local_pipeline;
    std::function<bool()> is_remote_desktop_focused;
    std::function<bool(const std::string& text, const std::string& url, const std::string& api_key)> send_remote;
    std::function<void(const std::string& text, bool restore_clipboard)> paste;
    // Shows the no-key message box without waiting for it.
    std::function<void()> alert_no_api_key;
};

// Installs hooks for every later run (members left empty take the real module, local ones stay
// off). Call before the dispatcher starts.
void set_pipeline_hooks(PipelineHooks hooks);
PipelineHooks default_pipeline_hooks();

// One dictation; never throws.
void _stop_and_transcribe(Config& config);

// The transcription step: clean-up switch and prompt, Opus compression (WAV on failure), the
// local path when configured and both models are present, otherwise the proxy. Failures of
// the cloud path propagate; a failed local run returns a result with empty text and `error`.
Json _transcribe(const std::string& wav_bytes, Config& config, double duration = 0.0);

// Raises a server notice as a desktop notification when its frequency rule allows.
void _show_banner(const Json& banner);

// The first 200 code points of a text as a single-quoted literal with backslashes, quotes and
// control characters escaped ("Transcription result: " log line).
std::string _quoted_preview(const std::string& text);

}  // namespace ombrel::app
