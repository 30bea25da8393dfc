#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and integration
# tests (ctest), the same unit tests under ASan+UBSan, and the page's tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# The subsystems sit below the shell: only start-up (src/shell) and the program (src/app) include it.
if upward=$(grep -rn --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"shell/' src \
              | grep -v '^src/shell/' | grep -v '^src/app/'); then
  echo "These files include the shell from below it:" >&2
  echo "$upward" >&2
  exit 1
fi

bash scripts/install-deps.sh

jobs=$(nproc)
# Each test runs in one of two builds, so that no test is compiled twice: the optimised build
# (the application, the benchmarks, and the slow tests: whole application under Xvfb, 1080p over
# loopback, fuzzing) and the sanitizer build (ASan+UBSan: every other test).
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUZE_TESTS=slow
(cd build/release && ctest --output-on-failure -j"$jobs" -L slow)

bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DRUZE_SANITIZE=ON -DRUZE_BUILD_BENCH=OFF -DRUZE_TESTS=unit
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   LSAN_OPTIONS="suppressions=$top/tests/lsan.supp" \
   ctest --output-on-failure -j"$jobs" -LE slow)

if [[ -f ui/package.json ]]; then
  # The build has installed the page's packages already; the same rule reinstalls only when stale.
  cmake -DUI_DIR="$top/ui" -DNPM="$(command -v npm)" -P src/shell/gui/npm_ci_if_needed.cmake
  (cd ui && npm test)
fi
