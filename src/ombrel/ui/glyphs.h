#pragma once
// Whether this system can draw a text: some font fontconfig knows has a glyph for each of its
// characters. Language names in scripts without a font (Hangul, Burmese, Lao, Tibetan ...
// when no Noto font is installed) are shown by their English name instead of empty boxes.
#include <functional>
#include <string>
#include <string_view>

namespace ombrel::ui {

// True when every character of `text` has a glyph in some installed font. The answer for each
// character is kept for the life of the process. Call on the UI thread.
bool can_draw(std::string_view text);

// The language's native name when it can be drawn, else its English name.
std::string drawable_language_name(std::string_view code);

// Replaces the per-character check (null restores the font database's) and forgets the kept
// answers. Tests only.
void set_glyph_check_for_testing(std::function<bool(char32_t)> check);

}  // namespace ombrel::ui
