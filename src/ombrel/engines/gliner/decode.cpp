/*
 * Turns a grid of span logits into spans that share no word: decode_flat gathers the cells above
 * the threshold and hands them to greedy_flat, where the higher score wins and, on a tie, the
 * earlier candidate.
 */
#include "ombrel/engines/gliner/decode.h"

#include <algorithm>

#include "ombrel/engines/gliner/kernels.h"

namespace ombrel::gliner {

namespace {

bool overlaps(const WordSpan& a, const WordSpan& b) {
    if (a.start == b.start && a.end == b.end) {
        return true;
    }
    // Ends are inclusive, so words 2-4 and 4-6 clash while 2-4 and 5-6 do not.
    return !(a.start > b.end || b.start > a.end);
}

}  // namespace

std::vector<WordSpan> greedy_flat(std::vector<WordSpan> spans) {
    std::stable_sort(spans.begin(), spans.end(),
                     [](const WordSpan& a, const WordSpan& b) { return a.score > b.score; });
    std::vector<WordSpan> kept;
    for (const auto& s : spans) {
        bool clash = std::any_of(kept.begin(), kept.end(), [&](const WordSpan& k) { return overlaps(s, k); });
        if (!clash) {
            kept.push_back(s);
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const WordSpan& a, const WordSpan& b) { return a.start < b.start; });
    return kept;
}

std::vector<WordSpan> decode_flat(const std::vector<float>& logits, std::size_t num_words, std::size_t max_width,
                                  std::size_t num_labels, float threshold) {
    std::vector<WordSpan> candidates;
    for (std::size_t i = 0; i < num_words; ++i) {
        for (std::size_t k = 0; k < max_width; ++k) {
            for (std::size_t c = 0; c < num_labels; ++c) {
                float p = kernels::sigmoid(logits[(i * max_width + k) * num_labels + c]);
                // A span running past the last word still has a cell with a logit, so the score
                // alone cannot rule it out.
                if (p > threshold && i + k < num_words) {
                    candidates.push_back(WordSpan{i, i + k, c, p});
                }
            }
        }
    }
    return greedy_flat(std::move(candidates));
}

}  // namespace ombrel::gliner
