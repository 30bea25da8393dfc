#!/usr/bin/env bash
# Fails on any include between the folders of src/ that the layout does not allow: every include
# points down. Tests and benchmarks of a folder may include what that folder may include, the
# shell (the whole-application tests and benchmarks drive the real application) and their own
# helpers; a test's extra rooms are listed below.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# The folders of src/ and what each may include besides itself, bottom to top (README, Layout).
declare -A allowed=(
  [platform]=""
  [qzm]=""
  [model]="platform"
  [core]="platform model"
  [playback]="platform model core"
  [output]="platform model core playback"
  [qzm_sender]="platform qzm model core playback"
  [ingest]="platform model core playback output"
  [commands]="platform model core playback ingest qzm_sender"
  [live]="platform model core playback output qzm_sender ingest"
  [remote]="platform model core playback output qzm_sender live"
  [shell]="platform qzm model core playback output qzm_sender ingest commands live remote"
  [app]="shell core platform"
)
# The jobs' tests add clips to scenes through the scene commands.
declare -A test_extra=([ingest]="commands")

# Prints "file:line: includes folder/" for each include of a folder of src/ outside the list.
check() {
  local tree=$1 folder=$2 ok=$3
  local inc_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([a-z_]+)/'
  local file line n text to
  while IFS=: read -r file n text; do
    [[ $text =~ $inc_re ]] || continue
    to=${BASH_REMATCH[1]}
    [[ -n ${allowed[$to]+x} ]] || continue  # not a folder of src/: a helper of the tests' own
    [[ $to == "$folder" || " $ok " == *" $to "* ]] && continue
    echo "$file:$n: includes $to/"
  done < <(grep -rn --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' '^[[:space:]]*#[[:space:]]*include' "$tree/$folder" || true)
}

bad=""
for dir in src/*/; do
  folder=$(basename "$dir")
  if [[ -z ${allowed[$folder]+x} ]]; then
    bad+="src/$folder/: a folder the layout does not place (add it to scripts/check-layers.sh and the README)"$'\n'
    continue
  fi
  bad+=$(check src "$folder" "${allowed[$folder]}")
  [[ -n $bad && ${bad: -1} != $'\n' ]] && bad+=$'\n'
done
for tree in tests bench; do
  for dir in "$tree"/*/; do
    folder=$(basename "$dir")
    [[ -n ${allowed[$folder]+x} ]] || continue
    bad+=$(check "$tree" "$folder" "${allowed[$folder]} shell ${test_extra[$folder]-}")
    [[ -n $bad && ${bad: -1} != $'\n' ]] && bad+=$'\n'
  done
done

if [[ -n $bad ]]; then
  echo "These includes do not point down the layout (README, Layout):" >&2
  printf '%s' "$bad" >&2
  exit 1
fi

# The code of src/F is in namespace ruze::F. The check first shows it still finds a block outside
# its folder's namespace, and passes blocks of forward declarations only.
fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
mkdir -p "$fixture/core"
printf 'namespace ruze::core {\nint f();\n}\nnamespace ruze::live {\nclass X;\n}\n' >"$fixture/core/ok.h"
printf 'namespace ruze {\nnamespace detail {\nint g();\n}\n}\n' >"$fixture/core/bad.h"
if ! out=$(python3 scripts/check-namespaces.py "$fixture") && [[ $out == *"bad.h:2: namespace ruze::detail"* ]] &&
  [[ $out != *ok.h* ]]; then
  :
else
  echo "check-namespaces.py does not find a namespace outside its folder's:" >&2
  printf '%s\n' "$out" >&2
  exit 1
fi
if ! out=$(python3 scripts/check-namespaces.py src); then
  echo "This code of src/F is not in namespace ruze::F:" >&2
  printf '%s\n' "$out" >&2
  exit 1
fi
