"""korvane-patch --verify: the new image read back before it is installed.

A good patch comes out byte for byte as without the option. A write that
reaches the disk other than it was made (a shim preloaded into the tool
flips one byte of the Nth write into a named file) is caught: a rebuild is
not installed, a run in place exits 1, and the same shim without --verify
leaves the corrupt image in place."""

import os
import random
import sys

import pytest

from fixtures import xa
from fixtures.images import build_iso, read_bytes, write_file
from fixtures.platform import LINUX_CALLS, RUNNER, WINDOWS, ToolRun, console_text
from fixtures.raw import iso_to_raw

SHIM = "korvane_corrupt_write.so"
VERIFYING = "verifying the new image"
FAILED = "New image does not read back as expected"

rng = random.Random(11)
# BIG.BIN comes first and fills most of what lies before the others, so the
# middle of the first copy of a rebuild falls into its data.
FILES = {
    "BIG.BIN": rng.randbytes(400_000),
    "README.TXT": b"r" * 600,
    "EMPTY.DAT": b"",
    "DATA/LEVEL1.DAT": rng.randbytes(9000),
    "DATA/LEVEL2.DAT": rng.randbytes(3000),
    "Z/LAST.BIN": rng.randbytes(5000),
}
SORT = {"BIG.BIN": 10, "README.TXT": 5}


def image_of(layout):
    """(image bytes, a Form 2 file's path or None) in the given layout."""
    if layout == "mode2":
        raw, _ = xa.playstation_image({k: v for k, v in FILES.items() if k != "EMPTY.DAT"}, audio_sectors=4)
        return raw, "/MOVIE/INTRO.STR"
    iso = build_iso(FILES, rock_ridge=True, joliet=True, sort_weights=SORT)
    return (iso_to_raw(iso) if layout == "raw" else iso), None


def patch_env(patch_cmd, cwd, *args, env=None):
    cmd = [*patch_cmd, *map(str, args)]
    out, err, status = ToolRun(cmd, cwd=str(cwd), env=env).result(120)
    return console_text(out), err.decode("utf-8").replace("\r\n", "\n"), status


@pytest.fixture(scope="session")
def corrupt_shim(korvane_bin):
    """The shim's path, or the test skipped where a preload cannot reach the tool."""
    if WINDOWS or RUNNER:
        pytest.skip("LD_PRELOAD does not reach a binary run by %s" % (" ".join(RUNNER) or "Windows"))
    if not sys.platform.startswith("linux"):
        pytest.skip("the write shim is built for Linux alone")
    path = os.environ.get("KORVANE_CORRUPT_WRITE_SHIM") or os.path.join(os.path.dirname(korvane_bin), SHIM)
    if not os.path.exists(path):
        pytest.skip("no %s beside the binary: build the tests' targets" % SHIM)
    return os.path.abspath(path)


def shim_env(shim, nth, name="korvane.$"):
    env = dict(os.environ, LD_PRELOAD=shim, KORVANE_TEST_CORRUPT_WRITE=str(nth), KORVANE_TEST_CORRUPT_NAME=name)
    # A sanitizer's runtime wants to come first; the shim is only a few calls.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return env


def stream(count):
    return b"".join(xa.stream_sector(0, k, 3) for k in range(count))


# (entries, whether the patch rebuilds) for each layout: the new data as bytes.
CASES = {
    "grown": ([("/DATA/LEVEL1.DAT", b"g" * 20_000)], True),
    "same-sectors": ([("/DATA/LEVEL1.DAT", b"s" * 8500)], False),
    "several-rebuilt": ([("/README.TXT", b"n" * 7000), ("/Z/LAST.BIN", b"")], True),
    "several-in-place": ([("/README.TXT", b"n" * 100), ("/DATA/LEVEL2.DAT", b"m" * 4000)], False),
}


def write_entries(tmp_path, entries):
    args = []
    for k, (path, data) in enumerate(entries):
        write_file(tmp_path / ("new%d.bin" % k), data)
        args += [path, "new%d.bin" % k]
    return args


