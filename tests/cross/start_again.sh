#!/usr/bin/env bash
# Runs a cross-built test program through its emulator ("$@": the emulator,
# the program, its arguments), as ctest's CROSSCOMPILING_EMULATOR. wine now
# and then cannot lay out a new process's address space and ends it before
# the program's first instruction, saying so in one line (kept by
# WINEDEBUG=err+virtual, on standard error); such a start, and only such, is
# made again, up to three starts in all. Any other failure is the test's own
# and ends at once.
# The program's outputs are passed on once it ended, each to its own stream.
set -u
line='failed to map the shared user data: c0000018'
attempts=3
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for ((attempt = 1; ; attempt++)); do
  status=0
  "$@" >"$out" 2>"$err" || status=$?
  if ((status == 0 || attempt == attempts)) || ! grep -qF -- "$line" "$err"; then
    cat "$out"
    cat "$err" >&2
    exit "$status"
  fi
  echo "start_again.sh: the emulator never started the program ($line); start $((attempt + 1)) of $attempts" >&2
done
