#pragma once
// The GLiNER engine behind the redaction module's Recogniser interface.
#include <memory>
#include <string>

#include "ombrel/recogniser.h"

namespace ombrel::gliner {

// Loads the model from `model_folder` (the models folder's `gliner` directory, or any folder
// below which a snapshot holds gliner_config.json). Long text is chunked, never cut.
// Throws ModelError (a std::exception) with a message naming the file and the fault.
std::unique_ptr<Recogniser> load_recogniser(const std::string& model_folder);

}  // namespace ombrel::gliner
