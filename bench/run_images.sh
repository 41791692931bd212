#!/usr/bin/env bash
# Whole-process timing of the tool on CD-sized images, each case next to the
# same job done by hand in the same hyperfine run, so that the ratio holds
# while the speed of a shared machine drifts:
#   rebuild   cp --reflink=never of the image, flushed, renamed over the
#             image, the directory flushed (what the tool's install does);
#   in place  dd conv=notrunc,fsync of the bytes the tool writes;
#   peer      pycdlib replacing the file in a 2048-byte image (no raw row:
#             pycdlib cannot read raw images).
# Every case runs with the images and the working directory on disk, then
# again on a tmpfs, where no flush hides the encoding; the raw cases run a
# third time on 2 CPUs (taskset -c 0,1).
#
#   bench/run_images.sh [WORK_DIR]      default: /tmp/korvane-bench
#
# WORK_DIR (outside the repository, about 6 GB free) keeps the build, the
# file trees and the images; the trees are reused by later runs, the images
# are made anew. Environment:
#   RUNS     timed runs per command and round (default 5)
#   ROUNDS   hyperfine calls per case, the order rotated (default 4)
#   KORVANE  a built binary to time instead of a fresh Release build
#   BEFORE   a second binary, timed in the same rounds (before/after)
#   ONE_CPU  1 (default) also times korvane under taskset -c 0, 0 does not
#   TABLES   which tables to run, of: disk tmpfs cores2 (default all three)
#   TMPFS    a tmpfs directory to use; by default one is mounted under
#            WORK_DIR when running as root, else /dev/shm is used
# Needs genisoimage, hyperfine, taskset, /usr/bin/time, cmake, a C++20
# compiler and /usr/bin/python3 with pycdlib. Peak memory is /usr/bin/time's
# maximum resident set of one run.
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

# The peer's --prepare: flush, then swap LINK between the two data files
# (pycdlib lays its image out its own way, so the size says nothing).
if [[ ${1-} == --swap-data ]]; then
    shift
    link=$1 grown=$2 same=$3
    sync
    if [[ $(readlink "$link" 2>/dev/null) == "$grown" ]]; then ln -sfn "$same" "$link"; else ln -sfn "$grown" "$link"; fi
    exit 0
fi

script=$(readlink -f "${BASH_SOURCE[0]}")
bench_dir=$(dirname "$script")
repo=$(dirname "$bench_dir")
work=${1:-/tmp/korvane-bench}
runs=${RUNS:-5}
rounds=${ROUNDS:-4}
tables=${TABLES:-disk tmpfs cores2}
python=/usr/bin/python3
helper="$bench_dir/make_images.py"
peer_script="$bench_dir/peer_replace.py"

