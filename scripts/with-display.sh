#!/usr/bin/env bash
# with-display.sh [--new] PROGRAM [ARGS...]: runs PROGRAM on $DISPLAY when there is one, else on an
# Xvfb display of its own (the first free number, printed), which ends after it. Ctrl+C reaches
# only PROGRAM, which ends in order; the display goes once it has ended, and the status is
# PROGRAM's. --new (the window tests): always on a display of its own, without the message.
set -euo pipefail
new=0
if [[ ${1:-} == --new ]]; then
  new=1
  shift
fi
if [[ -n "${DISPLAY:-}" ]] && ((!new)); then
  exec "$@"
fi

# Xvfb takes the first free display number and writes it to the file: two started at once never
# share one (xvfb-run -a can pick the same free number twice). It runs in a session of its own:
# the terminal's Ctrl+C would end it too, before the program, which would then end through the
# loss of its display.
number_file=$(mktemp)
setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$number_file" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$number_file"' EXIT
for _ in $(seq 100); do
  [[ -s $number_file ]] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
display=":$(tr -d '[:space:]' <"$number_file")"
[[ $display != ":" ]] || { echo "Xvfb gave no display number" >&2; exit 1; }
((new)) || cat <<MSG
DORV Ruze runs on the Xvfb display $display (1920x1080).
  A picture of it:  DISPLAY=$display import -window root ruze.png
  Keys to it:       DISPLAY=$display xdotool search --name "DORV Ruze" windowfocus --sync key --clearmodifiers v
  Quit:             Ctrl+C here (the display goes after it).
MSG
# Not exec: the display must end after the program. The shell waits through the program's own
# end of a Ctrl+C, and takes its status.
status=0
DISPLAY=$display "$@" || status=$?
exit "$status"
