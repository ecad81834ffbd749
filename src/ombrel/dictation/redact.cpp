/*
 * Swaps personal data in a text for numbered placeholders and puts the originals back later.
 * Redactor::redact collects the regular-expression matches, settles overlaps and replaces them,
 * then gives the altered text to the recogniser and replaces the entities it reports. Both layers
 * work in code points, replace from right to left so that pending offsets stay valid, and share
 * one set of counters and one entity map. The compiled patterns serve the whole process, while the
 * recogniser and its load state sit in a State shared by the copies of a Redactor. reconstitute
 * needs only the text and the map.
 */
#include "ombrel/dictation/redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/log.h"
#include "ombrel/base/text.h"

#include "ombrel/dictation/engines_plugin.h"

namespace ombrel::redact {

namespace {

using CodePoints = std::vector<char32_t>;

// ---- Compiled patterns ----------------------------------------------------------------------

struct Compiled {
    pcre2_code* code = nullptr;
    std::string prefix;
};

// Owns the compiled form of each entry of REGEX_PATTERNS, in the same order. collect_matches walks
// them in that order, which later decides between two matches of the same range.
class CompiledPatterns {
  public:
    CompiledPatterns() {
        for (const auto& p : REGEX_PATTERNS()) {
            int err = 0;
            PCRE2_SIZE err_offset = 0;
            pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.pattern.data()), p.pattern.size(),
                                             PCRE2_UTF | PCRE2_UCP, &err, &err_offset, nullptr);
            // A pattern that does not compile is an error in the table itself, so it ends in a
            // logic_error naming the prefix. Skipping it would let that kind of value through
            // unredacted.
            if (code == nullptr) {
                PCRE2_UCHAR buf[256];
                pcre2_get_error_message(err, buf, sizeof buf);
                throw std::logic_error("redaction pattern " + p.prefix +
                                       " does not compile: " + reinterpret_cast<const char*>(buf));
            }
            // Without JIT support the interpreter gives the same matches, only slower.
            pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
            patterns_.push_back({code, p.prefix});
        }
    }
    ~CompiledPatterns() {
        for (auto& p : patterns_) {
            pcre2_code_free(p.code);
        }
    }
    // A copy would hold the same pcre2_code pointers, and two destructors would free them.
    CompiledPatterns(const CompiledPatterns&) = delete;
    CompiledPatterns& operator=(const CompiledPatterns&) = delete;

    const std::vector<Compiled>& patterns() const { return patterns_; }

  private:
    std::vector<Compiled> patterns_;
};

// Built at the first call, under the language's guard for function-local statics, and only read
// afterwards. Threads can match with the same compiled code at once because each collect_matches
// call creates its own match data.
const CompiledPatterns& compiled() {
    static const CompiledPatterns instance;
    return instance;
}

// ---- Helpers --------------------------------------------------------------------------------

struct Match {
    // Both offsets count code points, with the end exclusive, so they index a CodePoints vector
    // and not the UTF-8 bytes.
    std::size_t start;
    std::size_t end;
    std::string prefix;
    std::size_t order;  // collection order: pattern order, then scan order
};

std::string placeholder(const std::string& prefix, int n) {
    return "[" + prefix + "_" + std::to_string(n) + "]";
}

// Numbers start at 1 for each prefix. The counters live for one redact call, so each text is
// numbered afresh, and both layers continue one series: after a [DATE_1] from the patterns, the
// recogniser's first date is [DATE_2].
int next_number(std::vector<std::pair<std::string, int>>& counters, const std::string& prefix) {
    for (auto& [p, n] : counters) {
        if (p == prefix) {
            return ++n;
        }
    }
    counters.emplace_back(prefix, 1);
    return 1;
}

std::string slice(const CodePoints& cps, std::size_t start, std::size_t end) {
    return text::from_code_points(
        CodePoints(cps.begin() + static_cast<std::ptrdiff_t>(start), cps.begin() + static_cast<std::ptrdiff_t>(end)));
}

// Replaces start..end in place. The replacement may differ in length, so offsets after the range
// shift while those before it hold; the callers therefore work from the right.
void splice(CodePoints& cps, std::size_t start, std::size_t end, const std::string& replacement) {
    CodePoints rep = text::to_code_points(replacement);
    cps.erase(cps.begin() + static_cast<std::ptrdiff_t>(start), cps.begin() + static_cast<std::ptrdiff_t>(end));
    cps.insert(cps.begin() + static_cast<std::ptrdiff_t>(start), rep.begin(), rep.end());
}

