#!/usr/bin/env bash
# Whole-process timing of the tool on CD-sized images, each case next to the
# plain copy that moves the same bytes (cp or dd) in the same hyperfine run,
# so that the ratio holds while the speed of a shared machine drifts.
#
#   bench/run_images.sh [WORK_DIR]      default: /tmp/korvane-bench
#
# WORK_DIR (outside the repository, about 6 GB free) keeps the build, the
# file trees and the images; the trees are reused by later runs, the images
# are made anew. Environment: RUNS (timed runs per command and round,
# default 5), ROUNDS (hyperfine calls per case, default 4), KORVANE (a built
# binary to time instead of a fresh Release build).
# Needs genisoimage, hyperfine, /usr/bin/time, cmake, a C++20 compiler and
# /usr/bin/python3 with pycdlib.
set -euo pipefail

# hyperfine's --prepare for a rebuild case: check that the last run left
# the size it had to, flush what it left dirty, then point LINK at the data
# that changes the image's sector count (one sector more when the image has
# its original size, else the original data).
if [[ ${1-} == --next-data ]]; then
    shift
    image=$1 original_size=$2 sector=$3 link=$4 grown=$5 same=$6
    size=$(stat -c %s "$image")
    if [[ -e $link.expect && $(<"$link.expect") != "$size" ]]; then
        echo "$image: $size bytes after a rebuild, expected $(<"$link.expect")" >&2
        exit 1
    fi
    sync
    if [[ $size == "$original_size" ]]; then
        ln -sfn "$grown" "$link"
        echo $((original_size + sector)) >"$link.expect"
    else
        ln -sfn "$same" "$link"
        echo "$original_size" >"$link.expect"
    fi
    exit 0
fi

script=$(readlink -f "${BASH_SOURCE[0]}")
bench_dir=$(dirname "$script")
repo=$(dirname "$bench_dir")
work=${1:-/tmp/korvane-bench}
runs=${RUNS:-5}
rounds=${ROUNDS:-4}
python=/usr/bin/python3
helper="$bench_dir/make_images.py"

for tool in genisoimage hyperfine cmake c++ sha1sum; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "missing: /usr/bin/time (Debian package time)" >&2; exit 1; }
"$python" -c 'import pycdlib' 2>/dev/null || { echo "missing: pycdlib (Debian package python3-pycdlib)" >&2; exit 1; }

