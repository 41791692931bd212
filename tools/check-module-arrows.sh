#!/usr/bin/env bash
# Checks the arrows between the modules of src/: every #include of a header
# of ours must name a module the including module may use. The build's
# include roots enforce the same for what the targets link; this holds the
# order itself, whatever a CMake file links. Lists each offending line and
# exits 1; a module directory missing from the table below fails too.
#
#   tools/check-module-arrows.sh [SRC_DIR]     (default: src/ of this tree)
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}

# What each module may include besides its own headers.
declare -A uses=(
  [base]=""
  [sector]="base"
  [media]="base sector"
  [moves]="base media"
  [iso9660]="base sector media moves"
  [udf]="base sector media moves"
  [around]="base sector media moves iso9660 udf"
  [job]="base sector media moves iso9660 udf around"
  [cli]="base job"
)

status=0
shopt -s nullglob
dirs=("$src"/*/)
if ((${#dirs[@]} == 0)); then
  echo "no module directories under $src" >&2
  exit 1
fi
for dir in "${dirs[@]}"; do
  module=$(basename "$dir")
  if [[ -z ${uses[$module]+set} ]]; then
    echo "$src/$module: a module without arrows; add it to tools/check-module-arrows.sh" >&2
    status=1
    continue
  fi
  allowed=" $module ${uses[$module]} "
  while IFS=: read -r file line text; do
    header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*)[">].*/\1/' <<<"$text")
    target=${header%%/*}
    if [[ $header != */* ]]; then
      # A name without a module: only a header beside the including file.
      if [[ ${text} == *'"'* && ! -e "$(dirname "$file")/$header" ]]; then
        echo "$file:$line: \"$header\" is none of this module's headers; name its module" >&2
        status=1
      fi
      continue
    fi
    if [[ -n ${uses[$target]+set} && $allowed != *" $target "* ]]; then
      echo "$file:$line: $module may not include $header (it uses: ${uses[$module]:-nothing of ours})" >&2
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' --include='*.h' --include='*.cpp' "$dir" || true)
done
if ((status == 0)); then
  echo "the modules of $src include only what they may use"
fi
exit "$status"
