#!/usr/bin/env bash
# Installs what is needed, builds the application and its command-line tool (no tests, no
# benchmarks), and starts DORV Ruze: on $DISPLAY when there is one, else on an Xvfb display of its
# own, whose number it prints.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo --target dorv-ruze ruze-invoke
app=build/release/src/app/dorv-ruze
if [[ -n "${DISPLAY:-}" ]]; then
  exec "$app" "$@"
fi

# Xvfb takes the first free display number and writes it to the file.
number_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$number_file" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$number_file"' EXIT
for _ in $(seq 100); do
  [[ -s $number_file ]] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
display=":$(tr -d '[:space:]' <"$number_file")"
[[ $display != ":" ]] || { echo "Xvfb gave no display number" >&2; exit 1; }
cat <<MSG
DORV Ruze runs on the Xvfb display $display (1920x1080).
  A picture of it:  DISPLAY=$display import -window root ruze.png
  Keys to it:       DISPLAY=$display xdotool search --name "DORV Ruze" windowfocus --sync key --clearmodifiers v
  Quit:             Ctrl+C here (the display goes with it).
MSG
DISPLAY=$display "$app" "$@"
