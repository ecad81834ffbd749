#!/usr/bin/env bash
# No language name in the tray menus shows empty boxes. With the fonts scripts/setup installs
# (those the package recommends), every label lays out without a missing glyph and the names
# are native; with only DejaVu (what fontconfig itself brings), the names it cannot draw, such
# as Korean, Burmese, Tibetan and Khmer, are shown in English, again without a missing glyph.
. "$(dirname "$0")/lib.sh"
probe="$(dirname "$OMBREL")/ombrel-test-menu-glyphs"

# Lines "<missing glyphs>\t<label>"; fails on any label with a box in it.
check_menu() {
    local out="$OMBREL_SESSION/$1.out"
    "$probe" >"$out" 2>"$OMBREL_SESSION/$1.err" || {
        grep -v '^0	' "$out" >&2 || true
        fail "$1: labels with missing glyphs (above)"
    }
    [ "$(wc -l <"$out")" -gt 100 ] || fail "$1: the menu has only $(wc -l <"$out") labels"
}
has_label() { grep -qxF "0	   $2" "$OMBREL_SESSION/$1.out" || fail "$1: no label \"$2\""; }

check_menu installed_fonts
for name in 한국어 မြန်မာ ລາວ 日本語 ಕನ್ನಡ; do has_label installed_fonts "$name"; done

# A fontconfig of its own: DejaVu only, with a private cache.
mkdir -p "$OMBREL_SESSION/fc-cache"
cat >"$OMBREL_SESSION/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>$OMBREL_SESSION/fc-cache</cachedir>
</fontconfig>
CONF
FONTCONFIG_FILE="$OMBREL_SESSION/fonts.conf" check_menu dejavu_only
for name in Korean Burmese Tibetan Japanese Khmer; do has_label dejavu_only "$name"; done
has_label dejavu_only "Français"
note "ok: every language name is drawn, natively where a font has it"
