#!/usr/bin/env bash
# Draws resources/icons/appicon.png: a white microphone on a rounded blue tile, drawn at
# 256 px with bold shapes so that it stays legible when the tray scales it to 16-64 px.
# Needs ImageMagick 6 (convert; Debian package imagemagick, which scripts/setup --test installs).
# Usage: tools/icons/make_appicon.sh [output.png]
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${1:-resources/icons/appicon.png}
mkdir -p "$(dirname "$out")"

convert -size 256x256 xc:none \
  \( -size 256x256 gradient:'#3b82f6'-'#1e3a8a' \
     \( -size 256x256 xc:none -fill white -draw 'roundrectangle 8,8 247,247 56,56' \) \
     -compose DstIn -composite \) -compose Over -composite \
  -fill none -stroke white -strokewidth 20 -draw 'path "M 70,118 A 58,58 0 0 0 186,118"' \
  -stroke none -fill white \
  -draw 'roundrectangle 94,38 162,150 34,34' \
  -draw 'rectangle 118,176 138,206' \
  -draw 'roundrectangle 82,198 174,218 10,10' \
  -strip -define png:color-type=6 "$out"
echo "wrote $out"
