#!/usr/bin/env bash
# Whole-process timing of a patch of 20 files on the CD-sized image (about
# 700 MiB), in both layouts: the 2048-byte image and its raw 2352-byte Mode 1
# form. The 20 files lie at evenly spaced places of the image's LBA order and
# each grows by 1 to 4 sectors of new seeded data (make_images.py patch).
#   patch     korvane-patch IMAGE P1 N1 ... P20 N20, one run;
#   x20       korvane IMAGE Pi Ni, 20 runs one after the other;
#   pycdlib   the 20 replaced in one pycdlib session, written once to a new
#             file, flushed and renamed over the image (peer_replace.py);
#   xorriso   the 20 replaced by -map in one session, -indev the image,
#             -outdev a new file, flushed and renamed over the image.
# Neither peer reads raw images, so the raw layout has no peer rows. Then
# korvane-patch --dry-run of the 20, --list and --list --csv, and the cost
# of --verify, with the MiB each run reads; options that korvane-patch
# --help does not list are skipped with a note, as is the patch itself while
# it takes one entry only.
# Every timed run of a command that writes starts from a fresh copy of the
# image (hyperfine's --prepare: cp, then sync; only the tool is timed). The
# last run of each command is checked after its hyperfine call: the patch
# must give the bytes of the 20 korvane runs, which must read the 20 new
# files (pycdlib) and, raw, carry the 2048-byte result's user data; the
# peers' images must read the 20 new files.
#
#   bench/patch_bench.sh [WORK_DIR]     default: /tmp/korvane-patch-bench
#
# WORK_DIR (outside the repository, about 6 GB free) keeps the file tree and
# the patch's data for later runs; the images are made anew and removed with
# their copies at the end. Environment:
#   RUNS     timed runs per command and round (default 5)
#   ROUNDS   hyperfine calls per command, the order rotated (default 1)
#   BUILD    build directory (default WORK_DIR/build), configured Release
#   LAYOUTS  of: iso raw (default both)
# Needs genisoimage, xorriso, hyperfine, strace, cmake, a C++20 compiler and
# /usr/bin/python3 with pycdlib.
set -euo pipefail

# hyperfine's --prepare: a fresh copy of the image, flushed, and no output
# left over from a run that failed.
if [[ ${1-} == --fresh ]]; then
    rm -f "$3.new" .peer.tmp korvane.\$
    cp --reflink=auto "$2" "$3"
    sync
    exit 0
fi

script=$(readlink -f "${BASH_SOURCE[0]}")
bench_dir=$(dirname "$script")
repo=$(dirname "$bench_dir")
work=${1:-/tmp/korvane-patch-bench}
runs=${RUNS:-5}
rounds=${ROUNDS:-1}
layouts=${LAYOUTS:-iso raw}
python=/usr/bin/python3
helper="$bench_dir/make_images.py"

for tool in genisoimage xorriso hyperfine cmake c++ sha1sum cmp strace; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
"$python" -c 'import pycdlib' 2>/dev/null || { echo "missing: pycdlib (Debian package python3-pycdlib)" >&2; exit 1; }

