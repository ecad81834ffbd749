#pragma once
// PII redaction: numbered placeholders for personal data, in two layers (regular expressions for
// structured values, then the named-entity recogniser), and their reconstitution afterwards.
//
// The recogniser belongs to a Redactor, which the composition root makes once per program run:
// it is loaded lazily, once, under a lock; a failed load is remembered so that the local pipeline
// can refuse to send anything to the cloud (gliner_load_failed).
// All functions are thread-safe.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ombrel/dictation/recogniser.h"
#include "ombrel/settings/config.h"

namespace ombrel::redact {

inline constexpr const char* GLINER_MODEL_ID = "urchade/gliner_multi-v2.1";
inline constexpr double THRESHOLD = 0.5;

const std::vector<std::string>& DEFAULT_LABELS();

struct RegexPattern {
    std::string pattern;
    std::string prefix;
};
// The five structured patterns (EMAIL, PHONE, MEDICARE, DATE, POSTCODE), in the order applied.
const std::vector<RegexPattern>& REGEX_PATTERNS();

// Placeholder ("[PERSON_1]") to the exact text it replaced, in the order the placeholders were
// made. Kept in memory only.
using EntityMap = std::vector<std::pair<std::string, std::string>>;

// The redaction labels of a configuration value (`redaction.labels`): the strings of a list,
// DEFAULT_LABELS when the value is missing, not a list or empty.
std::vector<std::string> labels_from_json(const Json& value);

// The text with every placeholder of the map replaced by its value (longest placeholder first,
// one left-to-right scan, inserted values never rescanned) and the number of replacements.
std::pair<std::string, int> reconstitute(const std::string& text, const EntityMap& entity_map);

std::string _label_to_prefix(const std::string& label);

// The engine of the private-mode engines library, loaded with that library on first use.
RecogniserLoader engine_loader();

// The second layer's recogniser and its load state. Copies share one recogniser: the pipeline
// and the warm-up hold the same one, and a warm-up thread keeps it alive while it loads.
class Redactor {
  public:
    // `loader` loads the model; null means engine_loader().
    explicit Redactor(RecogniserLoader loader = nullptr);

    // The redacted text and its entity map. `labels` empty means DEFAULT_LABELS; `model_dir` is
    // the models folder (the recogniser loads from its `gliner` directory). Never throws for a
    // recogniser problem: a failed load or prediction leaves the regular-expression redaction.
    // `recogniser_used`, when given, tells whether the recogniser layer had a model in this very
    // call, so a caller can refuse regex-only output even if another thread's load succeeded since.
    std::pair<std::string, EntityMap> redact(const std::string& text, const std::vector<std::string>& labels,
                                             const std::string& model_dir, bool* recogniser_used = nullptr) const;

    // Starts loading the recogniser on a daemon thread "gliner-warmup"; returns at once.
    void warm_up(const std::string& model_dir) const;

    // True when a load has been attempted and no model is loaded.
    bool gliner_load_failed() const;
    // The text of the last load error, empty when there is none.
    std::string gliner_load_error_detail() const;

    // The loaded recogniser, loading it if needed; null when loading fails. The returned pointer
    // stays valid while any copy of this Redactor exists.
    Recogniser* _ensure_loaded(const std::string& model_dir) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ombrel::redact
