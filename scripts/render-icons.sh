#!/usr/bin/env bash
# Renders the app icon's PNG sizes from its SVG source (needs rsvg-convert, Debian's librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../assets/icons"
for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" velto.svg -o "hicolor/${size}x${size}/apps/velto.png"
done
