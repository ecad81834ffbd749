#pragma once
// The switch to the scalar reference kernels, one for both engines: every optimised kernel has
// a plain implementation beside it, always built, and the tests compare the two in one binary.
// OMBREL_REFERENCE_KERNELS=1 in the environment sets it at start.
namespace ombrel::engines {

void set_reference_kernels(bool on);
bool reference_kernels();

}  // namespace ombrel::engines
