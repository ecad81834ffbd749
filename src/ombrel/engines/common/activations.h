#pragma once
// The activations both engines use, on one thread over the span given (the engines split long
// arrays over their team themselves). Under the reference kernels: the exact library functions.
#include <cstddef>

namespace ombrel::engines {

// Exact GELU, 0.5 x (1 + erf(x / sqrt 2)): std::erf under the reference kernels, a vectorised
// erf (absolute error below 2e-7) otherwise.
void gelu(float* x, std::size_t n);

// Max-subtracted softmax of one row, in place; std::exp under the reference kernels, an exp
// accurate to 2e-7 relative otherwise. Entries equal to the lowest float are disabled (they get
// 0); a row with every entry disabled becomes all zeros.
void softmax(float* x, int n);

}  // namespace ombrel::engines
