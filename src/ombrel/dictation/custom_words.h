#pragma once
// The vocabulary prompt: the user's domain words (configuration key `custom_words`) joined into
// one hint text that the cloud transcription sends as a recognition bias (X-Vocab).
#include <string>

#include "ombrel/settings/config.h"

namespace ombrel::custom_words {

// The entries that are not blank, trimmed, in order, joined by ", " and ended with "."; empty
// when nothing is left. No de-duplication, no length limit. A value that is not a list (a
// hand-edited file) gives the empty text; entries that are not strings are skipped.
std::string build_prompt(const Json& custom_words);

}  // namespace ombrel::custom_words
