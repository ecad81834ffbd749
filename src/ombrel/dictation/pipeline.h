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
#include <memory>
#include <optional>
#include <string>

#include "ombrel/capture/recorder.h"
#include "ombrel/dictation/local_proxy.h"
#include "ombrel/dictation/recording.h"
#include "ombrel/dictation/redact.h"
#include "ombrel/dictation/stt_groq.h"
#include "ombrel/platform/platform.h"
#include "ombrel/settings/config.h"
#include "ombrel/settings/notices.h"
#include "ombrel/settings/stores.h"

namespace ombrel::app {

// The title of the notification of a failed dictation (`PipelineServices::notify`).
inline constexpr const char* DICTATION_FAILED_TITLE = "Ombrel — Dictation failed";
// The setting that keeps local mode off the cloud while the local models are missing (off: the
// dictation falls back to the cloud, and says so).
inline constexpr const char* NEVER_CLOUD_KEY = "local_never_cloud";
inline constexpr const char* NEVER_CLOUD_REFUSED =
    "The local models are not downloaded yet and Settings says never to use the cloud in local mode, so this "
    "dictation was not sent anywhere. The download is running; dictate again once it is done.";
inline constexpr const char* USED_CLOUD_TITLE = "Ombrel — Dictation used the cloud";
inline constexpr const char* USED_CLOUD_NOTICE =
    "The local models are not downloaded yet, so this dictation was sent to the cloud. To refuse this, turn on "
    "\"Never use the cloud in local mode\" in Settings… in the tray menu.";

// What a run calls, handed in by the caller (the composition root's `Services`, or a test).
// `dictation_services(platform, recorder, redactor, device)` fills the members this layer owns; the tray and model
// members come from the app layer. A null tray member does nothing; without all three local members local
// mode counts the models as absent and uses the cloud.
struct PipelineServices {
    std::function<recorder::StopResult(int sample_rate, double min_duration)> stop_recording;
    std::function<void(const std::string& name, bool sound_on)> play;
    std::function<Json(const Recording& audio, const Json& config, const std::string& custom_prompt, bool cleanup)>
        transcribe;
    // The Whisper model of the configured size (`stt.model_size`) and the GLiNER model.
    std::function<bool(const std::string& models_dir, const std::string& whisper_size)> is_whisper_present;
    std::function<bool(const std::string& models_dir)> is_gliner_present;
    std::function<void(const std::string& models_dir, const std::string& whisper_size)> kickoff_local_models_download;
    std::function<Json(const Recording& audio, const Config& config, const std::string& template_prompt)>
        run_local_pipeline;
    std::function<bool()> is_remote_desktop_focused;
    std::function<bool(const std::string& text, const std::string& url, const std::string& api_key)> send_remote;
    std::function<void(const std::string& text, bool restore_clipboard)> paste;
    // Shows the no-key message box without waiting for it.
    std::function<void()> alert_no_api_key;

    // The tray: the transcribing mark, a balloon of its icon (may throw), a menu rebuild, the
    // once-per-process rate-limit question and a server notice for its menu.
    std::function<void(bool transcribing)> mark_transcribing;
    // A dictation failed (the tray's icon shows it for a while).
    std::function<void()> mark_failed;
    std::function<void(const std::string& message, const std::string& title)> notify;
    std::function<void()> request_menu_refresh;
    std::function<void()> notify_rate_limited;
    std::function<void(const Json& banner)> set_banner;

    // Starts the proxy on this machine when `proxy_url` is a loopback address nothing answers
    // (local_proxy::ensure_running), for the composition root to fill. Null: nothing is
    // started, and the message still names the local proxy.
    std::function<local_proxy::Outcome(const std::string& proxy_url)> ensure_local_proxy;

    // Tells the user once that `what` ("Your dictation history", ...) could not be saved.
    std::function<void(const std::string& what)> notify_save_failed;

    // The run's stores: the history the raw text is kept in, the templates the clean-up prompt
    // comes from and the notices' state. A null member: no history entry, no template prompt,
    // no notice is raised.
    Stores stores;

    // The server notices shown during this run; every new services value starts with none,
    // and its copies share them. Null: no notice is raised.
    std::shared_ptr<ShownNotices> shown_notices = std::make_shared<ShownNotices>();
};

// The members of this layer: `recorder`'s stop, the tones, the proxy (sending `device`'s identifier), the remote
// receiver, the paster and the local pipeline on the local recogniser, redacting with `redactor` and auditing in
// `stores`' audit, and `stores` themselves. The tones, the remote-desktop check and the paster use `platform` as it
// is when they run.
PipelineServices dictation_services(const std::shared_ptr<const platform::Platform>& platform,
                                    std::shared_ptr<recorder::Recorder> recorder, const redact::Redactor& redactor,
                                    std::shared_ptr<stt_groq::DeviceId> device, const Stores& stores);

// One dictation; never throws.
void _stop_and_transcribe(Config& config, const PipelineServices& services);

// The transcription step: clean-up switch and prompt, Opus compression (WAV on failure), the
// local path when configured and both models are present, otherwise the proxy. Failures of
// the cloud path propagate; a failed local run returns a result with empty text and `error`.
// `ogg_opus`, the recorder's file of the same audio made while recording, is sent instead of
// compressing the WAV again.
Json _transcribe(const std::string& wav_bytes, Config& config, const PipelineServices& services, double duration = 0.0,
                 const std::optional<std::string>& ogg_opus = std::nullopt);

// Raises a server notice as a desktop notification (`services.notify`) when its frequency rule
// allows.
void _show_banner(const Json& banner, const PipelineServices& services);

// The first 200 code points of a text as a single-quoted literal with backslashes, quotes and
// control characters escaped ("Transcription result: " log line).
std::string _quoted_preview(const std::string& text);

}  // namespace ombrel::app
