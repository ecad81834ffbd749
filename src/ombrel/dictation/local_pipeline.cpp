/*
 * Takes one recording through recognition, redaction, clean-up, reconstitution and audit, strictly
 * in that order. The same entity map travels from the redactor to reconstitution and the audit, so
 * the placeholders in the cleaned text can be matched to the names they replaced. A recogniser
 * that isn't available ends the run by exception before the provider is called, whereas a provider
 * or audit failure only degrades the result.
 */
#include "ombrel/dictation/local_pipeline.h"

#include <stdexcept>

#include "ombrel/base/json_store.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/base/text.h"
#include "ombrel/dictation/llm_providers.h"
#include "ombrel/dictation/redact.h"
#include "ombrel/settings/api_key.h"
#include "ombrel/settings/audit.h"

namespace ombrel::app {

namespace {

std::string refusal(const redact::Redactor& redactor) {
    return "PII redaction model failed to load: " + redactor.gliner_load_error_detail() +
           ". Refusing to send transcript to cloud.";
}

}  // namespace

Json _run_local_pipeline(const Recording& audio, const Config& config, const std::string& template_prompt,
                         const LocalTranscriber& transcribe, const redact::Redactor& redactor, audit::Audit& audit,
                         const llm_providers::Endpoints& endpoints) {
    Json stt = transcribe(audio, config);
    const std::string raw = json_store::text_member(stt, "text");
    // Text that is only whitespace counts as silence and returns before the model check, so a
    // silent recording never raises the refusal.
    if (text::strip(raw).empty()) {
        return stt;
    }
    // A load that failed earlier (the warm-up, a previous dictation) is tried again here, so a
    // repaired model file lifts the refusal without a restart.
    if (redactor.gliner_load_failed() && redactor._ensure_loaded(paths::get_models_dir()) == nullptr) {
        throw std::runtime_error(refusal(redactor));
    }

    Json redaction = config.get("redaction");
    // A missing or malformed setting becomes an empty object, which leaves redaction on with the
    // labels unset. The string "false" or the number 0 under "enabled" also leaves it on.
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
        std::tie(to_send, entity_map) =
            redactor.redact(raw, redact::labels_from_json(redaction.value("labels", Json())), paths::get_models_dir(),
                            &recogniser_used);
        // Checked again after the call, because redact reports only now whether the recogniser
        // took part in this text.
        if (redactor.gliner_load_failed() || !recogniser_used) {
            throw std::runtime_error(refusal(redactor));
        }
    }

    auto [provider, block] = api_key::get_active_provider_config(config.snapshot());
    std::string cleaned;
    try {
        cleaned = llm_providers::clean_text(to_send, provider, block, template_prompt, 30.0, endpoints);
    } catch (const llm_providers::ProviderError& e) {
        log::warning("BYOK provider [{}] failed: {} — pasting redacted raw text", provider, e.what());
        // Falls back to to_send rather than raw, so reconstitution and the audit work on the same
        // text the provider was given.
        cleaned = to_send;
    }

    auto [final_text, replaced] = redact::reconstitute(cleaned, entity_map);
    // With an empty map, zero replacements is the normal outcome and needs no warning.
    if (!entity_map.empty() && replaced == 0) {
        log::warning("LLM stripped all redaction tags — pasted text may be missing names. entity_map had {} items.",
                     entity_map.size());
    }

    const std::string model = json_store::text_member(block, "model");
    bool audit_saved = true;
    try {
        audit.add_entry(raw, to_send, entity_map, provider, model);
    } catch (const std::exception& e) {
        log::warning("audit write failed: {} — dictation continuing", e.what());
        // Only a SaveError sets the flag for the caller; any other audit exception is just logged.
        audit_saved = dynamic_cast<const json_store::SaveError*>(&e) == nullptr;
    }

    Json result = Json::object();
    if (!audit_saved) {
        result["audit_error"] = "not_saved";  // the caller tells the user
    }
    result["text"] = final_text;
    result["raw"] = raw;
    const std::string language = json_store::text_member(stt, "language");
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

}  // namespace ombrel::app
