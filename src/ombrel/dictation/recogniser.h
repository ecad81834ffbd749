#pragma once
// The zero-shot named-entity recogniser behind the second redaction layer.
//
// `redact` asks a loaded recogniser for the entities of one text; the GLiNER engine implements
// this interface. Keeping it abstract lets the redaction module own loading, its lock and its
// failure state, while tests put a scripted recogniser in place of the model.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ombrel {

// One entity found in a text. Offsets count Unicode code points of the text given to
// predict_entities; `end` is exclusive and `text` is exactly the code points [start, end).
struct RecognisedEntity {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text;
    std::string label;  // one of the labels asked for
    double score = 0.0;
};

// A loaded model. One instance serves every dictation for the life of the process, so
// predict_entities must be safe to call from several threads at once (an implementation that
// cannot run two predictions together serialises them itself).
class Recogniser {
  public:
    virtual ~Recogniser() = default;

    // The entities of `text` for `labels` whose score exceeds `threshold`, flat (no two spans
    // overlap), ordered by start. The whole text is given in one call, however long: an
    // implementation with an input limit must cover all of it (for example by chunking), never
    // drop the part past the limit. Throws std::exception on failure.
    virtual std::vector<RecognisedEntity> predict_entities(const std::string& text,
                                                           const std::vector<std::string>& labels,
                                                           double threshold) = 0;
};

// Loads the model from a folder (the models folder's `gliner` directory). Throws
// std::exception with a message that says what is wrong (missing file, damaged tensor, ...).
using RecogniserLoader = std::function<std::unique_ptr<Recogniser>(const std::string& model_folder)>;

}  // namespace ombrel
