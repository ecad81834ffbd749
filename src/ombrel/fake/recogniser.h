#pragma once
// A recogniser for tests: finds fixed phrases in the text it is given, with a label each, and
// remembers every text it was asked about.
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ombrel/base/text.h"
#include "ombrel/dictation/recogniser.h"

namespace ombrel::fake {

class ScriptedRecogniser : public Recogniser {
  public:
    // (phrase, label) pairs; every occurrence of a phrase becomes an entity.
    explicit ScriptedRecogniser(std::vector<std::pair<std::string, std::string>> phrases)
        : phrases_(std::move(phrases)) {}

    std::vector<RecognisedEntity> predict_entities(const std::string& text, const std::vector<std::string>& labels,
                                                   double threshold) override {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(text);
            last_labels_ = labels;
            last_threshold_ = threshold;
        }
        std::vector<RecognisedEntity> out;
        for (const auto& [phrase, label] : phrases_) {
            std::size_t pos = 0;
            while ((pos = text.find(phrase, pos)) != std::string::npos) {
                const std::size_t start = text::code_point_count(text.substr(0, pos));
                out.push_back({start, start + text::code_point_count(phrase), phrase, label, 0.9});
                pos += phrase.size();
            }
        }
        return out;
    }

    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<std::string> last_labels() const {
        std::lock_guard lock(mutex_);
        return last_labels_;
    }
    double last_threshold() const {
        std::lock_guard lock(mutex_);
        return last_threshold_;
    }

  private:
    std::vector<std::pair<std::string, std::string>> phrases_;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
    std::vector<std::string> last_labels_;
    double last_threshold_ = 0.0;
};

}  // namespace ombrel::fake
