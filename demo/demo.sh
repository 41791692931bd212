#!/usr/bin/env bash
# The tool at work in one command: replaces files in the sample images of
# demo/samples/ (a 2048-byte image and its raw 2352-byte Mode 1 form), once
# in place and once with a resize in each, shows the file's bytes before and
# after; then patches the raw Mode 2 disc game.bin and its cue sheet with
# korvane-patch (--list, --dry-run, then --map, --cue and --verify), showing
# the cue sheet before and after; and checks every result with readers that
# share no code with the tool.
#
#   bash demo/demo.sh [DIR]
#
# It works on copies: DIR (new or empty) keeps them for a look afterwards;
# without it a temporary directory is used and removed. KORVANE_BIN names a
# built binary (korvane-patch is taken from beside it, or KORVANE_PATCH_BIN);
# without it the tool is built in build-demo/. KORVANE_RUNNER,
# when set, runs the binary (e.g. "wine" for a Windows build). Missing Debian
# packages are installed when run as root; otherwise the apt-get line that
# installs them is printed and the demo stops.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
python=/usr/bin/python3
check=("$python" "$root/demo/check.py")
samples="$root/demo/samples"

# shellcheck source=../tools/packages.sh
source "$root/tools/packages.sh"
if [[ -n "${KORVANE_BIN:-}" ]]; then
  korvane_ensure_packages python3-pycdlib
else
  korvane_ensure_packages "${KORVANE_DEMO_PACKAGES[@]}"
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
  # The companion beside it, with its extension (.exe for a Windows build).
  extension=""
  if [[ "$korvane" == *.exe ]]; then extension=.exe; fi
  korvane_patch="${KORVANE_PATCH_BIN:-$(dirname "$korvane")/korvane-patch$extension}"
else
  step "Building the tool in build-demo/"
  cmake -S "$root" -B "$root/build-demo" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$root/build-demo" -j "${KORVANE_JOBS:-$(nproc)}" >/dev/null
  korvane="$root/build-demo/korvane"
  korvane_patch="$root/build-demo/korvane-patch"
fi
# The runner's words are meant to be split.
# shellcheck disable=SC2206
korvane=(${KORVANE_RUNNER:-} "$korvane")
# shellcheck disable=SC2206
korvane_patch=(${KORVANE_RUNNER:-} "$korvane_patch")
echo "tool: ${korvane[*]}"

cd "$work"
echo "working in $work (the temporary image korvane.\$ appears here)"

step "The sample images, copied from demo/samples/"
cp "$samples/cd.iso" "$samples/cd.bin" "$samples/game.bin" "$samples/game.cue" .
echo "cd.iso was mastered by genisoimage; cd.bin holds the same sectors as raw"
echo "2352-byte Mode 1 sectors, each with sync, header, EDC and ECC."
"${check[@]}" files cd.iso
"$python" -c 'import sys; sys.stdout.write(("A new readme, still one sector. " * 50)[:1500])' > readme.txt
"$python" -c 'import sys; sys.stdout.write(("New demo data, now fifteen sectors long. " * 800)[:30000])' > newdemo.bin

# Replaces one file in an image and shows and checks what that did.
#   replace IMAGE TYPED-PATH ISO-PATH NEWFILE
replace() {
  local image="$1" typed_path="$2" iso_path="$3" data="$4"
  cp "$image" "before-$image"
  echo "Before:"
  "${check[@]}" show "$image" "$iso_path"
  show "${korvane[@]}" "$image" "$typed_path" "$data"
  echo "After:"
  "${check[@]}" show "$image" "$iso_path"
  verify "before-$image" "$image" "$iso_path" "$data"
}

for image in cd.iso cd.bin; do
  if [[ "$image" == cd.iso ]]; then layout="2048-byte image"; else layout="raw image"; fi

  step "$layout: README.TXT (600 bytes) becomes 1500 bytes, still one sector, written in place"
  replace "$image" README.TXT '/README.TXT;1' readme.txt

  step "$layout: DATA/BIN/DEMO.BIN (5000 bytes, 3 sectors) becomes 30000 bytes (15 sectors), a resize"
  echo "The path uses a backslash, so it is quoted for the shell."
  replace "$image" 'Data\Bin/demo.bin' '/DATA/BIN/DEMO.BIN;1' newdemo.bin
  "${check[@]}" files "$image"
  if [[ "$image" == cd.iso ]] && command -v iso-read >/dev/null; then
    echo "A second reader, libcdio's iso-read:"
    show iso-read -i "$image" -e /data/bin/demo.bin -o readback.bin
    if cmp readback.bin newdemo.bin; then echo "    same bytes"; else printf '\n== A check failed\n'; exit 1; fi
  fi
done

step "Mode 2 BIN/CUE: three files of game.bin patched in one run with korvane-patch"
echo "game.bin holds raw Mode 2 sectors as a PlayStation disc does: the files in"
echo "Form 1 sectors, a Form 2 movie, then a CD audio track that game.cue places."
show "${korvane_patch[@]}" --list game.bin
echo "The cue sheet before:"
sed 's/^/    /' game.cue
"$python" -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 40)' > main.exe
printf 'BOOT = cdrom:\\MAIN.EXE;1\r\nTCB = 12\r\nEVENT = 16\r\nSTACK = 801FFFF0\r\n' > system.cnf
"$python" -c 'import sys; sys.stdout.write(("Niveau un du jeu de demonstration, traduit. " * 160)[:7000])' > level.bin
entries=(MAIN.EXE main.exe SYSTEM.CNF system.cnf DATA/LEVEL.BIN level.bin)
cp game.bin before-game.bin
cp game.cue before-game.cue
echo "MAIN.EXE grows from 2 to 5 sectors, SYSTEM.CNF keeps its one, DATA/LEVEL.BIN"
echo "shrinks from 5 to 4. First what the patch would do, changing nothing:"
show "${korvane_patch[@]}" --dry-run game.bin "${entries[@]}"
echo "Then the patch itself: the map of every record, the cue sheet's tracks"
echo "moved with the sectors, and the new image read back before it is installed:"
show "${korvane_patch[@]}" --map moved.csv --cue game.cue --verify game.bin "${entries[@]}"
show cat moved.csv
echo "The cue sheet after:"
sed 's/^/    /' game.cue
echo "Checks of the patched disc against the copy taken before:"
"${check[@]}" verify-mode2 before-game.bin game.bin before-game.cue game.cue "${entries[@]}" ||
  { printf '\n== A check failed\n'; exit 1; }

step "All checks passed"
echo "The replaced files read back byte for byte, every other file is unchanged,"
echo "the files after the resized one moved by the same number of sectors, and"
echo "every raw sector carries a valid address, EDC and ECC. In game.bin the"
echo "audio track and the cue sheet's INDEX times moved by the same frames."
if (($#)); then echo "The images are in $work"; fi
