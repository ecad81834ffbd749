#pragma once
// The one JSON type of the program: an ordered map, because the stores keep their keys in the
// order they were written.
#include <nlohmann/json.hpp>

namespace ombrel {

using Json = nlohmann::ordered_json;

}  // namespace ombrel
