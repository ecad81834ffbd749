#!/usr/bin/env bash
# Renders the icon theme's PNG sizes (resources/icons/hicolor/NxN/apps/ombrel.png) from the
# scalable drawing, resources/icons/hicolor/scalable/apps/ombrel.svg, which draws the same
# tile as make_appicon.sh. Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../.."
svg=resources/icons/hicolor/scalable/apps/ombrel.svg
for size in 16 22 24 32 48 64 128 256 512; do
  dir="resources/icons/hicolor/${size}x${size}/apps"
  mkdir -p "$dir"
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$dir/ombrel.png"
done
echo "rendered the theme icons from $svg"
