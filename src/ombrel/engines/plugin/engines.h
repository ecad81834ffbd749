#pragma once
// The Whisper and GLiNER engines behind the core's private-engine interfaces: what the engines
// library exports, and what a tool that links the engines in uses directly.
#include <memory>

#include "ombrel/dictation/private_engines.h"

namespace ombrel::gliner {
class Model;
}

namespace ombrel::engines {

// The engines of this process (one instance).
PrivateEngines& private_engines();

// A loaded GLiNER model as the redaction module's recogniser.
std::unique_ptr<Recogniser> make_recogniser(std::shared_ptr<const gliner::Model> model);

}  // namespace ombrel::engines
