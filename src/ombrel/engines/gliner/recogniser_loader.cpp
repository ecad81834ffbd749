/*
 * Puts a loaded model behind the Recogniser interface. The loader picks a small thread count,
 * loads the model and wraps it; each prediction then passes straight through, and its entities are
 * moved into the interface's own type.
 */
#include "ombrel/engines/gliner/recogniser_loader.h"

#include <algorithm>
#include <thread>

#include "ombrel/engines/gliner/gliner.h"

namespace ombrel::gliner {

namespace {

class GlinerRecogniser : public Recogniser {
  public:
    explicit GlinerRecogniser(std::shared_ptr<const Model> model) : model_(std::move(model)) {}

    std::vector<RecognisedEntity> predict_entities(const std::string& text, const std::vector<std::string>& labels,
                                                   double threshold) override {
        std::vector<RecognisedEntity> out;
        for (auto& e : model_->predict_entities(text, labels, static_cast<float>(threshold))) {
            out.push_back(RecognisedEntity{e.start, e.end, std::move(e.text), std::move(e.label), e.score});
        }
        return out;
    }

  private:
    std::shared_ptr<const Model> model_;
};

}  // namespace

std::unique_ptr<Recogniser> load_recogniser(const std::string& model_folder) {
    // Dictation runs beside the speech recogniser: two BLAS threads keep one prediction fast
    // without taking the whole machine.
    const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 2u));
    // The count is 1 when the hardware reports 0 (unknown) or 2 threads, and 2 when it reports 8.
    // It is never 0, which LoadOptions would read as the engines' whole budget.
    return std::make_unique<GlinerRecogniser>(Model::load(model_folder, LoadOptions{threads}));
}

}  // namespace ombrel::gliner
