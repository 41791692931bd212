#!/usr/bin/env bash
# Regenerates fuzz/corpus/: small images mastered by genisoimage and by
# xorriso, packed into the fuzz target's input format in 2048-byte, raw and
# raw-wrapped-by-the-target forms. Needs genisoimage, xorriso and Debian's
# python3.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/corpus"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A tree with a file at the root, one in a subdirectory, one two levels down
# and an empty file. Zero-filled contents cost nothing in the inputs.
tree="$work/tree"
mkdir -p "$tree/SUB/DEEP"
head -c 40 /dev/zero > "$tree/README.TXT"
head -c 3000 /dev/zero > "$tree/SUB/DATA.BIN"
head -c 5000 /dev/zero > "$tree/SUB/DEEP/LEAF.DAT"
: > "$tree/EMPTY.TXT"

# A root directory of many empty files fills its sector to the end, where a
# record's lengths can first be made to run past the sector.
full="$work/full"
mkdir -p "$full/DIR"
for i in $(seq -w 1 70); do : > "$full/FILE$i.TXT"; done
head -c 100 /dev/zero > "$full/DIR/LAST.BIN"

# One file under three names (hard links share one extent) and a file after
# it; and an empty file that the data order gives the extent location of a
# file whose record comes before it.
links="$work/links"
mkdir -p "$links/SUB"
head -c 5000 /dev/zero > "$links/M.BIN"
ln "$links/M.BIN" "$links/A.BIN"
ln "$links/M.BIN" "$links/SUB/S.BIN"
head -c 3000 /dev/zero > "$links/N.BIN"
empty="$work/empty"
mkdir -p "$empty/SUB"
head -c 3000 /dev/zero > "$empty/A.BIN"
: > "$empty/E.TXT"
head -c 3000 /dev/zero > "$empty/M.BIN"
head -c 3000 /dev/zero > "$empty/SUB/Z.BIN"
printf '%s 30\n%s 20\n%s 10\n%s 5\n' "$empty/E.TXT" "$empty/SUB/Z.BIN" "$empty/A.BIN" "$empty/M.BIN" > "$work/sort"

genisoimage -quiet -no-pad -V KORVANE -o "$work/gen.iso" "$tree"
genisoimage -quiet -no-pad -V KORVANE -o "$work/links.iso" "$links"
genisoimage -quiet -no-pad -V KORVANE -sort "$work/sort" -o "$work/empty.iso" "$empty"
genisoimage -quiet -no-pad -R -V KORVANE -o "$work/rr.iso" "$tree"
genisoimage -quiet -no-pad -V KORVANE -o "$work/full.iso" "$full"
xorriso -as mkisofs -quiet --norock -no-pad -V KORVANE -o "$work/xor.iso" "$tree" 2>/dev/null

pack() { /usr/bin/python3 "$here/pack_input.py" "$@"; }
rm -rf "$out"
mkdir -p "$out"
# Same sector count (in place), growth and shrinking (rebuilds), each layout.
pack "$work/gen.iso" "$out/gen-2048-inplace"  --path /SUB/DATA.BIN --new-size 3500
pack "$work/gen.iso" "$out/gen-2048-grow"     --path 'SUB\DEEP\LEAF.DAT' --new-size 9000
pack "$work/gen.iso" "$out/gen-raw-shrink"    --path /SUB/DEEP/LEAF.DAT --new-size 10 --raw
pack "$work/gen.iso" "$out/gen-encode-empty"  --path /EMPTY.TXT --new-size 100 --encode
pack "$work/xor.iso" "$out/xor-2048-shrink"   --path /sub/data.bin --new-size 0
pack "$work/xor.iso" "$out/xor-raw-inplace"   --path /readme.txt --new-size 2048 --raw
pack "$work/xor.iso" "$out/xor-encode-grow"   --path /SUB/DATA.BIN --new-size 4097 --encode
pack "$work/full.iso" "$out/full-2048-last"     --path /FILE70.TXT --new-size 1
pack "$work/links.iso" "$out/links-2048-grow"    --path /A.BIN --new-size 9000
pack "$work/links.iso" "$out/links-encode-size"  --path /SUB/S.BIN --new-size 6000 --encode
pack "$work/empty.iso" "$out/empty-2048-given-data" --path /E.TXT --new-size 5000
pack "$work/rr.iso" "$out/rr-2048-grow"          --path /README.TXT --new-size 5000
pack "$work/full.iso" "$out/full-encode-grow"    --path /DIR/LAST.BIN --new-size 2049 --encode
# Command-line oddities: the image as its own new data, a directory as new
# data, a stale temporary image and one that is a link to the image.
pack "$work/gen.iso" "$out/gen-2048-new-is-image" --path /README.TXT --new-size 0 --flags 0x04
pack "$work/xor.iso" "$out/xor-raw-new-is-dir"    --path /README.TXT --new-size 0 --raw --flags 0x08
pack "$work/gen.iso" "$out/gen-encode-stale-temp" --path /SUB/DATA.BIN --new-size 7000 --encode --flags 0x10
pack "$work/xor.iso" "$out/xor-2048-temp-is-image" --path /SUB/DATA.BIN --new-size 7000 --flags 0x20
ls -l "$out"
