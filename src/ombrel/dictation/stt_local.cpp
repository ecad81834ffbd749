/*
 * Turns a recording into the result object by reading the stt settings, handing the bytes to the
 * Whisper back end and timing the call. The warm-up reads its settings through the same helper, so
 * it loads the model that a later transcription with an unchanged configuration finds in the back
 * end's cache. Back end failures pass through a transcription to its caller, whereas the warm-up
 * thread logs them.
 */
#include "ombrel/dictation/stt_local.h"

#include <chrono>
#include <exception>

#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/log.h"
#include "ombrel/base/text.h"
#include "ombrel/dictation/whisper_backend.h"

namespace ombrel::stt_local {

namespace {

struct SttSettings {
    std::string model_size = "medium.en";
    std::string compute = "auto";
};

// A value of the wrong type counts as missing: a model_size of 3 yields the fallback. An empty
// string is still a string and is returned as it is.
std::string string_of(const Json& block, const char* key, const std::string& fallback) {
    if (block.is_object() && block.contains(key) && block[key].is_string()) {
        return block[key].get<std::string>();
    }
    return fallback;
}

SttSettings settings_of(const Config& config) {
    SttSettings s;
    const Json stt = config.get("stt");
    s.model_size = string_of(stt, "model_size", s.model_size);
    s.compute = string_of(stt, "compute", s.compute);
    return s;
}

}  // namespace

std::string model_size(const Json& config) {
    return string_of(config.is_object() && config.contains("stt") ? config["stt"] : Json(), "model_size",
                     SttSettings{}.model_size);
}

std::string model_size(const Config& config) {
    return settings_of(config).model_size;
}

Json transcribe(const Recording& audio, const Config& config) {
    const std::string& audio_bytes = audio.bytes;
    // Started before the model is fetched, so the latency of a first call includes loading it or
    // waiting for a warm-up still in progress.
    const auto start = std::chrono::steady_clock::now();
    const SttSettings s = settings_of(config);
    const std::string language = config.language();
    const std::string format = audio_format_name(audio.format);
    const auto [recognised, backend_language] =
        whisper_backend::transcribe_bytes(audio_bytes, s.model_size, s.compute, language, format);
    const auto latency_ms = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    const auto word_count = static_cast<std::int64_t>(text::split_whitespace(recognised).size());
    log::info("Local STT: {} bytes → {} words ({}ms, {}, lang={})", audio_bytes.size(), word_count, latency_ms,
              whisper_backend::BACKEND_NAME, backend_language);
    Json result = Json::object();
    result["text"] = recognised;
    result["raw"] = recognised;
    // The back end already falls back to the requested language, so "en" is reached only when the
    // configured one is empty too.
    result["language"] =
        backend_language.empty() ? (language.empty() ? std::string("en") : language) : backend_language;
    result["latency_ms"] = latency_ms;
    result["word_count"] = word_count;
    result["engine"] = "local";
    return result;
}

void warm_up(const Config& config) {
    const SttSettings s = settings_of(config);
    // The settings are captured by value because the detached thread can outlive `config`.
    start_daemon_thread("stt-local-warmup", [s] {
        try {
            whisper_backend::warm_up(s.model_size, s.compute);
        } catch (const std::exception& e) {
            log::warning("Local STT warm-up failed ({})", e.what());
        } catch (...) {
            log::warning("Local STT warm-up failed (unknown error)");
        }
    });
}

}  // namespace ombrel::stt_local
