#!/usr/bin/env bash
# Installs what the tests need (Debian packages, as root), then builds the
# tool twice (Release, then ASan + UBSan) and runs every test on each.
# KORVANE_JOBS caps the parallel jobs here and in the demo, fuzz and CI
# scripts (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=../tools/packages.sh
source tools/packages.sh
korvane_ensure_packages "${KORVANE_TEST_PACKAGES[@]}"
jobs=${KORVANE_JOBS:-$(nproc)}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
