#!/usr/bin/env bash
# How demo/samples/ was made, once: the demo's tree mastered by genisoimage,
# and its raw Mode 1 form written by the tests' own Mode 1 code
# (tests/fixtures/raw.py), not by the tool's encoder; and the Mode 2 disc
# game.bin with its cue sheet game.cue, a tree mastered by genisoimage -XA
# and written as raw Mode 2 sectors with a Form 2 movie and an audio track
# by the tests' own Mode 2 code (tests/fixtures/xa.py). The demo uses the
# committed files; running this again gives new timestamps, so new bytes.
# Needs genisoimage and python3-pycdlib.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
check=(/usr/bin/python3 "$root/demo/check.py")
samples="$root/demo/samples"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cd "$work"
"${check[@]}" tree tree
# DEMO.BIN's data first, so that resizing it moves the files behind it.
printf '%s\n' "tree/DATA/BIN/DEMO.BIN 4" "tree/DATA/LEVELS/LEVEL1.DAT 3" \
  "tree/MOVIE/END/1.MOV 2" "tree/README.TXT 1" > order.txt
genisoimage -quiet -no-pad -sort order.txt -V KORVANE_DEMO -o cd.iso tree
"${check[@]}" raw cd.iso cd.bin
"${check[@]}" mode2 game.bin game.cue
mkdir -p "$samples"
cp cd.iso cd.bin game.bin game.cue "$samples/"
"${check[@]}" files "$samples/cd.iso"
