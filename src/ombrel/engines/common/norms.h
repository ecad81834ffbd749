#pragma once
// Layer normalisation of [rows, dim] row-major float32 matrices for both engines:
// (x - mean) / sqrt(var + eps) · gamma + beta per row, biased variance, statistics in double.
#include <cstddef>

namespace ombrel::engines {

// How the statistics are taken and the row rounded. The two round differently, and each engine
// keeps the one its reference outputs were matched with.
enum class LayerNormStats {
    // One pass of sum and sum of squares; the row normalised in float with the mean and the
    // inverse deviation rounded to float.
    OnePass,
    // The mean, then the mean squared deviation; the row normalised in double, rounded once.
    TwoPass,
};

// Rows [0, rows) of `in` into `out` (which may be `in`), on the calling thread: the engines
// split long matrices over their team themselves.
void layer_norm(const float* in, std::size_t rows, int dim, const float* gamma, const float* beta, float eps,
                float* out, LayerNormStats stats);

}  // namespace ombrel::engines
