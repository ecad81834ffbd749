#pragma once
// The Whisper and GLiNER engines behind the core's private-engine interfaces: what the engines
// library exports, and what a tool that links the engines in uses directly.
#include <memory>

#include "ombrel/dictation/private_engines.h"

namespace ombrel::gliner {
class Model;
}
namespace ombrel::whisper {
class SileroVad;
}

namespace ombrel::engines {

// The engines of this process (one instance).
PrivateEngines& private_engines();

// The speech filter's network installed with the program (share/ombrel/vad), read once; null
// when its weights are missing or damaged (said once in the log): the filter then falls back to
// the energy detector.
std::shared_ptr<const whisper::SileroVad> installed_speech_filter();

// A loaded GLiNER model as the redaction module's recogniser.
std::unique_ptr<Recogniser> make_recogniser(std::shared_ptr<const gliner::Model> model);

}  // namespace ombrel::engines
