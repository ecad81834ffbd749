#pragma once
// The back end of local speech recognition: loads Whisper model folders from the models
// directory into a process-wide cache keyed by (model size, device, compute type) and runs
// recognition on them. Our own engine, in the private-mode engines library (engines_plugin.h),
// stands in for CTranslate2; it calls itself "faster-whisper" in the log, like the back end it
// replaces. This build has no CUDA support: device "cuda" fails to load with a clear error.
// Thread-safe: concurrent callers loading the same key wait for one load.
#include <memory>
#include <string>
#include <utility>

#include "ombrel/dictation/private_engines.h"

namespace ombrel::whisper_backend {

inline constexpr const char* BACKEND_NAME = "faster-whisper";

// Recognises `audio_bytes` ("ogg" = OGG/Opus, anything else WAV) and returns (text, language).
// An empty language or "auto" lets the model detect it. The audio never touches the disk.
std::pair<std::string, std::string> transcribe_bytes(const std::string& audio_bytes,
                                                     const std::string& model_size = "medium.en",
                                                     const std::string& compute = "auto",
                                                     const std::string& language = "en",
                                                     const std::string& audio_format = "wav");

// Loads the model into the cache.
void warm_up(const std::string& model_size = "medium.en", const std::string& compute = "auto");

// The cached or newly loaded model. Throws std::runtime_error "Whisper {size} not yet
// downloaded. ..." when <models>/whisper/<size>/model.bin is absent, or the engines' error
// (the engines library missing, a damaged model).
std::shared_ptr<const SpeechModel> _ensure_model(const std::string& model_size, const std::string& compute);

// (device, compute type) for an stt.compute value (case-insensitive; empty means "auto").
std::pair<std::string, std::string> _resolve_device(const std::string& compute);

// Whether a usable CUDA device exists; always false on this build.
bool cuda_available();

}  // namespace ombrel::whisper_backend
