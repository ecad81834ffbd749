/*
 * Resolves a size and a compute setting to a cache key, loads the model for that key once, and
 * runs recognition on it. The first caller for a key publishes a future and then loads on its own
 * thread; callers arriving meanwhile wait on that future and share its model or its failure. A
 * loaded model stays cached for the life of the process, while a failed load is removed so that it
 * can be tried again.
 */
#include "ombrel/dictation/whisper_backend.h"

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/base/text.h"
#include "ombrel/dictation/engines_plugin.h"

namespace ombrel::whisper_backend {

namespace {

using Key = std::tuple<std::string, std::string, std::string>;
using ModelPtr = std::shared_ptr<const SpeechModel>;

// An entry is a future rather than a model, so it may stand for a load that is still running. The
// mutex guards the map, not the loading.
struct Cache {
    std::mutex mutex;
    std::map<Key, std::shared_future<ModelPtr>> models;
};

Cache& cache() {
    static Cache c;
    return c;
}

// A size names one folder under <models>/whisper; anything that would leave it is no size.
bool plain_name(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

ModelPtr load(const std::string& dir, const std::string& model_size, const std::string& device,
              const std::string& compute_type) {
    if (device == "cuda") {
        throw std::runtime_error("Whisper " + model_size +
                                 " cannot be loaded on cuda: this build has no CUDA support (set stt.compute to cpu)");
    }
    // The flag is true for int8, the type that `_resolve_device` pairs with the cpu.
    return engines_plugin::engines().load_speech_model(dir, compute_type != "float32");
}

}  // namespace

bool cuda_available() {
    return false;
}

std::pair<std::string, std::string> _resolve_device(const std::string& compute) {
    std::string c = text::lower_ascii(compute);
    if (c.empty()) {
        c = "auto";
    }
    if (c == "cpu") {
        return {"cpu", "int8"};
    }
    if (c == "cuda") {
        // An explicit "cuda" is kept even without a GPU, so that `load` reports the problem
        // instead of quietly using the cpu. Only "auto" consults the probe.
        return {"cuda", "float16"};
    }
    if (c == "auto") {
        bool gpu = false;
        try {
            gpu = cuda_available();
        } catch (...) {
            gpu = false;
        }
        return gpu ? std::pair<std::string, std::string>{"cuda", "float16"}
                   : std::pair<std::string, std::string>{"cpu", "int8"};
    }
    // An unknown value, such as a misspelt one, runs on the cpu rather than failing.
    return {"cpu", "int8"};
}

std::shared_ptr<const SpeechModel> _ensure_model(const std::string& model_size, const std::string& compute) {
    const std::string dir = paths::get_models_dir() + "/whisper/" + model_size;
    std::error_code ec;
    // The name is tested first, so a size like "../x" never reaches the disk. The error code keeps
    // a failed file query from throwing; it counts as absent. This runs before the cache lookup,
    // so a model whose file has been deleted is refused even while cached.
    if (!plain_name(model_size) || !std::filesystem::is_regular_file(dir + "/model.bin", ec)) {
        throw std::runtime_error("Whisper " + model_size +
                                 " not yet downloaded. The app will download it in the background; cloud-mode "
                                 "fallback is in effect for now.");
    }
    const auto [device, compute_type] = _resolve_device(compute);
    // The key holds the resolved pair, not the raw setting: "auto", "CPU" and "cpu" all give (cpu,
    // int8) here and share one loaded model.
    const Key key{model_size, device, compute_type};
    std::promise<ModelPtr> promise;
    std::shared_future<ModelPtr> future;
    bool loader = false;
    {
        // Looking up and inserting under one lock makes exactly one caller the loader. The lock
        // ends before the slow load, so other keys are not held up.
        std::lock_guard lock(cache().mutex);
        auto it = cache().models.find(key);
        if (it != cache().models.end()) {
            future = it->second;
        } else {
            future = promise.get_future().share();
            cache().models.emplace(key, future);
            loader = true;
        }
    }
    if (!loader) {
        return future.get();  // waits for a load another thread started; rethrows its failure
    }
    log::info("Loading {} {} on {} ({})…", BACKEND_NAME, model_size, device, compute_type);
    try {
        ModelPtr model = load(dir, model_size, device, compute_type);
        promise.set_value(model);
        return model;
    } catch (...) {
        {
            // Nothing is cached after a failure: the next call tries again.
            std::lock_guard lock(cache().mutex);
            cache().models.erase(key);
        }
        // Waiters are woken only after the key is gone; in the other order, one that retried at
        // once could pick up the same failed future.
        promise.set_exception(std::current_exception());
        throw;
    }
}

void warm_up(const std::string& model_size, const std::string& compute) {
    _ensure_model(model_size, compute);
}

std::pair<std::string, std::string> transcribe_bytes(const std::string& audio_bytes, const std::string& model_size,
                                                     const std::string& compute, const std::string& language,
                                                     const std::string& audio_format) {
    (void)audio_format;  // libsndfile recognises WAV and OGG/Opus from the bytes themselves
    const auto model = _ensure_model(model_size, compute);
    const bool detect = language.empty() || text::lower_ascii(language) == "auto";
    auto [recognised, recognised_language] = model->transcribe(audio_bytes, detect ? "" : language);
    // When the model names no language the requested one is returned unchanged, so "auto" can come
    // back as "auto".
    return {std::move(recognised), recognised_language.empty() ? language : std::move(recognised_language)};
}

}  // namespace ombrel::whisper_backend