@pytest.mark.parametrize("layout", ["iso", "raw", "mode2"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_good_patch_verifies_and_gives_the_same_bytes(patch, tmp_path, layout, case):
    image, form2 = image_of(layout)
    entries, _ = CASES[case]
    if layout == "mode2" and case == "grown":
        entries = [(form2, stream(20))]  # whole raw sectors for a Form 2 file
    args = write_entries(tmp_path, entries)
    write_file(tmp_path / "plain.img", image)
    write_file(tmp_path / "checked.img", image)
    _, plain_err, plain_status = patch("plain.img", *args)
    out, err, status = patch("--verify", "checked.img", *args)
    assert (plain_status, status, out) == (0, 0, "")
    assert read_bytes(tmp_path / "checked.img") == read_bytes(tmp_path / "plain.img") != image
    # One line more, before the install (or after the write in place). The
    # option takes the companion's own path, whose summary names no entry.
    lone = "korvane-patch: %s: " % entries[0][0] if len(entries) == 1 else None
    plain_err = plain_err.replace(lone, "korvane-patch: ") if lone else plain_err
    lines = (err.replace(lone, "korvane-patch: ") if lone else err).splitlines()
    verifying = [i for i, line in enumerate(lines) if line.endswith(": " + VERIFYING)]
    assert len(verifying) == 1
    assert lines[:verifying[0]] + lines[verifying[0] + 1:] == plain_err.splitlines()
    if CASES[case][1]:
        assert lines[verifying[0] + 1] == "korvane-patch: removing old image"
    assert not (tmp_path / "korvane.$").exists()


# The write corrupted, and the line naming what reads back otherwise: the
# first writes copy what lies before the entry, mostly BIG.BIN; then comes
# the entry's own new data (the second write of the 2048-byte image, the
# fifth of the raw one, whose copy goes in slices).
@pytest.mark.parametrize("layout, nth, detail, entry", [
    ("iso", 1, "/BIG.BIN: reads other bytes", None),
    ("iso", 2, None, "/DATA/LEVEL1.DAT"),
    ("raw", 1, "/BIG.BIN: reads other bytes", None),
    ("raw", 2, "/BIG.BIN: reads other bytes", None),
    ("raw", 5, None, "/DATA/LEVEL1.DAT"),
])
@pytest.mark.skipif(not LINUX_CALLS, reason="the writes counted are the Linux build's (copy_file_range)")
def test_a_corrupted_rebuild_is_not_installed(patch_cmd, corrupt_shim, tmp_path, layout, nth, detail, entry):
    image, _ = image_of(layout)
    write_file(tmp_path / "new.bin", b"g" * 20_000)
    write_file(tmp_path / "good.img", image)
    _, _, status = patch_env(patch_cmd, tmp_path, "good.img", "/DATA/LEVEL1.DAT", "new.bin")
    assert status == 0
    good = read_bytes(tmp_path / "good.img")

    write_file(tmp_path / "cd.img", image)
    out, err, status = patch_env(patch_cmd, tmp_path, "--verify", "cd.img", "/DATA/LEVEL1.DAT", "new.bin",
                                 env=shim_env(corrupt_shim, nth))
    lines = err.splitlines()
    assert (out, status) == ("", 1)
    assert lines[-1] == "korvane-patch: %s%s" % (entry + ": " if entry else "", FAILED)
    if detail:
        assert lines[-2] == "korvane-patch: " + detail
    assert "korvane-patch: /DATA/LEVEL1.DAT: " + VERIFYING in lines
    assert not any("removing old image" in line for line in lines)
    assert read_bytes(tmp_path / "cd.img") == image
    # Left as a rebuild stopped before its install leaves it.
    assert (tmp_path / "korvane.$").exists()
    os.remove(tmp_path / "korvane.$")

    # The same write without the check: the corrupt image is installed.
    _, _, status = patch_env(patch_cmd, tmp_path, "cd.img", "/DATA/LEVEL1.DAT", "new.bin",
                             env=shim_env(corrupt_shim, nth))
    assert status == 0
    corrupt = read_bytes(tmp_path / "cd.img")
    assert len(corrupt) == len(good) and corrupt != good


def test_a_corrupted_rebuild_of_several_entries_is_not_installed(patch_cmd, corrupt_shim, tmp_path):
    image, _ = image_of("raw")
    args = write_entries(tmp_path, CASES["several-rebuilt"][0])
    write_file(tmp_path / "cd.img", image)
    out, err, status = patch_env(patch_cmd, tmp_path, "--verify", "cd.img", *args, env=shim_env(corrupt_shim, 1))
    assert (out, status) == ("", 1)
    assert err.splitlines()[-3:] == ["korvane-patch: " + VERIFYING, "korvane-patch: /BIG.BIN: reads other bytes",
                                     "korvane-patch: " + FAILED]
    assert read_bytes(tmp_path / "cd.img") == image


@pytest.mark.parametrize("layout", ["iso", "raw"])
@pytest.mark.parametrize("case", ["same-sectors", "several-in-place"])
def test_a_corrupted_write_in_place_fails_the_run(patch_cmd, corrupt_shim, tmp_path, layout, case):
    # In place there is nothing to go back to: the run says the image is bad.
    image, _ = image_of(layout)
    entries = CASES[case][0]
    args = write_entries(tmp_path, entries)
    write_file(tmp_path / "cd.img", image)
    out, err, status = patch_env(patch_cmd, tmp_path, "--verify", "cd.img", *args,
                                 env=shim_env(corrupt_shim, 1, "cd.img"))
    assert (out, status) == ("", 1)
    first = entries[0][0]
    assert err.splitlines()[-1] == "korvane-patch: %s: %s" % (first, FAILED)
    assert not (tmp_path / "korvane.$").exists()

    write_file(tmp_path / "cd.img", image)
    _, _, status = patch_env(patch_cmd, tmp_path, "cd.img", *args, env=shim_env(corrupt_shim, 1, "cd.img"))
    write_file(tmp_path / "good.img", image)
    _, _, good_status = patch_env(patch_cmd, tmp_path, "good.img", *args)
    assert (status, good_status) == (0, 0)
    assert read_bytes(tmp_path / "cd.img") != read_bytes(tmp_path / "good.img")


# ---- Boot images ------------------------------------------------------------------

BOOT_FILES = {"A.BIN": rng.randbytes(5000), "BOOT.IMG": rng.randbytes(9000), "Z.TXT": b"z" * 100}


def loader(length):
    """A boot file as its package ships it: the table's 56 bytes zero."""
    data = bytearray(rng.randbytes(length))
    data[8:64] = bytes(56)
    return bytes(data)


# The table is filled in for the replaced boot file (in place and grown),
# and follows a boot file that another entry's growth moves.
@pytest.mark.parametrize("entries", [
    [("/BOOT.IMG", loader(8000))],
    [("/BOOT.IMG", loader(9000 + 3 * 2048))],
    [("/A.BIN", b"a" * 9000)],
], ids=["table-in-place", "table-grown", "boot-file-moved"])
@pytest.mark.parametrize("tool", ["genisoimage", "xorriso"])
def test_boot_information_tables_verify(patch, tmp_path, tool, entries):
    weight = ("--sort-weight", "10", "/A.BIN") if tool == "xorriso" else ()
    iso = build_iso(BOOT_FILES, tool=tool, sort_weights={"A.BIN": 2**31 - 2} if tool == "genisoimage" else None,
                    extra_args=weight + ("-b", "BOOT.IMG", "-no-emul-boot", "-boot-load-size", "4",
                                         "-boot-info-table"))
    args = write_entries(tmp_path, entries)
    write_file(tmp_path / "plain.img", iso)
    write_file(tmp_path / "checked.img", iso)
    assert patch("plain.img", *args)[2] == 0
    out, err, status = patch("--verify", "checked.img", *args)
    assert (out, status) == ("", 0), err
    assert read_bytes(tmp_path / "checked.img") == read_bytes(tmp_path / "plain.img") != iso
