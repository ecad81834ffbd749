#pragma once
// PII redaction: numbered placeholders for personal data, in two layers (regular expressions for
// structured values, then the named-entity recogniser), and their reconstitution afterwards.
//
// The recogniser is loaded lazily, once, under a lock; a failed load is remembered so that the
// local pipeline can refuse to send anything to the cloud (gliner_load_failed).
// All functions are thread-safe.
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

// The redacted text and its entity map. `labels` empty means DEFAULT_LABELS; `model_dir` is the
// models folder (the recogniser loads from its `gliner` directory). Never throws for a
// recogniser problem: a failed load or prediction leaves the regular-expression redaction.
// `recogniser_used`, when given, tells whether the recogniser layer had a model in this very
// call, so a caller can refuse regex-only output even if another thread's load succeeded since.
std::pair<std::string, EntityMap> redact(const std::string& text, const std::vector<std::string>& labels,
                                         const std::string& model_dir, bool* recogniser_used = nullptr);

// The redaction labels of a configuration value (`redaction.labels`): the strings of a list,
// DEFAULT_LABELS when the value is missing, not a list or empty.
std::vector<std::string> labels_from_json(const Json& value);

// The text with every placeholder of the map replaced by its value (longest placeholder first,
// one left-to-right scan, inserted values never rescanned) and the number of replacements.
std::pair<std::string, int> reconstitute(const std::string& text, const EntityMap& entity_map);

// Starts loading the recogniser on a daemon thread "gliner-warmup"; returns at once.
void warm_up(const std::string& model_dir);

// True when a load has been attempted and no model is loaded.
bool gliner_load_failed();
// The text of the last load error, empty when there is none.
std::string gliner_load_error_detail();

std::string _label_to_prefix(const std::string& label);

// The loaded recogniser, loading it if needed; null when loading fails. The returned pointer
// stays valid for the life of the process.
Recogniser* _ensure_loaded(const std::string& model_dir);

// The function that loads the model. The default is the engine built into this program, or,
// when none is, a loader that fails with a message saying so. Tests install their own.
void set_recogniser_loader(RecogniserLoader loader);
// Forgets the loaded model and the failure state (tests only; not safe while redacting).
void _reset_for_tests();

}  // namespace ombrel::redact
