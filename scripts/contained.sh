#!/usr/bin/env bash
# contained.sh <command...>: runs a test command with a /dev/shm and a process table of its own,
# and fails when the command leaves a process (a child, a server) or a shared-memory object (a
# ring, a semaphore) behind. What other runs on the machine create is neither seen nor
# counted, so the checks hold while they run. Where namespaces cannot be made (not root), the
# command runs as it is and this says that nothing was checked.
set -euo pipefail
if [[ ${RUZE_CONTAINED:-} != 1 ]]; then
  ns=(unshare --mount --pid --fork --mount-proc --propagation private)
  if "${ns[@]}" true 2>/dev/null; then
    exec "${ns[@]}" env RUZE_CONTAINED=1 bash "$0" "$@"
  fi
  echo "contained.sh: no namespaces here; /dev/shm and processes left behind are not checked" >&2
  exec "$@"
fi

# Process 1 of the new namespaces: orphans come to this shell, which reaps them.
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm
# Temporary files go to a folder of this run's own: process ids count afresh in each namespace,
# so two runs at once on one machine would otherwise meet in a test's folder named after its pid.
TMPDIR=$(mktemp -d /tmp/ruze-run-XXXXXX)
export TMPDIR
rc=0
"$@" || rc=$?

# Every live process but this shell. Processes on their way out get up to 30 s to go (a loaded
# machine can take its time to end them).
strays() {
  local p state rest
  for p in /proc/[0-9]*; do
    [[ ${p#/proc/} == 1 || ${p#/proc/} == "$BASHPID" ]] && continue
    read -r _ rest 2>/dev/null <"$p/stat" || continue
    state=${rest##*) }
    [[ ${state:0:1} == Z ]] && continue
    echo "${p#/proc/} $(tr '\0' ' ' 2>/dev/null <"$p/cmdline")"
  done
}
left=$(strays)
for _ in $(seq 300); do
  [[ -z $left ]] && break
  sleep 0.1
  left=$(strays)
done
if [[ -n $left ]]; then
  echo "The tests left these processes running:" >&2
  echo "$left" >&2
  kill -KILL $(cut -d' ' -f1 <<<"$left") 2>/dev/null || true
  ((rc)) || rc=1
fi

rm -rf "$TMPDIR"

# Rings and semaphores left behind fail the run: the application and the tests close theirs. The
# sender that made a ring is named in its header (48 bytes in).
shopt -s nullglob dotglob
objects=(/dev/shm/*)
if ((${#objects[@]})); then
  echo "The tests left these in /dev/shm:" >&2
  for o in "${objects[@]}"; do
    sender=
    [[ ${o##*/} == qzm-* ]] && sender=$(dd if="$o" bs=1 skip=48 count=64 2>/dev/null | tr '\0' '\n' | head -n1)
    echo "  ${o##*/} ($(stat -c %s "$o") bytes)${sender:+ from sender '$sender'}" >&2
  done
  ((rc)) || rc=1
fi
exit "$rc"