mkdir -p "$work"
work=$(readlink -f "$work")
case "$work/" in
"$repo"/*) echo "work directory must be outside the repository: $work" >&2; exit 1 ;;
esac
cd "$work"
build=$(readlink -f "${BUILD:-$work/build}")
images=$work/images
results=$work/results
mkdir -p results
rm -f results/*
cleanup() {
    cd "$work"
    rm -rf "$images"
}
trap cleanup EXIT

echo "== building in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j8 --target korvane korvane-patch korvane_sector >/dev/null
korvane=$build/korvane
patch=$build/korvane-patch
c++ -O2 -std=c++20 -I"$repo/src" "$bench_dir/mode1_image.cpp" "$build/libkorvane_sector.a" -o "$build/mode1_image"

echo "== images"
[[ -d tree && -d data ]] || { rm -rf tree data; "$python" "$helper" tree "$work"; }
rm -rf "$images"
mkdir -p "$images"
"$python" "$helper" iso "$work"
mv image.iso "$images/image.iso"
"$build/mode1_image" "$images/image.iso" "$images/image.bin"
"$python" "$helper" check-raw "$images/image.bin"
[[ -f patch/list.tsv ]] || { rm -rf patch; "$python" "$helper" patch "$images/image.iso" "$work/patch"; }
list=$work/patch/list.tsv
printf '  image.iso  %d bytes, image.bin %d bytes; the patch: %s\n' "$(stat -c %s "$images/image.iso")" \
    "$(stat -c %s "$images/image.bin")" "$list"

# The operands in each tool's form, new data by absolute path.
patch_args=() pycdlib_args=() xorriso_args=()
while IFS=$'\t' read -r path name; do
    patch_args+=("$path" "$work/patch/$name")
    pycdlib_args+=("$path;1" "$work/patch/$name")
    xorriso_args+=(-map "$work/patch/$name" "$path")
done <"$list"
((${#patch_args[@]} == 40)) || { echo "$list: expected 20 entries" >&2; exit 1; }

help=$("$patch" --help)
several=0 dry_run=0 verify=0
grep -qF '[PATH NEWFILE]...' <<<"$help" && several=1
grep -q -- '--dry-run' <<<"$help" && dry_run=1
grep -q -- '--verify' <<<"$help" && verify=1

q() { printf '%q' "$1"; }
qa() { local a out=; for a in "$@"; do out+=" $(q "$a")"; done; printf '%s' "${out# }"; }
rows=$results/rows.tsv
commands=$results/commands.txt
: >"$rows"
: >"$commands"

# row SECTION LAYOUT NAME REFERENCE WHAT: a line of the table, timed by the
# JSON files of NAME; a NAME of "-" is a note, WHAT its text.
row() { printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$rows"; }

# timed NAME PREPARE COMMAND...: ROUNDS hyperfine calls, then the check
# check_NAME of what the last run left.
declare -A prepare_of command_of check_of
timed_set=()
add() {
    local name=$1 prepare=$2 check=$3
    shift 3
    prepare_of[$name]=$prepare
    command_of[$name]=$(qa "$@")
    check_of[$name]=$check
    timed_set+=("$name")
    printf '%s:\n  prepare: %s\n  command: %s\n' "$name" "$prepare" "${command_of[$name]}" >>"$commands"
}
run_set() {
    local round k count=${#timed_set[@]}
    for ((round = 1; round <= rounds; round++)); do
        for ((k = 0; k < count; k++)); do
            local name=${timed_set[$(((k + round - 1) % count))]}
            echo "== $name (round $round, load $(cut -d' ' -f1-3 /proc/loadavg))"
            hyperfine -N --style basic --warmup 1 --runs "$runs" --export-json "$results/$name.$round.json" \
                --prepare "${prepare_of[$name]}" -n "$name" "${command_of[$name]}" >/dev/null
            ${check_of[$name]}
        done
    done
    timed_set=()
}

# The checks of what a run left in the working copy.
same_as_x20() {
    [[ $(sha1sum <"$copy" | cut -d' ' -f1) == "$expected" ]] ||
        { echo "$copy: not the bytes of the 20 korvane runs" >&2; exit 1; }
}
reads_new_files() {
    "$python" "$helper" check-patch "$copy" "$list"
}
# MiB a run reads by read calls (strace, untimed, from a fresh copy): what
# tells a verify pass that reads the new image back from one that does not.
# The rebuild's copies go through copy_file_range and are not counted.
mib_read() {
    bash "$script" --fresh "$pristine" "$copy"
    strace -f -qq -e trace=read,readv,pread64,preadv,preadv2 -o "$results/strace.log" "$@" 2>/dev/null
    awk '$NF ~ /^[0-9]+$/ && $(NF-1) == "=" { sum += $NF } END { printf "%.0f", sum / 1048576 }' "$results/strace.log"
    rm -f "$results/strace.log"
}
unchanged() {
    cmp -s "$copy" "$pristine" || { echo "$copy: changed by a run that must not write" >&2; exit 1; }
}

bench_layout() {
    local layout=$1 ext
    ext=$([[ $layout == iso ]] && echo iso || echo bin)
    pristine=$images/image.$ext
    copy=$images/work.$ext
    local fresh
    fresh="bash $(q "$script") --fresh $(q "$pristine") $(q "$copy")"
    # korvane.$ and the peers' new files are made here, beside the copy.
    cd "$images"

    # The reference, untimed: 20 korvane runs.
    bash "$script" --fresh "$pristine" "$copy"
    while IFS=$'\t' read -r path name; do
        "$korvane" "$copy" "$path" "$work/patch/$name" >/dev/null
    done <"$list"
    expected=$(sha1sum <"$copy" | cut -d' ' -f1)
    if [[ $layout == iso ]]; then
        reads_new_files
        iso_expected=$expected
    else
        "$python" "$helper" check-raw "$copy"
        if [[ -n ${iso_expected-} ]]; then
            [[ $("$python" "$helper" user-sha1 "$copy") == "$iso_expected" ]] ||
                { echo "$copy: user data not that of the 2048-byte result" >&2; exit 1; }
        fi
    fi
    echo "  $layout: 20 korvane runs give sha1 $expected"

    local patch_ok=0
    if ((several)); then
        bash "$script" --fresh "$pristine" "$copy"
        "$patch" "$copy" "${patch_args[@]}" 2>"$results/$layout.patch.stderr"
        same_as_x20
        patch_ok=1
    fi

    ((patch_ok)) && add "$layout.patch" "$fresh" same_as_x20 "$patch" "$copy" "${patch_args[@]}"
    # --verify in the same set, so that its cost is read beside the plain run.
    ((patch_ok && verify)) && add "$layout.verify" "$fresh" same_as_x20 "$patch" --verify "$copy" "${patch_args[@]}"
    add "$layout.x20" "$fresh" same_as_x20 bash -c \
        'while IFS=$'"'\\t'"' read -r p n; do "$1" "$2" "$p" "$3/$n" >/dev/null || exit 1; done <"$4"' \
        _ "$korvane" "$copy" "$work/patch" "$list"
    if [[ $layout == iso ]]; then
        add "$layout.pycdlib" "$fresh" reads_new_files "$python" "$bench_dir/peer_replace.py" "$copy" "${pycdlib_args[@]}"
        add "$layout.xorriso" "$fresh" reads_new_files bash -c \
            'xorriso -indev "$1" -outdev "$1.new" "${@:2}" && sync -d "$1.new" && mv -f "$1.new" "$1" && sync .' \
            _ "$copy" "${xorriso_args[@]}"
    fi
    run_set

    # Reading only: one copy, flushed, that no run may change.
    bash "$script" --fresh "$pristine" "$copy"
    if ((patch_ok && dry_run)); then
        local lines
        lines=$("$patch" --dry-run "$copy" "${patch_args[@]}" | wc -l)
        ((lines == 25)) || { echo "--dry-run printed $lines lines, expected 25" >&2; exit 1; }
        add "$layout.dry_run" sync unchanged "$patch" --dry-run "$copy" "${patch_args[@]}"
    fi
    add "$layout.list" sync unchanged "$patch" --list "$copy"
    add "$layout.list_csv" sync unchanged "$patch" --list --csv "$copy"
    run_set

    local ref=$layout.patch note="korvane-patch takes one entry only: no patch, --dry-run or --verify rows"
    ((patch_ok)) || { ref=$layout.x20; row patch "$layout" - - "$note"; }
    ((patch_ok)) && row patch "$layout" "$layout.patch" "$ref" "korvane-patch, 20 entries, one run"
    row patch "$layout" "$layout.x20" "$ref" "korvane, 20 runs one after the other"
    if [[ $layout == iso ]]; then
        row patch "$layout" "$layout.pycdlib" "$ref" "pycdlib, one session, written once, renamed"
        row patch "$layout" "$layout.xorriso" "$ref" "xorriso -map x20, -indev/-outdev, renamed"
    else
        row patch "$layout" - - "pycdlib: n/a, cannot read or write raw 2352-byte images"
        row patch "$layout" - - "xorriso: n/a, finds no ISO 9660 volume in raw 2352-byte sectors"
    fi
    if ((patch_ok && dry_run)); then
        row read "$layout" "$layout.dry_run" "$ref" "korvane-patch --dry-run, 20 entries"
    elif ((patch_ok)); then
        row read "$layout" - - "--dry-run: not in korvane-patch --help, skipped"
    fi
    row read "$layout" "$layout.list" "$ref" "korvane-patch --list"
    row read "$layout" "$layout.list_csv" "$ref" "korvane-patch --list --csv"
    if ((patch_ok && verify)); then
        local plain_mib verify_mib
        plain_mib=$(mib_read "$patch" "$copy" "${patch_args[@]}")
        verify_mib=$(mib_read "$patch" --verify "$copy" "${patch_args[@]}")
        row verify "$layout" "$layout.verify" "$ref" "korvane-patch --verify, 20 entries"
        row verify "$layout" - - "  read calls take $verify_mib MiB with --verify, $plain_mib MiB without (strace; copy_file_range not counted)"
    elif ((patch_ok)); then
        row verify "$layout" - - "--verify: not in korvane-patch --help, skipped"
    fi
    rm -f "$copy"
    cd "$work"
}

for layout in $layouts; do
    case $layout in
    iso | raw) bench_layout "$layout" ;;
    *) echo "unknown layout: $layout" >&2; exit 1 ;;
    esac
done

echo "== summary"
printf '  %s CPUs usable (nproc), load average at the end %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  medians of %d rounds x %d runs, images in the page cache; ratio = median / median of the row named\n' \
    "$rounds" "$runs"
"$python" - "$rows" "$results" <<'EOF'
import glob
import json
import statistics
import sys

rows, results = sys.argv[1], sys.argv[2]


def times(name):
    found = []
    for path in sorted(glob.glob("%s/%s.*.json" % (results, name))):
        for result in json.load(open(path))["results"]:
            found.extend(result["times"])
    return found


print("%-7s %-6s %-48s %9s %9s  %s" % ("table", "layout", "what", "median s", "ratio", "to"))
for line in open(rows):
    section, layout, name, reference, what = line.rstrip("\n").split("\t")
    if name == "-":
        print("%-7s %-6s %s" % (section, layout, what))
        continue
    median = statistics.median(times(name))
    if reference == name:
        print("%-7s %-6s %-48s %9.4f %9s" % (section, layout, what, median, ""))
        continue
    ratio = median / statistics.median(times(reference))
    print("%-7s %-6s %-48s %9.4f %8.3fx  %s" % (section, layout, what, median, ratio, reference))
EOF
echo "== commands (run in $images)"
cat "$commands"
