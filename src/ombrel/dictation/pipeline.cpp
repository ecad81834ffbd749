/*
 * Turns one finished recording into delivered text and reports how it went. `_stop_and_transcribe`
 * drives the run: it takes the audio from the recorder, hands it to `_transcribe`, delivers the
 * text, and only then writes history and raises notices. `_transcribe` picks between local engines
 * and the cloud and returns a Json result whose string fields steer the rest, so an empty `text`
 * means there is nothing to paste. Everything external is reached through the callbacks in
 * `PipelineServices`, which `dictation_services` fills in part. Failures travel up as exceptions
 * and are sorted by type at the end of `_stop_and_transcribe`, except local-engine failures, which
 * are reported on the spot and come back as a result.
 */
#include "ombrel/dictation/pipeline.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "ombrel/base/http.h"
#include "ombrel/base/json_store.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/base/text.h"
#include "ombrel/capture/audio_feedback.h"
#include "ombrel/dictation/audio_compression.h"
#include "ombrel/dictation/local_pipeline.h"
#include "ombrel/dictation/paste.h"
#include "ombrel/dictation/remote.h"
#include "ombrel/dictation/remote_detect.h"
#include "ombrel/dictation/stt_groq.h"
#include "ombrel/dictation/stt_local.h"
#include "ombrel/settings/history.h"
#include "ombrel/settings/notices.h"
#include "ombrel/settings/templates.h"

