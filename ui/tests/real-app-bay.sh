#!/usr/bin/env bash
# The real application under Xvfb on a seeded library of real clips made by ffmpeg: the Bay's grid
# with one clip fired, written to docs/screenshots/app-bay.png.
#   bash ui/tests/real-app-bay.sh [BUILD_DIR]      (default build/release)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build/release}" && pwd)
shots="$repo/docs/screenshots"
tmp=$(mktemp -d "/tmp/ruze-real-bay-$$-XXXX")
app_pid=
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$build"
fi

export LOCALAPPDATA="$tmp/lad" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp" COMPUTERNAME=ruze-bay
mkdir -p "$HOME" "$tmp/media"
m="$tmp/media"
ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=20 \
  -f lavfi -i sine=frequency=440:duration=20 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$m/Test pattern.mp4"
ffmpeg -loglevel error -y -f lavfi -i smptebars=size=640x360:rate=25:duration=12 \
  -c:v libx264 -pix_fmt yuv420p "$m/Colour bars.mp4"
ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=220:duration=30,volume='0.2+0.8*abs(sin(t))':eval=frame" \
  -c:a libmp3lame "$m/Crowd bed.mp3"
ffmpeg -loglevel error -y -f lavfi -i "anoisesrc=duration=0.6:amplitude=0.8" -c:a pcm_s16le "$m/Sting.wav"
for f in "Test pattern.mp4" "Colour bars.mp4" "Crowd bed.mp3" "Sting.wav"; do
  "$build/tools/ruze-invoke" --wait-jobs add_local_media "{\"path\": \"$m/$f\"}" >/dev/null 2>>"$tmp/invoke.err"
done

"$build/src/app/dorv-ruze" >"$tmp/app.out" 2>&1 &
app_pid=$!
win=
for _ in $(seq 1 300); do
  win=$(xdotool search --name '^DORV Ruze$' 2>/dev/null | head -1) && [[ -n "$win" ]] && break
  sleep 0.2
done
[[ -n "$win" ]] || { echo "no window"; cat "$tmp/app.out"; exit 1; }
# The page has loaded the library once the active scene's tab is lit (#2d4a7a).
pixel() {
  import -window root "$tmp/probe.png"
  convert "$tmp/probe.png" -format "%[fx:round(255*p{$1,$2}.r)],%[fx:round(255*p{$1,$2}.g)],%[fx:round(255*p{$1,$2}.b)]" info:
}
for _ in $(seq 1 120); do
  [[ "$(pixel 20 12)" == "45,74,122" ]] && break
  sleep 0.5
done
sleep 2
# Fire the first clip (the grid's first card, 8 columns in a 1280 px window) and the bed.
xdotool mousemove --window "$win" 80 120 click 1
sleep 1
xdotool mousemove --window "$win" 400 120 click 1
sleep 3
mkdir -p "$shots"
import -window root "$shots/app-bay.png"
echo "screenshot: $shots/app-bay.png"
