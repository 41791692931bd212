#!/usr/bin/env bash
# A tour in one command: masters a small CD image, replaces files in it, in
# place and with a rebuild, in the 2048-byte and the raw 2352-byte layout,
# and reads every file back with pycdlib to check the result.
#
#   bash demo/demo.sh [DIR]
#
# DIR (new or empty) keeps the images for a look afterwards; without it a temporary
# directory is used and removed. KORVANE_BIN names a built binary; without it
# the tool is built in build-demo/. Needs cmake, g++, genisoimage and
# python3-pycdlib.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
python=/usr/bin/python3
check=("$python" "$root/demo/check.py")

missing=()
command -v genisoimage >/dev/null || missing+=(genisoimage)
"$python" -c 'import pycdlib' 2>/dev/null || missing+=(python3-pycdlib)
if [[ -z "${KORVANE_BIN:-}" ]]; then
  command -v cmake >/dev/null || missing+=(cmake)
  command -v g++ >/dev/null || missing+=(g++)
fi
if ((${#missing[@]})); then
  echo "The demo needs: ${missing[*]} (apt-get install ${missing[*]})" >&2
  exit 1
fi

step() { printf '\n== %s\n' "$*"; }
# An argument as one would type it: quoted only when the shell needs it.
typed() {
  if [[ "$1" =~ ^[A-Za-z0-9_./:=+-]+$ ]]; then printf ' %s' "$1"; else printf " '%s'" "$1"; fi
}
# Checks a replacement; the demo stops at the first one that fails.
verify() { "${check[@]}" verify "$@" || { printf '\n== A check failed\n'; exit 1; }; }
# Shows a command, then runs it with its output indented.
show() {
  printf '$'; for arg in "$@"; do typed "$arg"; done; printf '\n'
  "$@" 2>&1 | sed 's/^/    /'
}

if (($#)); then
  if [[ -e "$1" && -n "$(ls -A "$1")" ]]; then
    echo "$1 is not empty; give a new or an empty directory" >&2
    exit 1
  fi
  work="$(mkdir -p "$1" && cd "$1" && pwd)"
else
  work="$(mktemp -d "${TMPDIR:-/tmp}/korvane-demo.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
fi
if [[ -n "${KORVANE_BIN:-}" ]]; then
  korvane="$(cd "$(dirname "$KORVANE_BIN")" && pwd)/$(basename "$KORVANE_BIN")"
else
  step "Building the tool in build-demo/"
  cmake -S "$root" -B "$root/build-demo" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$root/build-demo" -j "$(nproc)" >/dev/null
  korvane="$root/build-demo/korvane"
fi
echo "tool: $korvane"

cd "$work"
echo "working in $work (the temporary image korvane.\$ appears here)"

step "Mastering a small image with genisoimage"
"${check[@]}" tree tree
# DEMO.BIN's data first, so that resizing it moves the files behind it.
printf '%s\n' "tree/DATA/BIN/DEMO.BIN 4" "tree/DATA/LEVELS/LEVEL1.DAT 3" \
  "tree/MOVIE/END/1.MOV 2" "tree/README.TXT 1" > order.txt
show genisoimage -quiet -no-pad -sort order.txt -V KORVANE_DEMO -o CD1.iso tree
"${check[@]}" files CD1.iso
cp CD1.iso original.iso

step "1. Same sector count: README.TXT (600 bytes) becomes 1500 bytes, written in place"
"$python" -c 'import sys; sys.stdout.write(("A new readme, still one sector. " * 50)[:1500])' > readme.txt
show "$korvane" CD1.iso README.TXT readme.txt
verify original.iso CD1.iso '/README.TXT;1' readme.txt
cp CD1.iso before-resize.iso

step "2. Resize: DATA/BIN/DEMO.BIN (5000 bytes, 3 sectors) becomes 30000 bytes (15 sectors)"
echo "The path uses a backslash, so it is quoted for the shell."
"${check[@]}" data newdemo.bin 30000 7
show "$korvane" CD1.iso 'Data\Bin/demo.bin' newdemo.bin
verify before-resize.iso CD1.iso '/DATA/BIN/DEMO.BIN;1' newdemo.bin
"${check[@]}" files CD1.iso
if command -v iso-read >/dev/null; then
  echo "A second reader, libcdio's iso-read:"
  show iso-read -i CD1.iso -e /data/bin/demo.bin -o readback.bin
  show cmp readback.bin newdemo.bin && echo "    same bytes"
fi

step "3. The same resize in a raw image of 2352-byte Mode 1 sectors"
"${check[@]}" raw original.iso game.bin
cp game.bin game-original.bin
echo "game.bin: $(($(stat -c %s game.bin) / 2352)) raw sectors, each with sync, header, EDC and ECC"
show "$korvane" game.bin /DATA/BIN/DEMO.BIN newdemo.bin
verify game-original.bin game.bin '/DATA/BIN/DEMO.BIN;1' newdemo.bin

step "All checks passed"
echo "The replaced files read back byte for byte, every other file is unchanged,"
echo "the files after the resized one moved by the same number of sectors, and"
echo "every raw sector carries a valid address, EDC and ECC."
if (($#)); then echo "The images are in $work"; fi
