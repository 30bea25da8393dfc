#!/usr/bin/env bash
# The real application under Xvfb on a seeded library: opens Settings, then Manage Clip on a real
# clip, and writes docs/screenshots/app-settings.png, app-stream-info.png and app-manage-clip.png.
# The library is seeded through ruze-invoke's real import job on a clip made by ffmpeg.
#   bash ui/tests/real-app-overlays.sh [BUILD_DIR]      (default build/release)
# The clicks land on the Bay's Settings button, its Manage Clip button and the first filmstrip
# card, and the Height field, where the page lays them out in the 1280x800 window.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build/release}" && pwd)
shots="$repo/docs/screenshots"
tmp=$(mktemp -d "/tmp/ruze-real-app-$$-XXXX")
app_pid=
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$build"
fi

export LOCALAPPDATA="$tmp/lad" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp" COMPUTERNAME=ruze-overlays
mkdir -p "$HOME" "$tmp/media"
clip="$tmp/media/Test pattern.mp4"
ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=20 \
  -f lavfi -i sine=frequency=440:duration=20 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$clip"
"$build/tools/ruze-invoke" --wait-jobs add_local_media "{\"path\": \"$clip\"}" >/dev/null 2>"$tmp/invoke.err"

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

click() { xdotool mousemove --window "$win" "$1" "$2" click 1; }
mkdir -p "$shots"
click 1257 16 # the Bay's gear: Settings
sleep 3
# Height: 720 is saved 600 ms after the last key; an odd 719 is refused and the refusal shows
# beside the field while the stored value stays 720.
state="$LOCALAPPDATA/dorv-ruze/dorv-ruze.json"
typein() {
  click 410 481
  xdotool key ctrl+a
  xdotool type --delay 80 "$1"
  sleep 3
}
typein 720
grep -q '"output_height": 720' "$state" || { echo "height 720 was not saved"; exit 1; }
typein 719
grep -q '"output_height": 720' "$state" || { echo "a refused height reached the state file"; exit 1; }
import -window root "$shots/app-settings.png"
xdotool key Escape
sleep 1
click 1223 16 # Stream Info: what the running link sender and the tool lookup report
sleep 3
import -window root "$shots/app-stream-info.png"
xdotool key Escape
sleep 1
click 60 56 # Manage Clip
sleep 2
click 47 748 # the clip's card in the filmstrip (again, should the first click come before it showed)
sleep 2
click 47 748
sleep 5
import -window root "$shots/app-manage-clip.png"
grep -E "\[(startup|api)\]|/files" "$LOCALAPPDATA/dorv-ruze/dorv-ruze.log" || true
echo "screenshots: $shots/app-settings.png $shots/app-stream-info.png $shots/app-manage-clip.png"
