#pragma once
// Flat greedy decoding of span probabilities, with the reference library's order and tie rules.
#include <cstddef>
#include <string>
#include <vector>

namespace ombrel::gliner {

// A span over word indices, end inclusive.
struct WordSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t label = 0;  // index into the (deduplicated) labels
    float score = 0.0f;
};

// Candidates are the (i, k, c) with sigmoid(logit) > threshold and i + k < num_words, taken in
// row-major order; a stable sort by descending score then accepts each span that overlaps no
// accepted one (the same start and end counts as an overlap, adjacent spans do not), and the
// result is sorted by start. `logits` is [num_words, max_width, num_labels].
std::vector<WordSpan> decode_flat(const std::vector<float>& logits, std::size_t num_words, std::size_t max_width,
                                  std::size_t num_labels, float threshold);

// The greedy overlap removal on its own: `spans` in candidate order.
std::vector<WordSpan> greedy_flat(std::vector<WordSpan> spans);

}  // namespace ombrel::gliner
