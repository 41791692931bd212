#!/usr/bin/env bash
# Builds the fuzz target, replays the regression inputs of tests/fixtures/fuzz
# and fuzzes from the seed corpus for a bounded time. Exits non-zero on a
# crash, a breached check, a leak or a timeout; the input that caused it is
# left in build-fuzz/artifacts/.
#
#   KORVANE_FUZZ_SECONDS  fuzzing time (default 90)
#   KORVANE_FUZZ_FORK     number of worker processes (default 1, no forking)
# Needs clang++ and libclang-rt-14-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${KORVANE_FUZZ_SECONDS:-90}"
fork="${KORVANE_FUZZ_FORK:-1}"
build=build-fuzz

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DKORVANE_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target korvane_fuzz -j "${KORVANE_JOBS:-$(nproc)}"
fuzzer="$build/fuzz/korvane_fuzz"
artifacts="$PWD/$build/artifacts"
outcomes="$PWD/$build/fuzz-outcomes.txt"
mkdir -p "$artifacts"
rm -f "$outcomes"

shopt -s nullglob
regressions=(tests/fixtures/fuzz/*.input)
if ((${#regressions[@]})); then
  echo "replaying ${#regressions[@]} regression inputs"
  "$fuzzer" -artifact_prefix="$artifacts/" "${regressions[@]}"
fi

# New inputs go to a scratch corpus, so the committed seeds stay as made.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=32768
         -artifact_prefix="$artifacts/" -print_final_stats=1)
if ((fork > 1)); then options+=(-fork="$fork"); fi
KORVANE_FUZZ_OUTCOMES="$outcomes" "$fuzzer" "${options[@]}" "$scratch" fuzz/corpus

# Outcomes summed over the worker processes.
awk '{ n[substr($0, 13)] += $1 } END { for (k in n) printf "%10d  %s\n", n[k], k }' "$outcomes" | sort -k1,1nr
