#!/usr/bin/env bash
# Installs what is needed, builds, and starts DORV Ruze (under Xvfb when there is no display).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" build/release/src/app/dorv-ruze "$@"
fi
exec build/release/src/app/dorv-ruze "$@"