// Every match of every pattern in code-point offsets. `utf8` is valid UTF-8 (it was re-encoded
// from code points), so PCRE2's UTF check cannot fail on it.
std::vector<Match> collect_matches(const std::string& utf8) {
    // Code-point offset of every byte that starts a character; PCRE2 only reports those.
    std::vector<std::size_t> cp_at(utf8.size() + 1, 0);
    // For "é@" the bytes are C3 A9 40: cp_at[0] is 0, the continuation byte at 1 gets no number of
    // its own, cp_at[2] is 1 and the end entry cp_at[3] is 2.
    std::size_t cp = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            cp_at[i] = cp++;
        }
    }
    // A match may end at the very end of the text, so the table needs this entry one past the last
    // byte.
    cp_at[utf8.size()] = cp;

    std::vector<Match> out;
    pcre2_match_data* md = nullptr;
    for (const auto& pat : compiled().patterns()) {
        md = pcre2_match_data_create_from_pattern(pat.code, nullptr);
        if (md == nullptr) {
            throw std::bad_alloc();
        }
        PCRE2_SIZE pos = 0;
        uint32_t options = 0;
        while (pos <= utf8.size()) {
            int rc = pcre2_match(pat.code, reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(), pos, options, md,
                                 nullptr);
            if (rc == PCRE2_ERROR_NOMATCH) {
                break;
            }
            // Any other error throws instead of returning the matches found so far. redact does
            // not catch it, so its caller gets no partly redacted text.
            if (rc < 0) {
                pcre2_match_data_free(md);
                throw std::runtime_error("regular expression match failed (" + std::to_string(rc) + ")");
            }
            PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            if (ov[1] > ov[0]) {
                out.push_back({cp_at[ov[0]], cp_at[ov[1]], pat.prefix, out.size()});
                // The next search starts where this match ended, so matches of one pattern never
                // overlap. Matches of different patterns can, and redact settles those.
                pos = ov[1];
                // The first call, from offset 0, has checked the whole text, and pos stays on a
                // character boundary, so later calls can skip the check.
                options = PCRE2_NO_UTF_CHECK;
            } else {
                // An empty match: move on by one character (none of our patterns can match empty).
                pos = ov[1] + 1;
                while (pos < utf8.size() && (static_cast<unsigned char>(utf8[pos]) & 0xC0) == 0x80) {
                    ++pos;
                }
                options = PCRE2_NO_UTF_CHECK;
            }
        }
        pcre2_match_data_free(md);
        md = nullptr;
    }
    return out;
}

}  // namespace

const std::vector<std::string>& DEFAULT_LABELS() {
    static const std::vector<std::string> labels = {
        "patient name",     "person name",           "doctor name",     "date of birth",
        "appointment date", "phone number",          "email address",   "street address",
        "medicare number",  "medical record number", "medication name",
    };
    return labels;
}

