#!/bin/sh
# Runs each argument as a shell command, all of them at once, and fails if any fails. Each one's output is kept
# apart and printed whole, in the order given, once all have ended. For test runs that keep about one processor busy
# each (the C++ suite on either path, a fuzz driver): side by side they take the time of the longest.
set -u
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
trap 'exit 130' INT TERM
i=0
for cmd in "$@"; do
  i=$((i + 1))
  sh -c "$cmd" >"$dir/$i" 2>&1 &
  eval "pid_$i=\$!"
done
status=0
i=0
for cmd in "$@"; do
  i=$((i + 1))
  eval "wait \$pid_$i"
  rc=$?
  echo "== $cmd"
  cat "$dir/$i"
  if [ "$rc" -ne 0 ]; then
    echo "== exit status $rc: $cmd"
    status=1
  fi
done
exit "$status"
