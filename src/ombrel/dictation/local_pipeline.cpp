#include "ombrel/dictation/local_pipeline.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "ombrel/app/model_downloader.h"
#include "ombrel/app/tray_state.h"
#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/base/text.h"
#include "ombrel/dictation/llm_providers.h"
#include "ombrel/dictation/redact.h"
#include "ombrel/dictation/stt_local.h"
#include "ombrel/settings/api_key.h"
#include "ombrel/settings/audit.h"

namespace ombrel::app {

namespace {

std::mutex g_transcriber_lock;
LocalTranscriber g_transcriber;

Json default_transcribe(const std::string& audio_bytes, const Config& config, const std::string& audio_format) {
    return stt_local::transcribe(audio_bytes, config, audio_format);
}

LocalTranscriber transcriber() {
    std::lock_guard lock(g_transcriber_lock);
    return g_transcriber ? g_transcriber : LocalTranscriber(default_transcribe);
}

std::mutex g_sink_lock;
std::function<void(const std::string&, const std::string&)> g_sink;

void report(const std::string& title, const std::string& body) {
    log::info("[{}] {}", title, body);
    tray_state::notify(body, title);
    std::function<void(const std::string&, const std::string&)> sink;
    {
        std::lock_guard lock(g_sink_lock);
        sink = g_sink;
    }
    if (sink) {
        try {
            sink(title, body);
        } catch (const std::exception& e) {
            log::warning("Could not show the notification: {}", e.what());
        }
    }
}

std::mutex g_download_lock;
bool g_download_started = false;

std::string refusal() {
    return "PII redaction model failed to load: " + redact::gliner_load_error_detail() +
           ". Refusing to send transcript to cloud.";
}

std::string string_of(const Json& j) {
    if (j.is_string()) {
        return j.get<std::string>();
    }
    return j.is_null() ? "" : j.dump();
}

}  // namespace

void set_local_transcriber(LocalTranscriber t) {
    std::lock_guard lock(g_transcriber_lock);
    g_transcriber = std::move(t);
}

void set_report_sink(std::function<void(const std::string& title, const std::string& body)> sink) {
    std::lock_guard lock(g_sink_lock);
    g_sink = std::move(sink);
}

Json _run_local_pipeline(const std::string& audio_bytes, const Config& config, double /*audio_duration*/,
                         const std::string& audio_format, const std::string& template_prompt) {
    Json stt = transcriber()(audio_bytes, config, audio_format);
    const std::string raw = stt.is_object() ? string_of(stt.value("text", Json())) : "";
    if (text::strip(raw).empty()) {
        return stt;
    }
    if (redact::gliner_load_failed()) {
        throw std::runtime_error(refusal());
    }

    Json redaction = config.get("redaction");
    if (!redaction.is_object()) {
        redaction = Json::object();
    }
    // Anything but an explicit false keeps redaction on.
    const bool enabled =
        !(redaction.contains("enabled") && redaction["enabled"].is_boolean() && !redaction["enabled"].get<bool>());
    std::string to_send = raw;
    redact::EntityMap entity_map;
    if (enabled) {
        bool recogniser_used = false;
        std::tie(to_send, entity_map) = redact::redact(raw, redact::labels_from_json(redaction.value("labels", Json())),
                                                       paths::get_models_dir(), &recogniser_used);
        if (redact::gliner_load_failed() || !recogniser_used) {
            throw std::runtime_error(refusal());
        }
    }

    auto [provider, block] = api_key::get_active_provider_config(config.snapshot());
    std::string cleaned;
    try {
        cleaned = llm_providers::clean_text(to_send, provider, block, template_prompt, 30.0);
    } catch (const llm_providers::ProviderError& e) {
        log::warning("BYOK provider [{}] failed: {} — pasting redacted raw text", provider, e.what());
        cleaned = to_send;
    }

    auto [final_text, replaced] = redact::reconstitute(cleaned, entity_map);
    if (!entity_map.empty() && replaced == 0) {
        log::warning("LLM stripped all redaction tags — pasted text may be missing names. entity_map had {} items.",
                     entity_map.size());
    }

    const std::string model = block.is_object() ? string_of(block.value("model", Json())) : "";
    try {
        audit::add_entry(raw, to_send, entity_map, provider, model);
    } catch (const std::exception& e) {
        log::warning("audit write failed: {} — dictation continuing", e.what());
    }

    Json result = Json::object();
    result["text"] = final_text;
    result["raw"] = raw;
    const std::string language = string_of(stt.value("language", Json()));
    result["language"] = language.empty() ? "en" : language;
    const Json latency = stt.value("latency_ms", Json());
    result["latency_ms"] = latency.is_number() ? latency : Json(0);
    result["word_count"] = text::split_whitespace(final_text).size();
    result["engine"] = "local";
    result["redaction_count"] = entity_map.size();
    result["redaction_replaced"] = replaced;
    result["provider"] = provider;
    return result;
}

void _kickoff_local_models_download(const std::string& models_dir) {
    {
        std::lock_guard lock(g_download_lock);
        if (g_download_started) {
            return;
        }
        g_download_started = true;
    }
    start_daemon_thread("local-models-dl", [models_dir] {
        report("Downloading local models", "Whisper + GLiNER (~2.3 GB). Cloud mode keeps working in the meantime.");
        try {
            model_downloader::ensure_all(models_dir, "medium.en", nullptr);
            report("Local models ready", "Local mode is active from your next dictation.");
        } catch (const std::exception& e) {
            log::error_with_trace(e, "Model download failed: {}", e.what());
            report("Local model download failed", std::string(e.what()) + ". You can retry from the menu bar.");
            std::lock_guard lock(g_download_lock);
            g_download_started = false;
        } catch (...) {
            log::error("Model download failed: {}", "unknown error");
            report("Local model download failed", "unknown error. You can retry from the menu bar.");
            std::lock_guard lock(g_download_lock);
            g_download_started = false;
        }
    });
}

}  // namespace ombrel::app
