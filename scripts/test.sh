#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and integration
# tests (ctest), the same unit tests under ASan+UBSan, and the page's tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# Every include between the folders of src/ points down the layout (the README's order).
bash scripts/check-layers.sh

bash scripts/install-deps.sh

# How the tests share the machine. One test per core this run may use: nproc counts only the
# cores it may run on (under `taskset -c 0,1` it is 2), so a 2-core machine runs two at a time. A
# test that keeps more than one core busy says so with ctest's PROCESSORS property and counts for
# that many (one that asks for more cores than there are runs alone); the window tests take turns
# on one Xvfb lock. No --test-load: the load average counts everything else the machine runs, and
# ctest would hold back every test until a busy machine quietened, which it may never do. Each
# test's TIMEOUT only stops one that hangs: it is several times what the test takes on a loaded
# 2-core machine, since no verdict depends on speed.
jobs=$(nproc)

# A build that prints a compiler warning fails (ccache replays the warnings of what it has cached,
# so a new clone sees them all). Users' builds are not made to fail by them.
build() {
  local log
  log=$(mktemp)
  bash scripts/build.sh "$@" 2>&1 | tee "$log"
  if grep -E '^[^ ]+:[0-9]+(:[0-9]+)?: warning: ' "$log" >&2; then
    rm -f "$log"
    echo "The build printed the compiler warnings above." >&2
    exit 1
  fi
  rm -f "$log"
}

# Runs the tests of one build (ctest arguments follow the folder), each run with a /dev/shm and a
# process table of its own (scripts/contained.sh), and fails when a test leaves a file in the build
# folder: a test's own files belong in a temporary folder that it removes.
run_tests() {
  local dir=$1 stamp before
  shift
  stamp=$(mktemp)
  before=$(mktemp)
  find "$dir" -path "$dir/Testing" -prune -o -print | sort >"$before"
  local rc=0
  (cd "$dir" && bash "$top/scripts/contained.sh" ctest --output-on-failure -j"$jobs" "$@") || rc=$?
  local written
  written=$( (find "$dir" -path "$dir/Testing" -prune -o -newer "$stamp" -type f -print | sort
              find "$dir" -path "$dir/Testing" -prune -o -print | sort | comm -13 "$before" -) | sort -u)
  rm -f "$stamp" "$before"
  if [[ -n $written ]]; then
    echo "The tests wrote these in the build folder:" >&2
    echo "$written" >&2
    ((rc)) || rc=1
  fi
  return "$rc"
}

# Each test runs in one of two builds, so that no test is linked twice: the optimised build (the
# application, the benchmarks, and the slow tests: whole application under Xvfb, 1080p over
# loopback, fuzzing) and the sanitizer build (ASan+UBSan: every other test). A GUI object touched
# off the main thread aborts in both.
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUZE_TESTS=slow -DRUZE_FATAL_THREAD_CHECKS=ON
# A user's own default build compiles every test: the other tests' sources are compiled here too
# (not linked, not run), so that a warning only the optimiser finds fails this run as well.
mapfile -t test_objects < <(ninja -C build/release -t targets all | sed -n 's|^\(tests/[^:]*\.o\): .*|\1|p')
build build/release --target "${test_objects[@]}"
run_tests build/release -L slow

build build/asan -DCMAKE_BUILD_TYPE=Debug -DRUZE_SANITIZE=ON -DRUZE_BUILD_BENCH=OFF -DRUZE_TESTS=unit \
  -DRUZE_FATAL_THREAD_CHECKS=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS="suppressions=$top/tests/lsan.supp" \
  run_tests build/asan -LE slow

if [[ -f ui/package.json ]]; then
  # The build has installed the page's packages already; the same rule reinstalls only when stale.
  cmake -DUI_DIR="$top/ui" -DNPM="$(command -v npm)" -P src/shell/gui/npm_ci_if_needed.cmake
  (cd ui && bash "$top/scripts/contained.sh" npm test)
fi
