#pragma once
// Local speech recognition: the entry point that the local pipeline calls. Turns one recording
// (WAV or OGG/Opus bytes) into a transcription result on this machine, through the back end in
// whisper_backend.h, which runs our Whisper engine on the model in <models>/whisper/<size>.
// Thread-safe: a warm-up thread and a dictation thread may call in at the same time.
#include <string>

#include "ombrel/dictation/recording.h"
#include "ombrel/settings/config.h"

namespace ombrel::stt_local {

// Returns {text, raw, language, latency_ms, word_count, engine: "local"} for `audio` (WAV or
// OGG/Opus). Reads stt.model_size, stt.compute and language from
// `config`. Throws std::runtime_error with the back end's message when the model is missing or
// damaged or the audio cannot be decoded. Silence gives an empty text, not an error.
Json transcribe(const Recording& audio, const Config& config);

// The configured Whisper size: `stt.model_size` of a configuration (a map holding "stt"), or
// "medium.en" when it is missing or not a text.
std::string model_size(const Json& config);
std::string model_size(const Config& config);

// Starts loading the configured model on a detached thread named "stt-local-warmup" and
// returns at once; a failure there is only logged.
void warm_up(const Config& config);

}  // namespace ombrel::stt_local
