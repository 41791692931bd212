#!/usr/bin/env bash
# Checks every tracked C++ source against .clang-format, with the clang-format
# version the style is pinned to. Lists the files that differ and exits 1.
#
#   tools/check-format.sh         check
#   tools/check-format.sh --fix   rewrite the files that differ, in place
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=clang-format-14
if ! command -v "$formatter" >/dev/null; then
  echo "$formatter is not installed (apt-get install clang-format-14)" >&2
  exit 1
fi
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if [[ "${1:-}" == --fix ]]; then
  "$formatter" -i --style=file "${sources[@]}"
  exit 0
fi
differ=()
for source in "${sources[@]}"; do
  "$formatter" --style=file --dry-run -Werror "$source" 2>/dev/null || differ+=("$source")
done
if ((${#differ[@]})); then
  printf 'not formatted: %s\n' "${differ[@]}"
  echo "${#differ[@]} of ${#sources[@]} files differ from .clang-format; tools/check-format.sh --fix rewrites them"
  exit 1
fi
echo "all ${#sources[@]} files match .clang-format"