mkdir -p "$work"
work=$(readlink -f "$work")
case "$work/" in
"$repo"/*) echo "work directory must be outside the repository: $work" >&2; exit 1 ;;
esac
cd "$work"
mkdir -p results

echo "== building in $work/build"
cmake -S "$repo" -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)" --target korvane korvane_core >/dev/null
korvane=${KORVANE:-$work/build/korvane}
c++ -O2 -std=c++20 -I"$repo/src" "$bench_dir/mode1_image.cpp" build/libkorvane_core.a -o build/mode1_image

echo "== images"
[[ -d tree && -d tree50 && -d data ]] || { rm -rf tree tree50 data; "$python" "$helper" tree "$work"; }
rm -f image.iso image50.iso image.bin copy.iso copy.bin copy50.bin korvane.\$ data/next.bin* results/*
"$python" "$helper" iso "$work"
build/mode1_image image.iso image.bin
"$python" "$helper" check-raw image.bin
lba=$("$python" "$helper" lba image.iso '/B200.BIN;1')
lba50=$("$python" "$helper" lba image50.iso '/C50.BIN;1')
iso_size=$(stat -c %s image.iso)
raw_size=$(stat -c %s image.bin)
iso50_size=$(stat -c %s image50.iso)
printf '  image.iso    %d bytes (%d sectors), /B200.BIN (200 MiB) at LBA %d\n' "$iso_size" $((iso_size / 2048)) "$lba"
printf '  image.bin    %d bytes (%d raw Mode 1 sectors)\n' "$raw_size" $((raw_size / 2352))
printf '  image50.iso  %d bytes, /C50.BIN (%d bytes) at LBA %d\n' "$iso50_size" "$(stat -c %s tree50/C50.BIN)" "$lba50"
sha1sum image.iso image.bin image50.iso >original.sha1

q() { printf '%q' "$1"; }

# A rebuild must change the sector count, both ways, or it times nothing.
check_toggle() {
    local image=$1 sector=$2 original=$3
    "$korvane" "$image" /B200.BIN data/b200_grown.bin >/dev/null
    [[ $(stat -c %s "$image") == $((original + sector)) ]] || { echo "$image did not grow by one sector" >&2; exit 1; }
    "$korvane" "$image" /B200.BIN data/b200_same.bin >/dev/null
    [[ $(stat -c %s "$image") == "$original" ]] || { echo "$image did not shrink back" >&2; exit 1; }
}

# One case: ROUNDS hyperfine runs of the reference and the tool, the order
# swapped each round so that a drift of the machine's speed hits both alike.
# name ref_name ref_command ref_prepare korvane_command korvane_prepare
compare() {
    local name=$1 ref_name=$2 ref_command=$3 ref_prepare=$4 command=$5 prepare=$6 round
    echo "== $name"
    for ((round = 1; round <= rounds; round++)); do
        local ref=(--prepare "$ref_prepare" -n "$ref_name" "$ref_command")
        local ours=(--prepare "$prepare" -n korvane "$command")
        if ((round % 2)); then set -- "${ref[@]}" "${ours[@]}"; else set -- "${ours[@]}" "${ref[@]}"; fi
        hyperfine -N --warmup 1 --runs "$runs" --export-json "results/$name.$round.json" "$@"
    done
}

# name image sector_bytes original_size
bench_rebuild() {
    local name=$1 image=$2 sector=$3 original=$4
    check_toggle "$image" "$sector" "$original"
    # cp onto the copy of the previous run: like the tool, it frees an old
    # image's blocks and (ext4 replace-via-truncate) flushes the new one.
    compare "$name" cp "cp $(q "$image") copy.${image##*.}" sync \
        "$(q "$korvane") $(q "$image") /B200.BIN data/next.bin" \
        "bash $(q "$script") --next-data $(q "$image") $original $sector data/next.bin $(q "$work/data/b200_grown.bin") $(q "$work/data/b200_same.bin")"
    rm -f data/next.bin.expect
    # Back to the original size, so the image can be compared with its origin.
    if [[ $(stat -c %s "$image") != "$original" ]]; then
        "$korvane" "$image" /B200.BIN data/b200_same.bin >/dev/null
    fi
}

# name image path data offset_bytes
bench_in_place() {
    local name=$1 image=$2 path=$3 data=$4 offset=$5
    compare "$name" dd "dd if=$(q "$data") of=$(q "$image") bs=1M seek=$offset oflag=seek_bytes conv=notrunc status=none" sync \
        "$(q "$korvane") $(q "$image") $path $(q "$data")" sync
}

# Peak resident set of one run, in KiB, as a line "NAME KIB" of $peaks.
peak() {
    local name=$1 report
    shift
    report=$(/usr/bin/time -v "$@" 2>&1 >/dev/null) || { echo "failed: $*" >&2; exit 1; }
    awk -v name="$name" -F': ' '/Maximum resident set size/ { print name, $2 }' <<<"$report" >>"$peaks"
}

bench_rebuild rebuild_2048 image.iso 2048 "$iso_size"
bench_rebuild rebuild_raw image.bin 2352 "$raw_size"
bench_in_place in_place_2048 image.iso /B200.BIN data/b200_new.bin $((lba * 2048))
bench_in_place in_place_raw image.bin /B200.BIN data/b200_new.bin $((lba * 2352))
# The 50 MB in-place case is compared with a copy of the 50 MB alone.
compare in_place_50mb cp "cp data/c50_new.bin copy50.bin" sync \
    "$(q "$korvane") image50.iso /C50.BIN data/c50_new.bin" sync

echo "== peak memory (/usr/bin/time -v)"
sync
peaks=results/peak_kib.txt
peak rebuild_2048 "$korvane" image.iso /B200.BIN data/b200_grown.bin
peak rebuild_2048_back "$korvane" image.iso /B200.BIN data/b200_same.bin
peak rebuild_raw "$korvane" image.bin /B200.BIN data/b200_grown.bin
peak rebuild_raw_back "$korvane" image.bin /B200.BIN data/b200_same.bin
peak in_place_2048 "$korvane" image.iso /B200.BIN data/b200_new.bin
peak in_place_raw "$korvane" image.bin /B200.BIN data/b200_new.bin
peak in_place_50mb "$korvane" image50.iso /C50.BIN data/c50_new.bin
peak cp_raw cp image.bin copy.bin

# Putting the original data back in place must give the images made at the
# start, byte for byte: every timed run left a correct image behind.
"$korvane" image.iso /B200.BIN data/b200_same.bin >/dev/null
"$korvane" image.bin /B200.BIN data/b200_same.bin >/dev/null
"$korvane" image50.iso /C50.BIN tree50/C50.BIN >/dev/null
sha1sum --quiet -c original.sha1 || { echo "an image differs from the one made at the start" >&2; exit 1; }
echo "  images restored byte for byte"

echo "== summary (medians of $rounds rounds x $runs runs; ratio = korvane / reference; per round: median and range)"
"$python" - "$rounds" results/peak_kib.txt <<'EOF'
import json
import statistics
import sys

rounds, peaks = int(sys.argv[1]), sys.argv[2]
cases = [
    ("rebuild_2048", "2048-byte image, 200 MiB file +1 sector", "cp of the image", 1.1),
    ("rebuild_raw", "raw Mode 1 image, 200 MiB file +1 sector", "cp of the image", 1.5),
    ("in_place_2048", "2048-byte image, 200 MiB file in place", "dd of the 200 MiB", 1.2),
    ("in_place_raw", "raw Mode 1 image, 200 MiB file in place", "dd of the 200 MiB", 2.5),
    ("in_place_50mb", "2048-byte image, 50 MB file in place", "cp of the 50 MB", None),
]
print("%-42s %9s %9s %7s %18s %10s  %s" % ("case", "korvane s", "ref s", "ratio", "per round", "target", "reference"))
for name, what, reference, target in cases:
    times = {}
    per_round = []
    for n in range(1, rounds + 1):
        medians = {}
        for r in json.load(open("results/%s.%d.json" % (name, n)))["results"]:
            role = "ours" if r["command"] == "korvane" else "ref"
            times.setdefault(role, []).extend(r["times"])
            medians[role] = r["median"]
        per_round.append(medians["ours"] / medians["ref"])
    ours, ref = statistics.median(times["ours"]), statistics.median(times["ref"])
    ratio = ours / ref
    spread = "%.2f (%.2f-%.2f)" % (statistics.median(per_round), min(per_round), max(per_round))
    verdict = "" if target is None else "%.1f %s" % (target, "ok" if ratio <= target else "MISSED")
    print("%-42s %9.3f %9.3f %6.2fx %18s %10s  %s" % (what, ours, ref, ratio, spread, verdict, reference))

print()
print("%-20s %8s" % ("peak memory", "MiB"))
for line in open(peaks):
    name, kib = line.split()
    print("%-20s %8.1f" % (name, int(kib) / 1024))
EOF
