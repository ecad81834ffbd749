#pragma once
// The language codes Whisper knows, in the order of its language tokens (large-v3's hundred;
// the older models stop before the last, "yue"). A model's own vocabulary still decides which
// of them it can use; this list lets a caller refuse a code before loading a model.
#include <string_view>
#include <vector>

namespace ombrel::whisper {

const std::vector<std::string_view>& language_codes();

}  // namespace ombrel::whisper
