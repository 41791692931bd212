#!/usr/bin/env bash
# Builds the fuzz targets, replays the regression inputs of tests/fixtures/fuzz
# and fuzzes each from its seed corpus for a bounded time: the replacement
# (korvane_fuzz), then a patch of several entries against korvane run once
# per entry (korvane_fuzz_patch). Exits non-zero on a crash, a breached
# check, a leak or a timeout; the input that caused it is left in
# BUILD/artifacts/.
#
#   KORVANE_FUZZ_SECONDS        fuzzing time of the replacement (default 90)
#   KORVANE_FUZZ_PATCH_SECONDS  fuzzing time of the patch (default 45)
#   KORVANE_FUZZ_FORK           number of worker processes (default 1, no forking)
#   KORVANE_FUZZ_BUILD          build directory (default build-fuzz)
# Needs clang++ and libclang-rt-14-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${KORVANE_FUZZ_SECONDS:-90}"
patch_seconds="${KORVANE_FUZZ_PATCH_SECONDS:-45}"
fork="${KORVANE_FUZZ_FORK:-1}"
build="${KORVANE_FUZZ_BUILD:-build-fuzz}"

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DKORVANE_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target korvane_fuzz korvane_fuzz_patch -j "${KORVANE_JOBS:-$(nproc)}"
build="$(cd "$build" && pwd)"
artifacts="$build/artifacts"
mkdir -p "$artifacts"

# New inputs go to scratch corpora, so the committed seeds stay as made.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
shopt -s nullglob

# fuzz TARGET SECONDS REGRESSIONS_GLOB SEEDS...: the regression inputs
# replayed, then fuzzing from the seeds, then the outcomes summed over the
# worker processes.
fuzz() {
  local target=$1 time=$2 pattern=$3
  shift 3
  local fuzzer="$build/fuzz/$target" outcomes="$build/$target-outcomes.txt"
  local regressions=($pattern)
  rm -f "$outcomes"
  if ((${#regressions[@]})); then
    echo "replaying ${#regressions[@]} regression inputs of $target"
    "$fuzzer" -artifact_prefix="$artifacts/" "${regressions[@]}"
  fi
  local options=(-max_total_time="$time" -timeout=10 -rss_limit_mb=2048 -max_len=32768
                 -artifact_prefix="$artifacts/" -print_final_stats=1)
  if ((fork > 1)); then options+=(-fork="$fork"); fi
  mkdir -p "$scratch/$target"
  KORVANE_FUZZ_OUTCOMES="$outcomes" "$fuzzer" "${options[@]}" "$scratch/$target" "$@"
  echo "outcomes of $target:"
  awk '{ n[substr($0, 13)] += $1 } END { for (k in n) printf "%10d  %s\n", n[k], k }' "$outcomes" | sort -k1,1nr
}

fuzz korvane_fuzz "$seconds" 'tests/fixtures/fuzz/*.input' fuzz/corpus
# Divergences of a known cause are tallied as KNOWN DIVERGENCE, not failed on.
fuzz korvane_fuzz_patch "$patch_seconds" 'tests/fixtures/fuzz/patch/*.input' fuzz/corpus-patch fuzz/corpus
