#include "ombrel/ui/glyphs.h"

#include <fontconfig/fontconfig.h>

#include <vector>

#include "ombrel/base/text.h"
#include "ombrel/settings/languages.h"

namespace ombrel::ui {

namespace {

// Marks that join or shape others (joiners, variation selectors, zero-width space) have no
// glyph of their own in most fonts.
bool invisible(char32_t c) {
    return c == 0x200B || c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || c < 0x20;
}

// Asks fontconfig, which Qt draws with on Linux, for any font whose character set holds `c`;
// it answers from its cache, without opening the fonts.
bool some_font_has(char32_t c) {
    FcCharSet* chars = FcCharSetCreate();
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    bool found = false;
    if (chars != nullptr && pattern != nullptr && objects != nullptr && FcCharSetAddChar(chars, c) &&
        FcPatternAddCharSet(pattern, FC_CHARSET, chars)) {
        if (FcFontSet* fonts = FcFontList(nullptr, pattern, objects)) {
            found = fonts->nfont > 0;
            FcFontSetDestroy(fonts);
        }
    }
    if (objects != nullptr) {
        FcObjectSetDestroy(objects);
    }
    if (pattern != nullptr) {
        FcPatternDestroy(pattern);
    }
    if (chars != nullptr) {
        FcCharSetDestroy(chars);
    }
    return found;
}

// Printable ASCII needs no lookup: the menus' own labels are written in it, so where it could not
// be drawn no menu could. Asking would load fontconfig's whole configuration at start for the
// label "Speak in: English" alone.
bool plain_ascii(char32_t c) {
    return c >= 0x20 && c < 0x7F;
}

}  // namespace

Glyphs::Glyphs(Check has_glyph) : has_glyph_(std::move(has_glyph)) {}

bool Glyphs::can_draw(std::string_view text) {
    for (char32_t c : text::to_code_points(text)) {
        if (plain_ascii(c) || invisible(c)) {
            continue;
        }
        auto it = known_.find(c);
        if (it == known_.end()) {
            it = known_.emplace(c, has_glyph_ ? has_glyph_(c) : some_font_has(c)).first;
        }
        if (!it->second) {
            return false;
        }
    }
    return true;
}

std::string Glyphs::drawable_language_name(std::string_view code) {
    const std::string native = languages::native_name(code);
    return can_draw(native) ? native : languages::english_name(code);
}

}  // namespace ombrel::ui