namespace ombrel::app {
namespace {

const std::string NOT_TRANSCRIBED = "This dictation was not transcribed.";

// A missing key and a value of another type both read as an empty string, so callers test for
// empty and need no separate check for absence.
std::string string_field(const Json& result, const char* key) {
    auto it = result.find(key);
    return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::size_t word_count(const std::string& s) {
    return text::split_whitespace(s).size();
}

// Returned rather than thrown, after the failure has been told: the empty `text` keeps the caller
// from pasting, and its exception handlers do not report the same failure again.
Json failed_local_result(const std::string& error) {
    return Json{{"text", ""},      {"raw", ""},         {"language", "en"}, {"latency_ms", 0},
                {"word_count", 0}, {"engine", "local"}, {"error", error}};
}

// The test ignores ASCII case but wants the space: "Missing API key" matches, "apikey" does not.
bool contains_api_key(const std::string& message) {
    return text::lower_ascii(message).find("api key") != std::string::npos;
}

// A user who started the program from a launcher never sees the console: every failed
// dictation is told in a notification as well, the newest replacing the last.
// An empty body marks the failure without a notification.
void tell_failure(const PipelineServices& h, const std::string& body) {
    try {
        // The mark comes before the notification, so a `notify` that throws still leaves the
        // failure marked.
        if (h.mark_failed) {
            h.mark_failed();
        }
        if (h.notify && !body.empty()) {
            h.notify(body, DICTATION_FAILED_TITLE);
        }
    } catch (const std::exception&) {
        // the console line and the log have it
    }
}

}  // namespace

// Each callback captures shared pointers or copies by value, because the returned services are
// used on background threads after this function's parameters are gone. Members not set here, such
// as `notify` and the model checks, stay null until the caller fills them.
PipelineServices dictation_services(const std::shared_ptr<const platform::Platform>& platform,
                                    std::shared_ptr<recorder::Recorder> recorder, const redact::Redactor& redactor,
                                    std::shared_ptr<stt_groq::DeviceId> device, const Stores& stores) {
    if (!recorder) {
        throw std::invalid_argument("the dictation pipeline needs the recorder");
    }
    // `_transcribe` and `_show_banner` tolerate null stores, but services built here must have
    // them all; the local pipeline callback below dereferences `audit` without a check of its own.
    if (!stores.history || !stores.audit || !stores.templates || !stores.notices) {
        throw std::invalid_argument("the dictation pipeline needs every store");
    }
    PipelineServices h;
    h.stores = stores;
    h.stop_recording = [recorder](int sample_rate, double min_duration) {
        return recorder->stop_recording(sample_rate, min_duration);
    };
    h.play = [platform](const std::string& name, bool sound_on) {
        audio_feedback::play(platform->tones, name, sound_on);
    };
    // The device identifier moves into the closure, so `device` must not be used further down in
    // this function.
    h.transcribe = [device = std::move(device)](const Recording& audio, const Json& config, const std::string& prompt,
                                                bool cleanup) {
        return stt_groq::transcribe(audio, config, *device, prompt, cleanup);
    };
    h.is_remote_desktop_focused = [platform] {
        return remote_detect::is_remote_desktop_focused(platform->foreground.get());
    };
    // One receiver is created here and shared by all copies of `send_remote`, so successive
    // dictations talk through the same object instead of a new one per call.
    auto receiver = std::make_shared<remote::Receiver>();
    h.send_remote = [receiver](const std::string& t, const std::string& url, const std::string& key) {
        return receiver->send_remote(t, url, key);
    };
    h.paste = [platform](const std::string& t, bool restore) { paste::paste(*platform, t, restore); };
    // `redactor` arrives as a reference but is captured as a copy, so the callback does not depend
    // on how long the caller keeps its own.
    h.run_local_pipeline = [redactor, audit = stores.audit](const Recording& audio, const Config& config,
                                                            const std::string& prompt) {
        return _run_local_pipeline(audio, config, prompt, stt_local::transcribe, redactor, *audit);
    };
    return h;
}

std::string _quoted_preview(const std::string& s) {
    // Cutting by code points rather than bytes avoids splitting a multi-byte UTF-8 character. The
    // limit applies before escaping, so the output can be longer than 202 characters: 200 newlines
    // become 400 characters plus the two quotes.
    std::vector<char32_t> cps = text::to_code_points(s);
    if (cps.size() > 200) {
        cps.resize(200);
    }
    std::string out = "'";
    for (char32_t c : cps) {
        switch (c) {
            case U'\\':
                out += "\\\\";
                break;
            case U'\'':
                out += "\\'";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            default:
                // The remaining control characters, DEL and the range 0x80 to 0x9F included,
                // become two-digit hex escapes, for instance 0x1B gives \x1b. The preview
                // therefore stays on one log line and sends no control codes to a console.
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
                } else if (c >= 0x80 && c < 0xA0) {
                    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
                } else {
                    out += text::encode_utf8(c);
                }
        }
    }
    return out + "'";
}

void _show_banner(const Json& banner, const PipelineServices& services) {
    if (!banner.is_object()) {
        return;
    }
    std::string banner_text = string_field(banner, "text");
    // The order matters: the frequency rule is asked last, once there is text to show and both
    // pointers are known to be set, since it dereferences them.
    if (banner_text.empty() || !services.shown_notices || !services.stores.notices ||
        !services.stores.notices->_should_show_banner(banner, *services.shown_notices)) {
        return;
    }
    log::info("Banner: {}", banner_text);
    try {
        if (services.notify) {
            services.notify(banner_text, "Ombrel");
        }
    } catch (...) {
        // A notification that cannot be shown is not worth a word.
    }
}

Json _transcribe(const std::string& wav_bytes, Config& config, const PipelineServices& h, double duration,
                 const std::optional<std::string>& ogg_opus) {
    // The template choice and the cloud request both read this one snapshot, so a setting changed
    // meanwhile cannot make these two disagree. The local-mode checks below still read the live
    // `config`.
    const Json snapshot = config.snapshot();

    const bool cleanup = config.templates_enabled();
    // The prompt is also empty when clean-up is on but no template store is set, which is why
    // `cleanup` goes to the cloud call as a flag of its own.
    const std::string prompt =
        cleanup && h.stores.templates ? h.stores.templates->get_active_template(snapshot) : std::string();
    if (prompt.empty()) {
        log::info("Cleanup {}", cleanup ? "ON" : "OFF");
    } else {
        log::info("Cleanup {} (prompt: {} chars)", cleanup ? "ON" : "OFF", text::code_point_count(prompt));
    }

    // Starts as a valid WAV recording. Bytes and format are switched together, and only after
    // encoding has succeeded, so an encoder that throws leaves a matching pair to send.
    Recording audio{wav_bytes, AudioFormat::Wav, duration};
    try {
        // Encoded while recording when the recorder could; otherwise the whole WAV now.
        std::string ogg = ogg_opus ? *ogg_opus : audio_compression::wav_bytes_to_ogg_opus(wav_bytes);
        // Sizes are logged before `ogg` is moved from. The divisor is at least 1, so an empty
        // encoding cannot divide by zero; 320000 B against 20000 B logs 16.0x.
        log::info("Compressed WAV {} B -> OGG/Opus {} B ({:.1f}x)", wav_bytes.size(), ogg.size(),
                  static_cast<double>(wav_bytes.size()) / static_cast<double>(std::max<std::size_t>(1, ogg.size())));
        audio.bytes = std::move(ogg);
        audio.format = AudioFormat::OggOpus;
    } catch (const std::exception& e) {
        log::warning("Opus compression failed, sending raw WAV: {}", e.what());
    }

    if (config.local_mode()) {
        bool both_present = false;
        std::string models_dir;
        try {
            models_dir = paths::get_models_dir();
            const std::string whisper_size = stt_local::model_size(config);
            // Short-circuit order: the three callbacks are tested for null before two of them are
            // called, and a missing Whisper model already settles the answer without asking about
            // GLiNER.
            both_present = h.is_whisper_present && h.is_gliner_present && h.run_local_pipeline &&
                           h.is_whisper_present(models_dir, whisper_size) && h.is_gliner_present(models_dir);
            if (!both_present) {
                // Still inside the try: a download request that throws is handled like a failed
                // check, and the models count as absent. The request is repeated on every
                // dictation that finds them absent.
                if (h.kickoff_local_models_download) {
                    h.kickoff_local_models_download(models_dir, whisper_size);
                }
                log::info("Local models not present — using cloud for this dictation while download runs");
            }
        } catch (const std::exception& e) {
            log::warning("Local-mode model presence check failed ({}) — using cloud", e.what());
            both_present = false;
        }
        if (!both_present) {
            // Onboarding promised that in local mode audio stays on this PC: the user either
            // refused the cloud outright or is told every time it was used.
            if (config.get_bool(NEVER_CLOUD_KEY, false)) {
                log::warning("Local models not present — dictation refused, nothing sent to the cloud");
                tell_failure(h, NEVER_CLOUD_REFUSED);
                return failed_local_result("local models not present");
            }
            try {
                if (h.notify) {
                    h.notify(USED_CLOUD_NOTICE, USED_CLOUD_TITLE);
                }
            } catch (const std::exception&) {
                // the log line above has it
            }
        }
        if (both_present) {
            // Once the local run has started, a standard exception must end in a return. Falling
            // through would upload the audio, and a `ConnectError` escaping to the caller could
            // start the proxy and run the dictation again.
            try {
                return h.run_local_pipeline(audio, config, prompt);
            } catch (const std::exception& e) {
                log::error_with_trace(e, "Local pipeline failed ({}) — dictation cancelled, names NOT sent to cloud",
                                      e.what());
                tell_failure(h, fmt::format("Local pipeline failed: {}. Dictation cancelled — names not sent to cloud.",
                                            e.what()));
                return failed_local_result(e.what());
            }
        }
    }
    // Reached with local mode off, or with models absent and the cloud permitted. Exceptions are
    // left to the caller, which needs their type to decide on a retry and a message.
    return h.transcribe(audio, snapshot, prompt, cleanup);
}

void _stop_and_transcribe(Config& config, const PipelineServices& h) {
    const bool sound_on = config.sound_on();
    // Swallows everything because it is also called from the catch blocks below: an exception
    // thrown inside one of those is not caught by its neighbours and would leave the function.
    auto play = [&](const char* name) {
        try {
            h.play(name, sound_on);
        } catch (...) {
            // A tone that cannot play never stops a dictation.
        }
    };

    recorder::StopResult stopped;
    try {
        stopped = h.stop_recording(config.sample_rate(), config.min_duration());
    } catch (const std::exception& e) {
        log::error_with_trace(e, "stop_recording failed: {}", e.what());
        console::line(fmt::format("  ERROR: recording failed: {}", e.what()));
        play("error");
        tell_failure(h, fmt::format("Recording failed: {}. Nothing was transcribed.", e.what()));
        return;
    }
    // No WAV or an empty one counts as too short, not as a failure: no tone, no notification, and
    // the transcribing mark has not been set yet.
    if (!stopped.wav || stopped.wav->empty()) {
        console::line("  (too short, ignored)");
        return;
    }
    const double duration = stopped.duration;
    // The audio is copied into a string for the engines and the recorder's buffer is released at
    // once, so two copies are not held during a slow request. The string and `ogg_opus` stay
    // unchanged for a possible second attempt.
    const std::string wav_bytes(stopped.wav->begin(), stopped.wav->end());
    stopped.wav.reset();
    const std::optional<std::string> ogg_opus = std::move(stopped.ogg_opus);

    console::progress(fmt::format("  Transcribing ({:.1f}s audio)...", duration));
    play("stop");
    // Sets the mark on construction and clears it on destruction. The object is declared outside
    // the try, so the mark stays on while the handlers report a failure and goes off on every way
    // out.
    struct ClearMark {
        const PipelineServices& h;
        explicit ClearMark(const PipelineServices& services) : h(services) { mark(true); }
        ~ClearMark() { mark(false); }
        void mark(bool on) const {
            if (h.mark_transcribing) {
                h.mark_transcribing(on);
            }
        }
    } clear_mark(h);  // whatever happens below

    try {
        Json result;
        try {
            result = _transcribe(wav_bytes, config, h, duration, ogg_opus);
        } catch (const http::ConnectError&) {
            // A loopback proxy that is not running yet (after a reboot, or an app started from
            // the menu) is started once, and this dictation is sent again.
            const std::string url = config.get_string("proxy_url", "");
            // Only `Outcome::started` earns a second attempt; any other outcome rethrows to the
            // outer `ConnectError` handler.
            if (!local_proxy::local_endpoint(url) || !h.ensure_local_proxy ||
                h.ensure_local_proxy(url) != local_proxy::Outcome::started) {
                throw;
            }
            // This call sits outside the inner try, so a second connection failure goes to the
            // outer handler and there are at most two attempts. The whole step is repeated,
            // settings and model checks included.
            result = _transcribe(wav_bytes, config, h, duration, ogg_opus);
        }
        std::string text = string_field(result, "text");
        log::info("Transcription result: {}", text.empty() ? std::string("(empty)") : _quoted_preview(text));

        // What is not the text itself comes after it is in the window: a history write waits for
        // the disk, and a notice may open a window that would take the focus from the paste.
        auto record_and_notify = [&] {
            if (config.history_enabled() && h.stores.history) {
                try {
                    std::string raw = string_field(result, "raw");
                    // A false return means no log line and no menu refresh.
                    if (h.stores.history->add_entry(raw)) {
                        log::info("History: recorded {}-word raw dictation", word_count(raw));
                        // The refresh has its own try so that a menu error is not logged as a
                        // failed history write.
                        try {
                            if (h.request_menu_refresh) {
                                h.request_menu_refresh();
                            }
                        } catch (const std::exception& e) {
                            log::warning("Tray menu refresh failed (non-fatal): {}", e.what());
                        }
                    }
                } catch (const json_store::SaveError& e) {
                    // This handler has to precede the general one to be chosen for save errors,
                    // and it alone also tells the user; other history errors are just logged.
                    log::warning("History write failed (non-fatal): {}", e.what());
                    if (h.notify_save_failed) {
                        h.notify_save_failed("Your dictation history");
                    }
                } catch (const std::exception& e) {
                    log::warning("History write failed (non-fatal): {}", e.what());
                }
            }

            if (string_field(result, "audit_error") == "not_saved" && h.notify_save_failed) {
                h.notify_save_failed("The redaction audit");
            }

            // Here a usable result came back and only its clean-up was limited. A request refused
            // outright with status 429 arrives as a `StatusError` and is handled below.
            if (string_field(result, "cleanup_error") == "rate_limited") {
                try {
                    if (h.notify_rate_limited) {
                        h.notify_rate_limited();
                    }
                } catch (const std::exception& e) {
                    log::write(log::Level::Debug, fmt::format("rate-limit notification skipped: {}", e.what()));
                }
            }
        };
        // Asked once, before delivery and before any notice can change the focus, so the choice of
        // route and the clipboard decision rest on the same answer.
        const bool remote_focused = h.is_remote_desktop_focused();

        if (!text.empty()) {
            // The trailing space separates this dictation from the next one: "hello" is delivered
            // as "hello ". The history is unaffected, as it stores `raw`.
            text += " ";
            const std::string remote_url = config.get_string("remote_url", "");
            try {
                // With a remote desktop focused and a receiver URL set, the text goes to the
                // receiver, and a false return falls back to pasting. Without a URL it is pasted
                // directly. The clipboard is restored only when no remote desktop has the focus.
                if (!remote_url.empty() && remote_focused) {
                    if (!h.send_remote(text, remote_url, config.get_string("receiver_api_key", ""))) {
                        h.paste(text, false);
                    }
                } else {
                    h.paste(text, !remote_focused);
                    log::info("Pasted {} words to focused app", word_count(text));
                }
            } catch (...) {
                // The history step runs once per result: here when delivery throws, after a
                // successful delivery, or in the empty-text branch. Rethrowing lets the outer
                // handlers report the failure.
                record_and_notify();  // the text stays in the history when it could not be delivered
                throw;
            }
            record_and_notify();
            const std::string translated_to = string_field(result, "translated_to");
            if (!translated_to.empty()) {
                std::string from = string_field(result, "translated_from");
                console::line(fmt::format("  >> {}  [{} → {}]", text, from.empty() ? "?" : from, translated_to));
            } else {
                console::line(fmt::format("  >> {}", text));
            }
            auto banner = result.find("banner");
            if (banner != result.end() && banner->is_object()) {
                // `set_banner` receives the banner even when the frequency rule or a failed
                // notification kept it from being shown.
                _show_banner(*banner, h);
                if (h.set_banner) {
                    h.set_banner(*banner);
                }
            }
        } else {
            record_and_notify();
            log::info("No speech detected — nothing to paste");
            console::line("  (no speech detected)");
        }
    } catch (const http::ConnectError&) {
        // Arrives here when no retry was possible or the retry failed too. The address decides the
        // advice: a loopback proxy is named as such, anything else points to the internet
        // connection.
        const std::string url = config.get_string("proxy_url", "");
        if (local_proxy::local_endpoint(url)) {
            const std::string message = local_proxy::unreachable_message(url);
            log::error("{}", message);
            console::line("  ERROR: " + message);
            tell_failure(h, message);
        } else {
            log::error("Can't reach Ombrel proxy — check your internet connection");
            console::line("  ERROR: can't reach server — check your internet");
            tell_failure(h, "Can't reach the Ombrel server — check your internet connection. " + NOT_TRANSCRIBED);
        }
        play("error");
    } catch (const http::StatusError& e) {
        if (e.status() == 429) {
            log::warning("Rate limit hit (429)");
            console::line("  Rate limit hit — wait a moment and try again");
            tell_failure(h,
                         "The speech service is busy right now. Wait a moment and dictate again. " + NOT_TRANSCRIBED);
        } else if (e.status() == 502) {
            log::error("Proxy couldn't reach Groq (502)");
            console::line("  ERROR: speech recognition service unavailable");
            tell_failure(h, "The speech recognition service is unavailable. Try again in a moment. " + NOT_TRANSCRIBED);
        } else {
            log::error_with_trace(e, "API error ({}): {}", e.status(), e.what());
            console::line(fmt::format("  ERROR: API returned {}", e.status()));
            tell_failure(h, fmt::format("The Ombrel server answered with error {}. {}", e.status(), NOT_TRANSCRIBED));
        }
        play("error");
    } catch (const std::exception& e) {
        // Separates a bad key, address, argument or answer, where the message alone is logged,
        // from unexpected errors, which are logged with a trace.
        const bool invalid_value = dynamic_cast<const stt_groq::AuthenticationError*>(&e) != nullptr ||
                                   dynamic_cast<const http::DecodeError*>(&e) != nullptr ||
                                   dynamic_cast<const http::InvalidUrl*>(&e) != nullptr ||
                                   dynamic_cast<const std::invalid_argument*>(&e) != nullptr;
        if (invalid_value) {
            log::error("{}", e.what());
            console::line(fmt::format("  {}", e.what()));
            play("error");
            if (contains_api_key(e.what())) {
                tell_failure(h, "");  // the no-key box says what to do; a notification would repeat it
                try {
                    // If this callback is unset, calling it throws `std::bad_function_call`, which
                    // the catch below absorbs.
                    h.alert_no_api_key();
                } catch (...) {
                    // The console line already told the user.
                }
            } else if (dynamic_cast<const http::DecodeError*>(&e) != nullptr) {
                // the parser's details mean nothing to the user; the log has them
                tell_failure(h, "The Ombrel server sent an answer that cannot be read. " + NOT_TRANSCRIBED);
            } else {
                tell_failure(h, fmt::format("{}. {}", e.what(), NOT_TRANSCRIBED));
            }
        } else {
            log::error_with_trace(e, "Transcription pipeline error: {}", e.what());
            console::line(fmt::format("  ERROR: {}", e.what()));
            play("error");
            tell_failure(h, dynamic_cast<const http::ReadTimeout*>(&e) != nullptr
                                ? "The Ombrel server did not answer in time. " + NOT_TRANSCRIBED
                                : fmt::format("{}. {}", e.what(), NOT_TRANSCRIBED));
        }
    } catch (...) {
        // Takes whatever is not a `std::exception`. The run has a background thread to itself,
        // where an escaping exception would terminate the program.
        log::error("Transcription pipeline error: unknown failure");
        console::line("  ERROR: unknown failure");
        play("error");
        tell_failure(h, "The dictation failed for an unknown reason; the log has the details.");
    }
}

}  // namespace ombrel::app
