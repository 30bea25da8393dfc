#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and integration tests (ctest), the
# same unit tests under ASan+UBSan, and the page's tests. Every stage runs, whatever an earlier one
# gave (a build that fails still leaves the tests it could build to run), and a table at the end
# gives each stage's outcome and time; the exit status is 1 when any stage failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# How the tests share the machine. One test per core this run may use: nproc counts only the
# cores it may run on (under `taskset -c 0,1` it is 2), so a 2-core machine runs two at a time. A
# test that keeps more than one core busy says so with ctest's PROCESSORS property and counts for
# that many (one that asks for more cores than there are runs alone); the window tests take turns
# on one Xvfb lock. No --test-load: the load average counts everything else the machine runs, and
# ctest would hold back every test until a busy machine quietened, which it may never do. Each
# test's TIMEOUT only stops one that hangs: it is several times what the test takes on a loaded
# 2-core machine, since no verdict depends on speed.
jobs=$(nproc)
# A failing file does not stop the build: the others still compile (and show their warnings), and
# the tests that could be linked still run.
export RUZE_BUILD_KEEP_GOING=1

stage_names=() stage_results=() stage_times=()
# stage NAME COMMAND...: runs one stage and records its outcome and time.
stage() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "=== $name" >&2
  "$@" || rc=$?
  stage_names+=("$name")
  stage_results+=("$rc")
  stage_times+=($((SECONDS - start)))
  ((rc == 0)) || echo "=== $name failed (status $rc)" >&2
}

# Builds with scripts/build.sh; a build that prints a compiler warning fails. Each source is compiled
# in one build of this run for each build it belongs to (the optimised one takes the application,
# the benchmarks and the slow tests, the sanitizer one the other tests), so the warnings of every
# file are seen where it is compiled. ccache replays the warnings of what it has cached, so a new
# clone sees them all. Users' builds are not made to fail by them.
build() {
  local log rc=0
  log=$(mktemp)
  bash scripts/build.sh "$@" 2>&1 | tee "$log" || rc=$?
  # cc1plus's own lines too: a precompiled header that a file cannot use is said so there.
  if grep -E '^([^ ]+:[0-9]+(:[0-9]+)?|cc1plus): warning: ' "$log" >&2; then
    echo "The build printed the compiler warnings above." >&2
    ((rc)) || rc=1
  fi
  rm -f "$log"
  return "$rc"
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

page_tests() {
  [[ -f ui/package.json ]] || return 0
  # The build has installed the page's packages already; the same rule reinstalls only when stale.
  cmake -DUI_DIR="$top/ui" -DNPM="$(command -v npm)" -P src/shell/gui/npm_ci_if_needed.cmake || return
  (cd ui && bash "$top/scripts/contained.sh" npm test)
}

# Every include between the folders of src/ points down the layout (the README's order).
stage "layers check" bash scripts/check-layers.sh
stage "install" bash scripts/install-deps.sh

# Each test runs in one of two builds, so that no test is linked twice: the optimised build (the
# application, the benchmarks, and the slow tests: whole application under Xvfb, 1080p over
# loopback, fuzzing) and the sanitizer build (ASan+UBSan: every other test). A GUI object touched
# off the main thread aborts in both.
stage "release build" build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUZE_TESTS=slow \
  -DRUZE_FATAL_THREAD_CHECKS=ON
stage "slow tests" run_tests build/release -L slow

stage "asan build" build build/asan -DCMAKE_BUILD_TYPE=Debug -DRUZE_SANITIZE=ON -DRUZE_BUILD_BENCH=OFF \
  -DRUZE_TESTS=unit -DRUZE_FATAL_THREAD_CHECKS=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS="suppressions=$top/tests/lsan.supp" \
  stage "asan tests" run_tests build/asan -LE slow

stage "page tests" page_tests

failed=0
echo >&2
printf '%-14s %-7s %9s\n' stage result time >&2
for i in "${!stage_names[@]}"; do
  t=${stage_times[$i]}
  r=ok
  if ((stage_results[i] != 0)); then
    r=FAILED
    failed=1
  fi
  printf '%-14s %-7s %5d:%02d\n' "${stage_names[$i]}" "$r" $((t / 60)) $((t % 60)) >&2
done
printf '%-14s %-7s %5d:%02d\n' total "$( ((failed)) && echo FAILED || echo ok)" $((SECONDS / 60)) $((SECONDS % 60)) >&2
exit "$failed"
