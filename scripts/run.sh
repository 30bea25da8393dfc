#!/usr/bin/env bash
# Installs what is needed, builds the application and its command-line tool (no tests, no
# benchmarks), and starts DORV Ruze: on $DISPLAY when there is one, else on an Xvfb display of its
# own, whose number it prints.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
# A build folder of its own: the test command's builds abort on a window object touched off the
# main thread and carry the tests; the operator's application logs and refuses such a call.
bash scripts/build.sh build/app -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUZE_FATAL_THREAD_CHECKS=OFF \
  -DRUZE_BUILD_BENCH=OFF --target dorv-ruze ruze-invoke
# On $DISPLAY, else on an Xvfb display of its own that ends after it (Ctrl+C ends the application
# first, in order: status 130).
exec bash scripts/with-display.sh build/app/src/app/dorv-ruze "$@"
