#!/usr/bin/env bash
# The other targets, built and tested on this Linux machine:
#   windows  MinGW-w64 build; unit tests and the end-to-end suite under wine
#   arm64    Linux on ARM64; unit tests and the end-to-end suite under qemu-aarch64
#   s390x    big-endian Linux; unit tests under qemu-s390x
#   generic  the POSIX build without the Linux-only calls (what macOS and the
#            BSDs would run); unit tests and the end-to-end suite, natively
#
#   bash tests/cross/run.sh [STAGE...]     (all four without arguments)
#
# Builds go to build-cross-STAGE/. KORVANE_JOBS caps the build and unit test
# jobs, KORVANE_CROSS_E2E_JOBS the end-to-end workers (default 4).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
jobs=${KORVANE_JOBS:-$(nproc)}
e2e_jobs=${KORVANE_CROSS_E2E_JOBS:-4}
python=/usr/bin/python3

step() { printf '\n== %s\n' "$*"; }

# A stage's build: its preset in CMakePresets.json (Release, warnings as
# errors, the toolchain file), built in the directory named above.
build() {
  local preset=$1 dir=$2
  cmake --preset "$preset" -B "$dir" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

unit_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs" -E '^e2e\.'
}

# The end-to-end suite against one binary. A run that passed nothing (a
# binary that is not there, a runner that cannot start it) fails the stage
# instead of ending as a page of skips.
e2e_tests() {
  local binary=$1 runner=$2 generic=${3:-0} log
  log=$(mktemp)
  local status=0
  (cd tests/e2e && KORVANE_BIN="$binary" KORVANE_RUNNER="$runner" KORVANE_GENERIC_POSIX="$generic" \
    "$python" -m pytest -q -p no:cacheprovider -n "$e2e_jobs" --basetemp="$(dirname "$binary")/e2e-tmp" .) \
    | tee "$log" || status=$?
  if ((status == 0)) && ! tail -n 1 "$log" | grep -Eq '[1-9][0-9]* passed'; then
    echo "no end-to-end test passed" >&2
    status=1
  fi
  rm -f "$log"
  return "$status"
}

stage_windows() {
  step "Windows (MinGW-w64), tests under wine"
  local dir=build-cross-windows
  build windows "$dir"
  # A prefix of its own, made afresh. wine's helper processes would keep the
  # test's pipes open for seconds after each run unless one server, started
  # first with its streams elsewhere, outlives them all.
  # wine's own messages are off, but for the one that says it could not
  # start a process at all: the tests start such a run again (the unit
  # tests through tests/cross/start_again.sh, ctest's emulator there).
  export WINEPREFIX="$root/$dir/wineprefix" WINEDEBUG=-all,err+virtual
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1
  local status=0
  unit_tests "$dir" && e2e_tests "$root/$dir/korvane.exe" wine || status=$?
  wineserver -k || true
  unset WINEPREFIX WINEDEBUG
  return "$status"
}

stage_arm64() {
  step "Linux on ARM64, tests under qemu-aarch64"
  local dir=build-cross-arm64
  build arm64 "$dir"
  unit_tests "$dir"
  e2e_tests "$root/$dir/korvane" "qemu-aarch64 -L /usr/aarch64-linux-gnu"
}

stage_s390x() {
  step "Linux on s390x (big-endian), unit tests under qemu-s390x"
  local dir=build-cross-s390x
  build s390x "$dir"
  unit_tests "$dir"
}

stage_generic() {
  step "POSIX without the Linux-only calls"
  local dir=build-cross-generic
  build generic "$dir"
  unit_tests "$dir"
  e2e_tests "$root/$dir/korvane" "" 1
}

stages=("$@")
((${#stages[@]})) || stages=(windows arm64 s390x generic)
for stage in "${stages[@]}"; do
  case "$stage" in
    windows | arm64 | s390x | generic) "stage_$stage" ;;
    *)
      echo "unknown stage: $stage (windows, arm64, s390x, generic)" >&2
      exit 2
      ;;
  esac
done
