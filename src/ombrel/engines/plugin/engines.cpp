/*
 * Adapts the Whisper and GLiNER models to the interfaces the core calls. A process-wide engines
 * object loads a model from a folder and wraps it in an adapter that shares ownership of it. The
 * speech adapter decodes audio bytes, transcribes them with the shared speech filter and returns
 * text with its language; the recogniser adapter converts entities field by field. The filter is
 * read when first asked for, which loading a speech model does.
 */
#include "ombrel/engines/plugin/engines.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/base/text.h"
#include "ombrel/engines/gliner/gliner.h"
#include "ombrel/engines/whisper/audio.h"
#include "ombrel/engines/whisper/silero.h"
#include "ombrel/engines/whisper/whisper.h"

namespace ombrel::engines {

namespace {

class WhisperSpeechModel : public SpeechModel {
  public:
    explicit WhisperSpeechModel(std::shared_ptr<const whisper::Model> model)
        : model_(std::move(model)), vad_(installed_speech_filter()) {}

    std::pair<std::string, std::string> transcribe(const std::string& audio_bytes,
                                                   const std::string& language) const override {
        // Throws AudioError on empty or undecodable bytes, before the model is run.
        const std::vector<float> audio = whisper::decode_audio(audio_bytes);
        whisper::TranscribeOptions options;
        // An empty language leaves the option at its default; the language returned is the one in
        // the result, not this argument.
        if (!language.empty()) {
            options.language = language;
        }
        // Pauses of half a second and more are cut before recognition.
        options.vad_filter = true;
        options.vad.min_silence_duration_ms = 500;
        // May be null, when the filter's weights could not be loaded; filtering stays on all the
        // same.
        options.vad_model = vad_;
        const whisper::Transcription result = whisper::transcribe(*model_, audio, options);
        std::string joined;
        // Segments are joined with no separator, so spacing between them must come from their own
        // text; strip then trims only the outer ends.
        for (const auto& segment : result.segments) {
            joined += segment.text;
        }
        return {text::strip(joined), result.language};
    }

  private:
    std::shared_ptr<const whisper::Model> model_;
    std::shared_ptr<const whisper::SileroVad> vad_;
};

// Long texts are chunked by the engine.
class GlinerRecogniser : public Recogniser {
  public:
    explicit GlinerRecogniser(std::shared_ptr<const gliner::Model> model) : model_(std::move(model)) {}

    std::vector<RecognisedEntity> predict_entities(const std::string& text, const std::vector<std::string>& labels,
                                                   double threshold) override {
        std::vector<RecognisedEntity> out;
        // The threshold is narrowed to float here, so scores are compared with the nearest float
        // to the caller's double.
        for (auto& e : model_->predict_entities(text, labels, static_cast<float>(threshold))) {
            out.push_back({e.start, e.end, std::move(e.text), std::move(e.label), e.score});
        }
        return out;
    }

  private:
    std::shared_ptr<const gliner::Model> model_;
};

class Engines : public PrivateEngines {
  public:
    std::shared_ptr<const SpeechModel> load_speech_model(const std::string& folder, bool int8) override {
        whisper::ModelOptions options;
        options.compute = int8 ? whisper::ComputeType::Int8 : whisper::ComputeType::Float32;
        return std::make_shared<WhisperSpeechModel>(whisper::Model::load(folder, options));
    }

    std::unique_ptr<Recogniser> load_recogniser(const std::string& folder) override {
        return make_recogniser(gliner::Model::load(folder));
    }
};

}  // namespace

std::shared_ptr<const whisper::SileroVad> installed_speech_filter() {
    // The static's initialiser runs once, even with concurrent first callers, and a null result is
    // kept too: weights repaired later are not seen until the process restarts. An exception other
    // than ModelError leaves the static unset, so the next call tries again.
    static const std::shared_ptr<const whisper::SileroVad> vad = []() -> std::shared_ptr<const whisper::SileroVad> {
        const std::string path = paths::get_resources_dir() + "/vad/silero_vad_v6.bin";
        try {
            auto loaded = whisper::SileroVad::load(path);
            log::info("Speech filter loaded from {}", path);
            return loaded;
        } catch (const whisper::ModelError& e) {
            log::warning("Speech filter weights unusable ({}); using the energy detector", e.what());
            return nullptr;
        }
    }();
    return vad;
}

PrivateEngines& private_engines() {
    static Engines engines;
    return engines;
}

std::unique_ptr<Recogniser> make_recogniser(std::shared_ptr<const gliner::Model> model) {
    return std::make_unique<GlinerRecogniser>(std::move(model));
}

}  // namespace ombrel::engines
