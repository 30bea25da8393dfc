#!/usr/bin/env bash
# Regenerates the page's bitmap images and copies the LED display font.
# The outputs are committed; run this only when changing them.
# Needs ImageMagick (convert), fonts-dejavu-core and fonts-dseg.
set -euo pipefail
cd "$(dirname "$0")/.."
out=public
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
strip=(-strip -define png:exclude-chunks=date,time)

# Logo: a rose-red disc with the initials, on a transparent square.
convert -size 256x256 xc:none \
  -fill '#1c1c1c' -draw 'roundrectangle 8,8 247,247 36,36' \
  -fill '#c8283c' -draw 'circle 128,118 128,36' \
  -fill '#ffffff' -font "$font" -pointsize 88 -gravity north -annotate +0+74 'DR' \
  -fill '#dddddd' -pointsize 30 -gravity south -annotate +0+16 'RUZE' \
  "${strip[@]}" "$out/DORV_Ruze.png"

# Download animation: an arrow dropping into a tray, 12 frames.
frames=()
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for i in $(seq 0 11); do
  y=$((40 + i * 4))
  convert -size 320x180 xc:'#141414' \
    -fill '#4a8fff' -stroke none \
    -draw "rectangle 150,$((y - 30)) 170,$y" \
    -draw "polygon 134,$y 186,$y 160,$((y + 26))" \
    -fill none -stroke '#dddddd' -strokewidth 6 \
    -draw 'line 110,118 110,140' -draw 'line 110,140 210,140' -draw 'line 210,140 210,118' \
    "$tmp/f$(printf %02d "$i").png"
  frames+=("$tmp/f$(printf %02d "$i").png")
done
convert -delay 8 -loop 0 -dispose background "${frames[@]}" -layers Optimize \
  "$out/DORV_ruze_download_anim.gif"

# Overlay for clips whose file is gone.
convert -size 320x180 xc:'#202020' \
  -stroke '#e06c75' -strokewidth 8 -fill none -draw 'circle 160,78 160,36' \
  -draw 'line 131,49 189,107' \
  -stroke none -fill '#e0e0e0' -font "$font" -pointsize 18 -gravity south \
  -annotate +0+18 'MEDIA UNAVAILABLE' \
  "${strip[@]}" "$out/Media_Unavailable.png"

# LED countdown font (SIL Open Font License 1.1) with its licence text.
cp /usr/share/fonts/truetype/dseg/DSEG7Classic-Bold.ttf "$out/fonts/led_board-7.ttf"
cp /usr/share/doc/fonts-dseg/copyright "$out/fonts/LICENSE-led_board-7.txt"

# The page's text face (DejaVu Sans, Bitstream Vera licence): every label and symbol in text is
# drawn from it, whatever fonts the machine has.
cp /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$out/fonts/ruze_sans.ttf"
cp /usr/share/doc/fonts-dejavu-core/copyright "$out/fonts/LICENSE-ruze_sans.txt"
