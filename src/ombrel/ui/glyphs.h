#pragma once
// Whether this system can draw a text: some font fontconfig knows has a glyph for each of its
// characters. Language names in scripts without a font (Hangul, Burmese, Lao, Tibetan ...
// when no Noto font is installed) are shown by their English name instead of empty boxes.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ombrel::ui {

// The answers of one per-character check, kept for the life of the object (the tray keeps one).
// Use on the UI thread.
class Glyphs {
  public:
    // Whether some font has a glyph for one character; null asks fontconfig's font database.
    using Check = std::function<bool(char32_t)>;
    explicit Glyphs(Check has_glyph = {});

    // True when every character of `text` has a glyph in some installed font.
    bool can_draw(std::string_view text);

    // The language's native name when it can be drawn, else its English name.
    std::string drawable_language_name(std::string_view code);

  private:
    Check has_glyph_;
    std::unordered_map<char32_t, bool> known_;
};

}  // namespace ombrel::ui
