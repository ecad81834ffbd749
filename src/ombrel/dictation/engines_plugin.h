#pragma once
// Loads the private-mode engines library on first use. Until then the process maps none of
// OpenBLAS, oneDNN, OpenMP or SentencePiece.
#include <string>

#include "ombrel/dictation/private_engines.h"

namespace ombrel::engines_plugin {

// Loads the library at `path` and returns its engines. Throws std::runtime_error
// "The private-mode engines are not installed (<path> is missing)" when there is no file,
// "The private-mode engines cannot be loaded (<reason>)" when the file is not a loadable
// library of this version. The library stays loaded for the life of the process.
PrivateEngines& load(const std::string& path);

// The engines of this process: the library at paths::get_engines_plugin_path(), loaded by the
// first call (which logs where from). A failed load throws as load() does, and the next call
// tries again. Thread-safe.
PrivateEngines& engines();

}  // namespace ombrel::engines_plugin
