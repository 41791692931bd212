#!/usr/bin/env bash
# The release files, made by cpack and checked: the Debian package of a
# native build is installed with dpkg -i, run, and removed again (as root);
# the Windows zip of a MinGW build must hold korvane.exe, korvane-patch.exe,
# README.md, LICENSE and both manual pages as text, and nothing else.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
jobs=${KORVANE_JOBS:-$(nproc)}
version=$(sed -n 's/^project(korvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

package() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && cpack >/dev/null)
}

echo "== Debian package"
package build-package
deb="build-package/korvane_${version}_$(dpkg --print-architecture).deb"
if ((EUID != 0)); then
  echo "installing $deb needs root" >&2
  exit 1
fi
dpkg -i "$deb" >/dev/null
status=0
out=$(/usr/bin/korvane) || status=$?
[[ $status == 1 && $out == *"Usage: KORVANE imagename filename newfile"* ]] || {
  echo "the installed korvane did not print its usage (status $status)" >&2
  exit 1
}
[[ $(man -w korvane 2>/dev/null) == /usr/share/man/man1/korvane.1* ]] || {
  echo "man does not find the installed page" >&2
  exit 1
}
[[ $(/usr/bin/korvane-patch --version) == "korvane-patch $version" ]] || {
  echo "the installed korvane-patch does not say its version $version" >&2
  exit 1
}
[[ $(man -w korvane-patch 2>/dev/null) == /usr/share/man/man1/korvane-patch.1* ]] || {
  echo "man does not find the installed korvane-patch page" >&2
  exit 1
}
cmp /usr/share/doc/korvane/copyright LICENSE
dpkg -r korvane >/dev/null
echo "$deb installs, runs and goes again"

echo "== Windows zip"
package build-package-windows -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64.cmake"
zip="build-package-windows/korvane-${version}-windows-x86_64.zip"
listed=$(unzip -Z1 "$zip" | LC_ALL=C sort | tr '\n' ' ')
top="korvane-${version}-windows-x86_64"
expected="$top/LICENSE $top/README.md $top/korvane-patch.exe $top/korvane-patch.txt $top/korvane.exe $top/korvane.txt "
[[ $listed == "$expected" ]] || {
  echo "$zip holds: $listed; expected: $expected" >&2
  exit 1
}
for page in korvane korvane-patch; do
  unzip -p "$zip" "$top/$page.txt" | grep -q "korvane $version" || {
    echo "the manual page $page in $zip lacks the version $version" >&2
    exit 1
  }
done
echo "$zip holds the six files"
