#!/usr/bin/env bash
# Draws the panel's console button pictures with ImageMagick: the normal and
# the hover picture, 164 x 28, a rounded bar with a small console glyph in its
# first 30 pixels (the caption is drawn from x = 30). The PNGs are committed;
# run this again only to change them.
set -euo pipefail
cd "$(dirname "$0")"

draw() {  # draw <output> <top colour> <bottom colour> <edge colour>
  convert -size 164x28 "gradient:$2-$3" \
    \( -size 164x28 xc:none -fill white -draw 'roundrectangle 0,0 163,27 5,5' \) \
    -compose CopyOpacity -composite -compose Over \
    -fill none -stroke "$4" -strokewidth 1 -draw 'roundrectangle 0.5,0.5 162.5,26.5 5,5' \
    -stroke white -strokewidth 1.5 -draw 'roundrectangle 8,6 22,17 1,1' \
    -draw 'line 12,21.5 18,21.5' -draw 'line 15,17.5 15,21' \
    -stroke none -fill white -draw 'rectangle 10,9 12,10' -draw 'rectangle 14,9 18,10' \
    -depth 8 -define png:exclude-chunks=date,time -strip "$1"
}

draw console_normal.png '#2b7bc0' '#174f80' '#0d3457'
draw console_hover.png '#5ab4ff' '#2a7cc4' '#0d3457'
