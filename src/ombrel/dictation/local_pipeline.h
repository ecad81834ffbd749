#pragma once
// The private path of one dictation: local recognition, redaction, clean-up of the redacted text
// by the user's provider, reconstitution and the privacy audit.
//
// Promise: either redacted text goes to the provider or nothing leaves the machine. When the
// recogniser failed to load, _run_local_pipeline tries the load again and, when that fails too,
// throws before any request is made.
#include <functional>
#include <string>

#include "ombrel/dictation/llm_providers.h"
#include "ombrel/dictation/recording.h"
#include "ombrel/dictation/redact.h"
#include "ombrel/settings/audit.h"
#include "ombrel/settings/config.h"

namespace ombrel::app {

// The local recogniser the pipeline calls (stt_local::transcribe in the program).
using LocalTranscriber = std::function<Json(const Recording& audio, const Config& config)>;

// One local dictation. Returns a transcription result (text, raw, language, latency_ms,
// word_count, engine "local", redaction_count, redaction_replaced, provider), or the recognition
// result unchanged for silence. Throws std::exception (the refusal, a recognition failure, any
// unexpected error): the caller cancels the dictation and never retries it through the cloud.
// `template_prompt` empty means the default clean-up prompt; `redactor` holds the recogniser of
// this program run; the dictation is recorded in `audit`; `endpoints` are where the vendors' APIs answer.
Json _run_local_pipeline(const Recording& audio, const Config& config, const std::string& template_prompt,
                         const LocalTranscriber& transcribe, const redact::Redactor& redactor, audit::Audit& audit,
                         const llm_providers::Endpoints& endpoints = llm_providers::vendor_endpoints());

}  // namespace ombrel::app
