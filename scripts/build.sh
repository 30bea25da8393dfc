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
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
cmake -S "$top" -B "$dir" -G Ninja "${args[@]+"${args[@]}"}" >/dev/null
cmake --build "$dir" ${targets[@]+--target "${targets[@]}"}
