#pragma once
// The private-mode engines (Whisper speech recognition and the GLiNER recogniser) as the core
// sees them. They live in a library of their own, loaded on first use (engines_plugin.h), so
// that a program that never runs private mode never maps their numeric libraries.
//
// The library is built from the same tree as the program and exports one C function,
// ENGINES_ENTRY, which returns its engines. Objects cross the boundary as these interfaces;
// failures cross as std::exception (std::runtime_error and its kind).
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ombrel/base/log.h"
#include "ombrel/dictation/recogniser.h"

namespace ombrel {

// A loaded Whisper model. Immutable: transcribe() may run on several threads at once.
class SpeechModel {
  public:
    virtual ~SpeechModel() = default;
    // Recognises a whole recording (WAV or OGG/Opus bytes, recognised from the bytes) and
    // returns (text, language). An empty `language` lets the model detect it; the returned
    // language is empty when the model names none.
    virtual std::pair<std::string, std::string> transcribe(const std::string& audio_bytes,
                                                           const std::string& language) const = 0;
};

class PrivateEngines {
  public:
    virtual ~PrivateEngines() = default;
    // Loads a Whisper model folder (model.bin, config.json, vocabulary, tokenizer) in int8 or
    // float32. Throws std::runtime_error naming the file and the value at fault.
    virtual std::shared_ptr<const SpeechModel> load_speech_model(const std::string& folder, bool int8) = 0;
    // Loads the GLiNER model of a folder. Throws std::runtime_error as above.
    virtual std::unique_ptr<Recogniser> load_recogniser(const std::string& folder) = 0;
};

// What the program lends the library: its log, which the library's records join, and its CPU
// budget, the size of the one thread team both engines share (<= 0: the library measures it).
struct EngineHost {
    int abi = 0;
    void (*log)(log::Level level, std::string_view message) = nullptr;
    int threads = 0;
};

// Bumped whenever an interface above changes.
inline constexpr int ENGINES_ABI = 2;
inline constexpr const char* ENGINES_ENTRY = "ombrel_private_engines_v1";
// The entry's type: the engines, which live as long as the process.
using EnginesEntry = PrivateEngines* (*)(const EngineHost* host);

}  // namespace ombrel