// The order decides ties: 0412345678 fits both PHONE (4+3+3 digits) and MEDICARE (4+5+1) with the
// same start and length. The stable sort in redact keeps collection order there, so PHONE, listed
// earlier, wins.
const std::vector<RegexPattern>& REGEX_PATTERNS() {
    static const std::vector<RegexPattern> patterns = {
        {R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", "EMAIL"},
        {R"((?:\+61[\s-]?\d{1,2}[\s-]?\d{3,4}[\s-]?\d{3,4})|(?:\b04\d{2}[\s-]?\d{3}[\s-]?\d{3}\b)|(?:\(0[2378]\)[\s-]?\d{4}[\s-]?\d{4}))",
         "PHONE"},
        {R"(\b\d{4}[\s-]?\d{5}[\s-]?\d{1}\b)", "MEDICARE"},
        {R"(\b\d{1,2}[/-]\d{1,2}[/-]\d{2,4}\b)", "DATE"},
        {R"(\b(?:NSW|VIC|QLD|WA|SA|TAS|ACT|NT)\s+\d{4}\b)", "POSTCODE"},
    };
    return patterns;
}

// Compares the whole label, ignoring ASCII case. Labels can share a prefix, so patient and doctor
// names draw numbers from one PERSON series. A label outside the table is still redacted, as
// ENTITY.
std::string _label_to_prefix(const std::string& label) {
    static const std::vector<std::pair<std::string, std::string>> prefix_map = {
        {"patient name", "PERSON"},       {"person name", "PERSON"},         {"doctor name", "PERSON"},
        {"date of birth", "DATE"},        {"appointment date", "DATE"},      {"phone number", "PHONE"},
        {"email address", "EMAIL"},       {"street address", "ADDRESS"},     {"medicare number", "MEDICARE"},
        {"medical record number", "MRN"}, {"medication name", "MEDICATION"},
    };
    const std::string key = text::lower_ascii(label);
    for (const auto& [l, p] : prefix_map) {
        if (l == key) {
            return p;
        }
    }
    return "ENTITY";
}

// Entries that are not strings are skipped, so a list holding only numbers comes out empty and
// gives the defaults too.
std::vector<std::string> labels_from_json(const Json& value) {
    std::vector<std::string> labels;
    if (value.is_array()) {
        for (const auto& v : value) {
            if (v.is_string()) {
                labels.push_back(v.get<std::string>());
            }
        }
    }
    return labels.empty() ? DEFAULT_LABELS() : labels;
}

// The engines library is reached inside the lambda, so it is not asked for until _ensure_loaded
// calls the loader.
RecogniserLoader engine_loader() {
    return [](const std::string& folder) { return engines_plugin::engines().load_recogniser(folder); };
}

struct Redactor::State {
    RecogniserLoader loader;
    std::mutex load_lock;
    std::unique_ptr<Recogniser> owned;  // guarded by load_lock; set once, never replaced
    // Points at the object in owned and lets callers find a loaded model without taking load_lock.
    // It changes once, from null to the model.
    std::atomic<Recogniser*> model{nullptr};
    std::atomic<bool> attempted{false};
    mutable std::mutex error_lock;  // guards error only; readers never take the load lock
    std::string error;

    void set_error(std::string e) {
        std::lock_guard lock(error_lock);
        error = std::move(e);
    }
};

Redactor::Redactor(RecogniserLoader loader) : state_(std::make_shared<State>()) {
    state_->loader = loader ? std::move(loader) : engine_loader();
}

// The usual call returns from the first check without locking. The folder matters only to the call
// that does the loading: once a model is there, a different model_dir still returns that one.
Recogniser* Redactor::_ensure_loaded(const std::string& model_dir) const {
    State& st = *state_;
    if (Recogniser* m = st.model.load(std::memory_order_acquire)) {
        return m;
    }
    std::lock_guard lock(st.load_lock);
    // Another thread may have finished loading while this one waited for the lock. Without the
    // second check the model would be loaded again, and owned replaced under pointers already
    // handed out.
    if (Recogniser* m = st.model.load(std::memory_order_acquire)) {
        return m;
    }
    log::info("Loading GLiNER {} …", GLINER_MODEL_ID);
    try {
        std::unique_ptr<Recogniser> model = st.loader((std::filesystem::path(model_dir) / "gliner").string());
        // A loader that returns null takes the same path as one that throws, through the handlers
        // below.
        if (!model) {
            throw std::runtime_error("the recogniser loader returned no model");
        }
        st.owned = std::move(model);
        st.set_error("");
        st.attempted.store(true, std::memory_order_release);
        log::info("GLiNER loaded");
        // The release store pairs with the acquire loads above: a thread that sees the pointer
        // also sees the finished model behind it.
        st.model.store(st.owned.get(), std::memory_order_release);
        return st.owned.get();
    } catch (const std::exception& e) {
        log::error("GLiNER load failed: {} — caller must refuse cloud LLM call", e.what());
        st.set_error(e.what());
    } catch (...) {
        log::error("GLiNER load failed: {} — caller must refuse cloud LLM call", "unknown error");
        st.set_error("unknown error");
    }
    // The model pointer is still null after a failure, so the next call runs the loader again.
    st.attempted.store(true, std::memory_order_release);
    return nullptr;
}

// A missing model alone is not a failure: before the first load attempt this returns false.
bool Redactor::gliner_load_failed() const {
    return state_->attempted.load(std::memory_order_acquire) &&
           state_->model.load(std::memory_order_acquire) == nullptr;
}

std::string Redactor::gliner_load_error_detail() const {
    std::lock_guard lock(state_->error_lock);
    return state_->error;
}

// The thread drops the returned pointer; a failure shows up through gliner_load_failed and
// gliner_load_error_detail.
void Redactor::warm_up(const std::string& model_dir) const {
    start_daemon_thread("gliner-warmup", [self = *this, model_dir] { self._ensure_loaded(model_dir); });
}

std::pair<std::string, EntityMap> Redactor::redact(const std::string& input, const std::vector<std::string>& labels_in,
                                                   const std::string& model_dir, bool* recogniser_used) const {
    if (recogniser_used != nullptr) {
        *recogniser_used = false;
    }
    // Blank text comes back as given with an empty map, and the recogniser is neither loaded nor
    // asked.
    if (text::strip(input).empty()) {
        return {input, {}};
    }
    const std::vector<std::string>& labels = labels_in.empty() ? DEFAULT_LABELS() : labels_in;
    std::vector<std::pair<std::string, int>> counters;
    EntityMap entity_map;

    // Layer 1: the structured patterns, on the unchanged text.
    CodePoints cps = text::to_code_points(input);
    // The patterns run on the re-encoded code points, not on the raw input, so the offsets they
    // yield are sure to index cps.
    std::vector<Match> matches = collect_matches(text::from_code_points(cps));
    // Earliest start first and, at the same start, the longest first, so that the pass below
    // prefers it.
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.start != b.start) {
            return a.start < b.start;
        }
        return (a.end - a.start) > (b.end - b.start);
    });
    std::vector<Match> kept;
    // Keeps a match only if it begins at or after the end of the last one kept. Of 0..10, 4..12
    // and 10..15 the second is dropped and the third stays, since ends are exclusive.
    for (const auto& m : matches) {
        if (kept.empty() || m.start >= kept.back().end) {
            kept.push_back(m);
        }
    }
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        const std::string ph = placeholder(it->prefix, next_number(counters, it->prefix));
        entity_map.emplace_back(ph, slice(cps, it->start, it->end));
        splice(cps, it->start, it->end, ph);
    }

    // Layer 2: the recogniser, on the text as layer 1 left it.
    Recogniser* model = _ensure_loaded(model_dir);
    // Without a model the caller gets the pattern layer's result, and recogniser_used stays false
    // to tell it so.
    if (model == nullptr) {
        return {text::from_code_points(cps), entity_map};
    }
    if (recogniser_used != nullptr) {
        *recogniser_used = true;
    }
    try {
        std::vector<RecognisedEntity> entities =
            model->predict_entities(text::from_code_points(cps), labels, THRESHOLD);
        std::stable_sort(entities.begin(), entities.end(),
                         [](const RecognisedEntity& a, const RecognisedEntity& b) { return a.start > b.start; });
        // Replacing from the right leaves everything before `limit` at its original offset.
        std::size_t limit = cps.size();
        for (const auto& e : entities) {
            if (e.start > e.end || e.end > cps.size()) {
                throw std::out_of_range("entity span " + std::to_string(e.start) + ".." + std::to_string(e.end) +
                                        " outside the text of " + std::to_string(cps.size()) + " characters");
            }
            // A span reaching into one already replaced keeps only its part before it.
            const std::size_t end = std::min(e.end, limit);
            // Nothing is left of a span that starts at or after limit. Of 10..20 and 5..12, the
            // first is replaced and sets limit to 10, so the second shrinks to 5..10; a second
            // span starting at 10 would be dropped here.
            if (e.start >= end) {
                continue;
            }
            // The covered text itself is recorded, so reconstitution restores exactly what left.
            const std::string covered = slice(cps, e.start, end);
            // The recogniser reads text that already holds placeholders and may report one, such
            // as [DATE_1], as an entity. Replacing it again would nest it in a second placeholder,
            // and reconstitute does not rescan the values it inserts.
            if (covered.size() >= 2 && covered.front() == '[' && covered.back() == ']') {
                continue;
            }
            const std::string prefix = _label_to_prefix(e.label);
            const std::string ph = placeholder(prefix, next_number(counters, prefix));
            entity_map.emplace_back(ph, covered);
            splice(cps, e.start, end, ph);
            limit = e.start;
        }
    } catch (const std::exception& e) {
        // Entities replaced before the exception stay replaced, and their map entries stay too, so
        // the returned text and map still belong together.
        log::warning("GLiNER pass failed ({}) — proceeding with regex-only redaction", e.what());
    }
    return {text::from_code_points(cps), entity_map};
}

