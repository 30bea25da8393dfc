#!/usr/bin/env bash
# build.sh <build-dir> [extra cmake args...] [--target <target>...]: configure and build with
# Ninja; everything, or only the targets named after --target.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
args=() targets=()
while (($#)); do
  if [[ $1 == --target ]]; then
    shift
    targets=("$@")
    break
  fi
  args+=("$1")
  shift
done
# ccache: the same cache serves every clone and build folder. Paths under the top are made
# relative, and the unity batches of the libraries and the tests include their sources by relative
# path. Depend mode finds a hit from the compiler's own dependency list, without running the
# preprocessor. The sloppiness is what ccache asks before it caches files compiled with a
# precompiled header (the tests' and benchmarks'): their macros and time macros are not seen.
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S "$top" -B "$dir" -G Ninja "${args[@]+"${args[@]}"}" >/dev/null
# RUZE_BUILD_KEEP_GOING=1: a file that fails does not stop the others (the build still fails).
keep=()
[[ ${RUZE_BUILD_KEEP_GOING:-} == 1 ]] && keep=(-- -k 0)
cmake --build "$dir" ${targets[@]+--target "${targets[@]}"} ${keep[@]+"${keep[@]}"}