for tool in genisoimage hyperfine cmake c++ sha1sum taskset; do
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
rm -f results/*

echo "== building in $work/build"
cmake -S "$repo" -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j8 --target korvane korvane_sector >/dev/null
korvane=$(readlink -f "${KORVANE:-$work/build/korvane}")
before=${BEFORE:+$(readlink -f "$BEFORE")}
one_cpu=${ONE_CPU:-1}
c++ -O2 -std=c++20 -I"$repo/src" "$bench_dir/mode1_image.cpp" build/libkorvane_sector.a -o build/mode1_image

echo "== images"
[[ -d tree && -d data ]] || { rm -rf tree data; "$python" "$helper" tree "$work"; }
disk=$work/disk
rm -rf "$disk"
mkdir -p "$disk"
"$python" "$helper" iso "$work"
mv image.iso "$disk/image.iso"
build/mode1_image "$disk/image.iso" "$disk/image.bin"
"$python" "$helper" check-raw "$disk/image.bin"
lba=$("$python" "$helper" lba "$disk/image.iso" '/B200.BIN;1')
iso_size=$(stat -c %s "$disk/image.iso")
raw_size=$(stat -c %s "$disk/image.bin")
file_sectors=$((200 * 1024 * 1024 / 2048))
printf '  image.iso  %d bytes (%d sectors), /B200.BIN (200 MiB) at LBA %d\n' "$iso_size" $((iso_size / 2048)) "$lba"
printf '  image.bin  %d bytes (%d raw Mode 1 sectors)\n' "$raw_size" $((raw_size / 2352))
(cd "$disk" && sha1sum image.iso image.bin >"$work/original.sha1")

# The raw sectors the tool writes in place, for dd to write the same bytes.
(cd "$disk" && "$korvane" image.bin /B200.BIN "$work/data/b200_new.bin" >/dev/null)
dd if="$disk/image.bin" of=data/b200_new.raw bs=1M skip=$((lba * 2352)) count=$((file_sectors * 2352)) \
    iflag=skip_bytes,count_bytes status=none
(cd "$disk" && "$korvane" image.bin /B200.BIN "$work/data/b200_same.bin" >/dev/null)

q() { printf '%q' "$1"; }
cases=$work/results/cases.tsv
peaks=$work/results/peak_kib.txt
: >"$cases"
: >"$peaks"

# The binaries timed, as "name command" lines: before (when given), korvane,
# and korvane held to one CPU, where it encodes on its one thread.
binaries() {
    [[ -n $before ]] && echo "before $before"
    echo "korvane $korvane"
    [[ $one_cpu == 1 ]] && echo "one_cpu taskset -c 0 $korvane"
    return 0
}

# A rebuild must change the sector count, both ways, or it times nothing.
check_toggle() {
    local bin=$1 image=$2 sector=$3 original=$4
    $bin "$image" /B200.BIN "$work/data/b200_grown.bin" >/dev/null
    [[ $(stat -c %s "$image") == $((original + sector)) ]] || { echo "$bin: $image did not grow by one sector" >&2; exit 1; }
    $bin "$image" /B200.BIN "$work/data/b200_same.bin" >/dev/null
    [[ $(stat -c %s "$image") == "$original" ]] || { echo "$bin: $image did not shrink back" >&2; exit 1; }
}

# One case: ROUNDS hyperfine runs of the reference and the binaries, the
# order rotated each round so that a drift of the machine's speed hits all
# alike. Each command is "name|prepare|command"; the first is the reference.
compare() {
    local table=$1 name=$2 sectors=$3 target=$4 what=$5 reference=$6 round
    shift 6
    local commands=("$@") count=$#
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$table" "$name" "$sectors" "$target" "$what" "$reference" \
        "$(cut -d' ' -f1-3 /proc/loadavg)" >>"$cases"
    echo "== $table: $name (load $(cut -d' ' -f1-3 /proc/loadavg))"
    for ((round = 1; round <= rounds; round++)); do
        local args=() k
        for ((k = 0; k < count; k++)); do
            local entry=${commands[$(((k + round - 1) % count))]}
            local cname=${entry%%|*} rest=${entry#*|}
            args+=(--prepare "${rest%%|*}" -n "$cname" "${rest#*|}")
        done
        hyperfine -N --style basic --warmup 1 --runs "$runs" --export-json "$work/results/$table.$name.$round.json" \
            "${args[@]}" >/dev/null
    done
}

# Peak resident set of one run, in KiB, as a line "TABLE CASE NAME KIB".
peak() {
    local table=$1 name=$2 who=$3 report
    shift 3
    sync
    report=$(/usr/bin/time -v "$@" 2>&1 >/dev/null) || { echo "failed: $*" >&2; exit 1; }
    awk -v n="$table $name $who" -F': ' '/Maximum resident set size/ { print n, $2 }' <<<"$report" >>"$peaks"
}

# table wrap image sector_bytes original_size target what
bench_rebuild() {
    local table=$1 wrap=$2 image=$3 sector=$4 original=$5 target=$6 what=$7 name bin
    name=rebuild_${sector}
    local copy=copy.${image##*.} link=$work/data/next.bin entries=()
    entries+=("ref|sync|$wrap bash -c $(q 'cp --reflink=never "$1" "$2" && sync -d "$2" && mv -f "$2" "$1" && sync .') _ $image $copy")
    while read -r who bin; do
        check_toggle "$bin" "$image" "$sector" "$original"
        entries+=("$who|bash $(q "$script") --next-data $image $original $sector $(q "$link") $(q "$work/data/b200_grown.bin") $(q "$work/data/b200_same.bin")|$wrap $bin $image /B200.BIN $(q "$link")")
    done < <(binaries)
    compare "$table" "$name" $((original / sector)) "$target" "$what" "copy, flush, rename, flush dir" "${entries[@]}"
    rm -f "$link.expect"
    while read -r who bin; do
        peak "$table" "$name" "$who" $wrap $bin "$image" /B200.BIN "$work/data/b200_grown.bin"
        peak "$table" "$name" "$who" $wrap $bin "$image" /B200.BIN "$work/data/b200_same.bin"
    done < <(binaries)
    # Back to the original size, so the image can be compared with its origin.
    [[ $(stat -c %s "$image") == "$original" ]] || "$korvane" "$image" /B200.BIN "$work/data/b200_same.bin" >/dev/null
}

# table wrap image sector_bytes raw_data target what
bench_in_place() {
    local table=$1 wrap=$2 image=$3 sector=$4 data=$5 target=$6 what=$7 name=in_place_$4 entries=()
    entries+=("ref|sync|$wrap dd if=$(q "$data") of=$image bs=1M seek=$((lba * sector)) oflag=seek_bytes conv=notrunc,fsync status=none")
    while read -r who bin; do
        entries+=("$who|sync|$wrap $bin $image /B200.BIN $(q "$work/data/b200_new.bin")")
    done < <(binaries)
    compare "$table" "$name" "$file_sectors" "$target" "$what" "dd conv=notrunc,fsync" "${entries[@]}"
    while read -r who bin; do
        peak "$table" "$name" "$who" $wrap $bin "$image" /B200.BIN "$work/data/b200_new.bin"
    done < <(binaries)
}

# table: the 2048-byte rebuild against pycdlib, on a copy of its own.
bench_peer() {
    local table=$1 link=$work/data/peer.bin entries=()
    cp --reflink=never image.iso peer.iso
    entries+=("peer|bash $(q "$script") --swap-data $(q "$link") $(q "$work/data/b200_grown.bin") $(q "$work/data/b200_same.bin")|$python $(q "$peer_script") peer.iso /B200.BIN\;1 $(q "$link")")
    while read -r who bin; do
        entries+=("$who|bash $(q "$script") --next-data image.iso $iso_size 2048 $(q "$work/data/next.bin") $(q "$work/data/b200_grown.bin") $(q "$work/data/b200_same.bin")|$bin image.iso /B200.BIN $(q "$work/data/next.bin")")
    done < <(binaries)
    compare "$table" peer_2048 $((iso_size / 2048)) 0.667 "2048 rebuild against pycdlib" "pycdlib, flush, rename, flush dir" "${entries[@]}"
    rm -f "$work/data/next.bin.expect" "$link" peer.iso
    [[ $(stat -c %s image.iso) == "$iso_size" ]] || "$korvane" image.iso /B200.BIN "$work/data/b200_same.bin" >/dev/null
}

# Putting the original data back must give the images made at the start,
# byte for byte: every timed run left a correct image behind.
check_restored() {
    "$korvane" image.iso /B200.BIN "$work/data/b200_same.bin" >/dev/null
    "$korvane" image.bin /B200.BIN "$work/data/b200_same.bin" >/dev/null
    sha1sum --quiet -c "$work/original.sha1" || { echo "an image in $PWD differs from the one made at the start" >&2; exit 1; }
    echo "  images in $PWD restored byte for byte"
}

# table wrap: every case in the current directory.
run_table() {
    local table=$1 wrap=$2
    bench_rebuild "$table" "$wrap" image.iso 2048 "$iso_size" 1.05 "2048 rebuild, 200 MiB file +1 sector"
    bench_rebuild "$table" "$wrap" image.bin 2352 "$raw_size" "$( [[ $table == disk ]] && echo 1.15 || echo 1.3 )" \
        "raw rebuild, 200 MiB file +1 sector"
    bench_in_place "$table" "$wrap" image.bin 2352 "$work/data/b200_new.raw" 1.5 "raw in place, 200 MiB"
    bench_in_place "$table" "$wrap" image.iso 2048 "$work/data/b200_new.bin" 1.1 "2048 in place, 200 MiB"
    [[ -z $wrap ]] && bench_peer "$table"
    check_restored
}

mounted=
cleanup() {
    cd "$work"
    [[ -n ${tmpfs_dir-} ]] && rm -rf "$tmpfs_dir/bench"
    [[ -n $mounted ]] && umount "$mounted"
    return 0
}
trap cleanup EXIT

for table in $tables; do
    case $table in
    disk)
        (cd "$disk" && run_table disk "") ;;
    cores2)
        (cd "$disk" && bench_rebuild cores2 "taskset -c 0,1" image.bin 2352 "$raw_size" 1.15 "raw rebuild on CPUs 0,1" &&
            bench_in_place cores2 "taskset -c 0,1" image.bin 2352 "$work/data/b200_new.raw" 1.5 "raw in place on CPUs 0,1" &&
            check_restored) ;;
    tmpfs)
        if [[ -n ${TMPFS-} ]]; then
            tmpfs_dir=$TMPFS
        elif [[ $(id -u) == 0 ]]; then
            tmpfs_dir=$work/tmpfs
            mkdir -p "$tmpfs_dir"
            mount -t tmpfs -o size=5g korvane-bench "$tmpfs_dir"
            mounted=$tmpfs_dir
        else
            tmpfs_dir=/dev/shm
        fi
        [[ $(stat -f -c %T "$tmpfs_dir") == tmpfs ]] || { echo "not a tmpfs: $tmpfs_dir" >&2; exit 1; }
        mkdir -p "$tmpfs_dir/bench"
        cp --reflink=never "$disk/image.iso" "$disk/image.bin" "$tmpfs_dir/bench/"
        (cd "$tmpfs_dir/bench" && run_table tmpfs "")
        rm -rf "$tmpfs_dir/bench" ;;
    *) echo "unknown table: $table" >&2; exit 1 ;;
    esac
done

echo "== summary"
printf '  %s CPUs usable (nproc), %s online; load average at the start of each case in its row\n' \
    "$(nproc)" "$(getconf _NPROCESSORS_ONLN)"
printf '  medians of %d rounds x %d runs; ratio = time / reference time; per round: median (range)\n' "$rounds" "$runs"
"$python" - "$rounds" "$cases" "$peaks" "$work/results" <<'EOF'
import json
import statistics
import sys

rounds, cases, peaks, results = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
memory = {}
for line in open(peaks):
    table, name, who, kib = line.split()
    memory.setdefault((table, name, who), []).append(int(kib))

print("%-7s %-38s %-8s %8s %7s %17s %8s %8s  %s" % (
    "table", "case", "who", "median s", "ratio", "per round", "CPU ns/s", "peak MiB", "load average / target"))
for line in open(cases):
    table, name, sectors, target, what, reference, load = line.rstrip("\n").split("\t")
    sectors, target = int(sectors), float(target)
    times, cpu, per_round = {}, {}, {}
    for n in range(1, rounds + 1):
        medians = {}
        for r in json.load(open("%s/%s.%s.%d.json" % (results, table, name, n)))["results"]:
            who = r["command"]
            times.setdefault(who, []).extend(r["times"])
            cpu.setdefault(who, []).append(r["user"] + r["system"])
            medians[who] = r["median"]
        ref = "peer" if "peer" in medians else "ref"
        for who, m in medians.items():
            per_round.setdefault(who, []).append(m / medians[ref])
    ref = "peer" if "peer" in times else "ref"
    ref_median = statistics.median(times[ref])
    for who in [ref] + [w for w in ("before", "korvane", "one_cpu") if w in times]:
        median = statistics.median(times[who])
        ns = statistics.median(cpu[who]) / sectors * 1e9
        peak = "%.1f" % (max(memory[(table, name, who)]) / 1024) if (table, name, who) in memory else "-"
        if who == ref:
            print("%-7s %-38s %-8s %8.3f %7s %17s %8.0f %8s  %s" % (
                table, what, who, median, "", "", ns, peak, load))
            continue
        ratio = median / ref_median
        rounds_text = "%.2f (%.2f-%.2f)" % (statistics.median(per_round[who]), min(per_round[who]), max(per_round[who]))
        if ref == "peer":
            goal = "%.2fx faster, >=%.2fx %s" % (1 / ratio, 1 / target, "ok" if ratio <= target else "MISSED")
        else:
            goal = "<=%.2f %s" % (target, "ok" if ratio <= target else "MISSED")
        print("%-7s %-38s %-8s %8.3f %6.2fx %17s %8.0f %8s  %s" % (
            table, "", who, median, ratio, rounds_text, ns, peak, goal))
    print("%-7s   reference: %s" % ("", reference))
EOF