std::pair<std::string, int> reconstitute(const std::string& input, const EntityMap& entity_map) {
    if (entity_map.empty()) {
        return {input, 0};
    }
    std::vector<const std::pair<std::string, std::string>*> order;
    for (const auto& entry : entity_map) {
        // An empty key would match at every position without moving the scan forward, so the loop
        // would never end.
        if (!entry.first.empty()) {
            order.push_back(&entry);
        }
    }
    // Matters when one key begins another: with "ab" and "abc" in the map, the text "abc" must
    // meet the longer key first.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return a->first.size() > b->first.size(); });
    // Lets the scan pass over bytes that begin no key without comparing any. The casts to unsigned
    // char keep bytes above 127 from becoming negative indexes.
    bool first_byte[256] = {};
    for (const auto* entry : order) {
        first_byte[static_cast<unsigned char>(entry->first[0])] = true;
    }
    std::string out;
    out.reserve(input.size());
    int count = 0;
    std::size_t i = 0;
    while (i < input.size()) {
        const std::pair<std::string, std::string>* hit = nullptr;
        for (const auto* entry : order) {
            if (!first_byte[static_cast<unsigned char>(input[i])]) {
                break;
            }
            if (input.compare(i, entry->first.size(), entry->first) == 0) {
                hit = entry;
                break;
            }
        }
        if (hit != nullptr) {
            // The value goes straight to the output and the scan resumes after the placeholder in
            // the input. A placeholder that occurs twice is restored and counted twice; one that
            // is absent changes nothing.
            out += hit->second;
            i += hit->first.size();
            ++count;
        } else {
            out += input[i];
            ++i;
        }
    }
    return {out, count};
}

}  // namespace ombrel::redact
