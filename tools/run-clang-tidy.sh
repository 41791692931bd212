#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy, over every C++ source of
# src/, tests/, fuzz/ and bench/ that a compile database holds; any finding,
# or a source of src/ that no database holds, fails the run.
#
#   tools/run-clang-tidy.sh [BUILD_DIR...]
#
# Each BUILD_DIR must hold a compile_commands.json. Without any, the
# werror-clang preset's directory (build/werror-clang: tests, benchmarks and
# the fuzz target) is used, configured first when it is not yet, and the
# windows preset's (build/windows) for the sources only a Windows build
# compiles. KORVANE_JOBS caps the parallel runs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${KORVANE_JOBS:-$(nproc)}
tidy=""
for candidate in clang-tidy-14 clang-tidy; do
  if command -v "$candidate" >/dev/null; then
    tidy=$candidate
    break
  fi
done
if [[ -z $tidy ]]; then
  echo "clang-tidy is not installed (apt-get install clang-tidy-14)" >&2
  exit 1
fi

dirs=("$@")
if ((${#dirs[@]} == 0)); then
  for preset in werror-clang windows; do
    if [[ $preset == windows ]] && ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
      echo "no MinGW-w64 compiler (apt-get install g++-mingw-w64-x86-64-posix): the Windows sources go unchecked" >&2
      continue
    fi
    [[ -f build/$preset/compile_commands.json ]] || cmake --preset "$preset" >/dev/null
    dirs+=("build/$preset")
  done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
declare -A checked=()
index=0
for dir in "${dirs[@]}"; do
  database="$dir/compile_commands.json"
  if [[ ! -f $database ]]; then
    echo "$database is missing: configure $dir first" >&2
    exit 1
  fi
  # One entry per source (the fuzz target compiles src/ again), ours only,
  # without the probes that must not compile and the sources an earlier
  # database already had.
  index=$((index + 1))
  mkdir -p "$work/$index"
  mapfile -t sources < <(/usr/bin/python3 - "$database" "$root" "$work/$index/compile_commands.json" "${!checked[@]}" <<'PY'
import json, os, sys
database, root, out, done = sys.argv[1], sys.argv[2], sys.argv[3], set(sys.argv[4:])
kept, seen = [], set()
for entry in json.load(open(database)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    relative = os.path.relpath(path, root)
    if relative.split(os.sep)[0] not in ("src", "tests", "fuzz", "bench"):
        continue
    if relative.startswith(os.path.join("tests", "arrows") + os.sep):
        continue
    if relative in seen or relative in done:
        continue
    seen.add(relative)
    kept.append(entry)
    print(relative)
json.dump(kept, open(out, "w"))
PY
  )
  ((${#sources[@]})) || continue
  # A cross compiler's own C++ headers, which clang does not know where to
  # find (its intrinsics headers stay clang's).
  extra=()
  compiler=$(/usr/bin/python3 -c 'import json, shlex, sys
entry = json.load(open(sys.argv[1]))[0]
print(entry["arguments"][0] if "arguments" in entry else shlex.split(entry["command"])[0])' "$work/$index/compile_commands.json")
  if [[ $(basename "$compiler") == *-*-g++* ]]; then
    while read -r include; do
      include=$(realpath -m "$include")
      [[ $include =~ ^/usr/lib/gcc/.*/include(-fixed)?$ ]] && continue
      extra+=("--extra-arg=-isystem$include")
    done < <("$compiler" -E -x c++ -v - </dev/null 2>&1 | sed -n '/#include <...> search starts here:/,/End of search list./p' | sed '1d;$d')
  fi
  echo "clang-tidy: ${#sources[@]} sources of $dir"
  printf '%s\n' "${sources[@]}" >"$work/$index/sources"
  xargs -a "$work/$index/sources" -P "$jobs" -n 1 "$tidy" --quiet -p "$work/$index" "${extra[@]}" \
    >"$work/$index/findings" 2>"$work/$index/errors" || status=1
  for source in "${sources[@]}"; do checked[$source]=1; done
  grep -E '(warning|error):' "$work/$index/findings" | sort -u || true
done

# Every source of src/ must have been looked at by some database.
while read -r source; do
  if [[ -z ${checked[$source]+set} ]]; then
    echo "$source: in no compile database given" >&2
    status=1
  fi
done < <(find src -name '*.cpp' | sort)
if ((status)); then
  echo "clang-tidy found the above (or could not run: see its output)" >&2
  exit 1
fi
echo "clang-tidy: no findings in ${#checked[@]} sources"
