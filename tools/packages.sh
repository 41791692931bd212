# The Debian packages each entry point needs, kept in this one place.
# Sourced by demo/demo.sh, tests/run_all.sh and .ci/run.

# Building the tool.
KORVANE_BUILD_PACKAGES=(cmake g++ make)
# The demonstration: the build, and pycdlib to read the images independently
# (libcdio's iso-read is a second reader when present, not a need).
KORVANE_DEMO_PACKAGES=("${KORVANE_BUILD_PACKAGES[@]}" python3-pycdlib)
# Every test of the native builds: unit tests, end-to-end tests (they master
# images with genisoimage and xorriso, read them with pycdlib, run the
# demonstration with both of its readers, and crash loop-mounted XFS and ext4
# file systems) and the fuzz regression replay.
KORVANE_TEST_PACKAGES=("${KORVANE_BUILD_PACKAGES[@]}" libgtest-dev genisoimage xorriso
                       python3-pycdlib python3-pytest python3-pytest-xdist libcdio-utils util-linux
                       xfsprogs e2fsprogs strace acl attr p7zip-full isolinux syslinux-utils fdisk gdisk
                       vcdimager ffmpeg syslinux-common qemu-system-x86 mtools dosfstools
                       grub-pc-bin grub-efi-amd64-bin grub-common)
# CI on top of the tests: the fuzz run, the clang builds, the benchmarks'
# library, the formatter the style is pinned to and clang-tidy.
KORVANE_CI_PACKAGES=("${KORVANE_TEST_PACKAGES[@]}" clang libclang-rt-14-dev libbenchmark-dev clang-format-14
                     clang-tidy-14)
# The other targets (tests/cross/run.sh): MinGW-w64 and wine for Windows,
# cross compilers and qemu-user for ARM64 and s390x, GoogleTest's sources to
# build for each; and the release files (tests/package/run.sh).
KORVANE_CROSS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 qemu-user g++-aarch64-linux-gnu
                        g++-s390x-linux-gnu googletest groff man-db unzip dpkg-dev)
KORVANE_CI_PACKAGES+=("${KORVANE_CROSS_PACKAGES[@]}")

# Installs those of the packages that are missing. Without root it installs
# nothing: it prints the one command that would, and exits with status 1.
korvane_ensure_packages() {
  local missing=() package
  if ! command -v dpkg-query >/dev/null; then
    echo "No dpkg here: install by hand what the build needs ($*)" >&2
    return 0
  fi
  for package in "$@"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  local command="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
  if ((EUID != 0)); then
    echo "Missing packages; as root, run:" >&2
    echo "$command"
    exit 1
  fi
  echo "Installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive bash -c "$command" >/dev/null
}
