"""Refusals that say what the tool found, on the images people bring: a CHD,
an ECM file, 2448-byte sectors, a UDF-only image, a raw image that does not
start at LBA 0 (a Dreamcast track, a kept pregap), CD audio, an HFS+ tree
(grub-mkrescue's image) and a Nero image, whose footer a resize would drop.

korvane prints the "- " line before its message, korvane-patch
"korvane-patch: IMAGE: ..." before its refusal line, and --list the same
about the image; each leaves the image byte for byte as it was. Near misses
of each rule refuse as before, with no line. A Nero image still takes a
change in place, which cd-info and cd-read read back."""

import functools
import random
import shutil
import struct
import subprocess

import pytest

from fixtures import failure_stdout, nero, raw, reasons, success_stdout
from fixtures.images import build_iso, read_bytes, write_file
from test_boot_grub import rescue_image

NOT_SUPPORTED = "File is not a valid supported image"
PAST_END = "Read past the end"
LAYOUT_REFUSED = "CD image layout not supported for resizing"
CHANGE_REFUSED = "CD image layout not supported for this change"

FILES = {"HELLO.TXT": b"hello\n", "DATA.BIN": random.Random(1).randbytes(30000)}


def noise(n, seed):
    return random.Random(seed).randbytes(n)


@functools.lru_cache(maxsize=None)
def master():
    return build_iso(FILES)


@functools.lru_cache(maxsize=None)
def raw_master():
    return raw.iso_to_raw(master())


def raw_from(iso, first_lba):
    """Raw Mode 1 sectors of iso whose headers count from first_lba."""
    return b"".join(raw.encode_mode1_sector(iso[at:at + raw.USER_SIZE], first_lba + at // raw.USER_SIZE)
                    for at in range(0, len(iso), raw.USER_SIZE))


def with_subchannel(image):
    """96 bytes of subchannel data after every raw sector."""
    return b"".join(image[at:at + raw.RAW_SECTOR] + noise(96, at)
                    for at in range(0, len(image), raw.RAW_SECTOR))


@functools.lru_cache(maxsize=None)
def udf_image():
    return build_iso(FILES, extra_args=("-udf",))


def udf_only(anchor=True):
    """genisoimage's UDF bridge without its ISO 9660 descriptors: the UDF
    recognition sequence moved to sector 16."""
    image = bytearray(udf_image())
    assert image[16 * 2048 + 1:16 * 2048 + 6] == b"CD001" and image[18 * 2048 + 1:18 * 2048 + 6] == b"BEA01"
    sequence = image[18 * 2048:21 * 2048]
    image[16 * 2048:21 * 2048] = bytes(5 * 2048)
    image[16 * 2048:19 * 2048] = sequence
    if not anchor:
        image[256 * 2048:257 * 2048] = bytes(2048)
    return bytes(image)


@functools.lru_cache(maxsize=None)
def dreamcast_track():
    """A track mastered to start at LBA 45000 (genisoimage -C 0,45000), in
    raw sectors whose headers say so: its tree lies at LBA 45000 and up."""
    return build_iso(FILES, extra_args=("-C", "0,45000"))


def with_pregap():
    """The 150 sectors before LBA 0 kept in front of the image."""
    return raw_from(bytes(150 * raw.USER_SIZE), -150) + raw_master()


def tone(sectors):
    """CD audio: a 440 Hz stereo tone, 16-bit samples, 2352 bytes a sector."""
    import math
    frames = sectors * raw.RAW_SECTOR // 4
    return b"".join(struct.pack("<hh", *(2 * [int(8000 * math.sin(2 * math.pi * 440 * i / 44100))]))
                    for i in range(frames))


RECOGNISED_KINDS = [
    pytest.param(lambda: b"MComprHD" + struct.pack(">II", 124, 5) + noise(100000, 2), NOT_SUPPORTED,
                 reasons.CHD, id="chd"),
    pytest.param(lambda: b"ECM\0" + noise(100000, 3), NOT_SUPPORTED, reasons.ECM, id="ecm"),
    pytest.param(lambda: with_subchannel(raw_master()), NOT_SUPPORTED, reasons.SUBCHANNEL, id="2448-byte-sectors"),
    pytest.param(udf_only, NOT_SUPPORTED, reasons.UDF_ONLY, id="udf-only"),
    pytest.param(with_pregap, NOT_SUPPORTED, reasons.first_lba(-150), id="pregap-kept"),
    pytest.param(lambda: raw_from(dreamcast_track(), 45000), PAST_END, reasons.first_lba(45000),
                 id="dreamcast-track"),
    pytest.param(lambda: tone(40), NOT_SUPPORTED, reasons.CD_AUDIO, id="cd-audio"),
    # Near misses: no rule fires, the refusal is as it always was.
    pytest.param(lambda: b"MComprHX" + noise(100000, 2), NOT_SUPPORTED, None, id="not-quite-chd"),
    pytest.param(lambda: with_subchannel(raw_master())[:2448] + raw_master()[:50 * raw.RAW_SECTOR], NOT_SUPPORTED,
                 None, id="one-2448-byte-sector"),
    pytest.param(lambda: udf_only(anchor=False), NOT_SUPPORTED, None, id="udf-without-anchor"),
    pytest.param(lambda: raw.iso_to_raw(dreamcast_track()), PAST_END, None, id="track-headers-from-lba-0"),
    pytest.param(lambda: tone(31), NOT_SUPPORTED, None, id="audio-of-31-sectors"),
    pytest.param(lambda: tone(40) + b"\1", NOT_SUPPORTED, None, id="audio-and-a-byte"),
    pytest.param(lambda: bytes(40 * raw.RAW_SECTOR), NOT_SUPPORTED, None, id="zero-bytes-of-raw-sectors"),
]


def korvane_stdout(message, reason):
    return failure_stdout(message, [reasons.line(reason)] if reason else [])


def patch_stderr(path, message, reason, image="cd.img"):
    """What korvane-patch prints: the reason about the image, then the
    refusal about the entry (path None: a refusal before any entry)."""
    first = "korvane-patch: %s: %s\n" % (image, reason) if reason else ""
    return first + "korvane-patch: %s%s\n" % (path + ": " if path else "", message)


@pytest.mark.parametrize("build, message, reason", RECOGNISED_KINDS)
def test_image_kinds_are_named(run, patch, tmp_path, build, message, reason):
    image_bytes = build()
    image = write_file(tmp_path / "cd.img", image_bytes)
    write_file(tmp_path / "new.bin", b"new data" * 1000)

    result = run(image, "/HELLO.TXT", tmp_path / "new.bin")
    assert (result.stdout, result.returncode) == (korvane_stdout(message, reason), 1)
    assert list(result.cwd.iterdir()) == []

    assert patch("cd.img", "/HELLO.TXT", "new.bin") == ("", patch_stderr("/HELLO.TXT", message, reason), 1)
    # A plan of the whole patch recognises the image before any entry.
    entry = None if message == NOT_SUPPORTED else "/HELLO.TXT"
    assert patch("--dry-run", "cd.img", "/HELLO.TXT", "new.bin") == ("", patch_stderr(entry, message, reason), 1)
    assert patch("--list", "cd.img") == ("", patch_stderr("cd.img", message, reason), 1)
    assert read_bytes(image) == image_bytes
    assert not (tmp_path / "korvane.$").exists()


def test_the_way_forward_for_a_kept_pregap(run, tmp_path):
    """Cutting the 150 sectors off, as the line says, gives an image that takes the change."""
    cut = with_pregap()[150 * raw.RAW_SECTOR:]
    assert cut == raw_master()
    image = write_file(tmp_path / "cd.img", cut)
    new_data = b"HELLO\n"
    newfile = write_file(tmp_path / "new.bin", new_data)
    assert run(image, "/HELLO.TXT", newfile) == (success_stdout(0, False), 0)
    assert raw.raw_to_iso(read_bytes(image)) == master().replace(b"hello\n", new_data, 1)


def test_udf_only_fixture_is_udf_to_another_reader(tmp_path):
    if shutil.which("7z") is None:
        pytest.skip("7z is not installed")
    image = write_file(tmp_path / "udf.img", udf_only())
    listing = subprocess.run(["7z", "l", str(image)], capture_output=True, text=True, timeout=60).stdout
    assert "Type = Udf" in listing and "HELLO.TXT" in listing


# ---------------------------------------------------------------------------
# An HFS+ tree that must follow: grub-mkrescue's image for BIOS and EFI

@pytest.mark.parametrize("target, new_len, message", [
    ("/A.BIN", 20000 + 3 * 2048, LAYOUT_REFUSED),
    ("/A.BIN", 20007, CHANGE_REFUSED),
], ids=["grown", "seven-bytes-more"])
def test_hfs_plus_tree_is_named_by_korvane_patch(patch, tmp_path, target, new_len, message):
    iso = rescue_image("bios-efi")
    write_file(tmp_path / "cd.img", iso)
    write_file(tmp_path / "new.bin", noise(new_len, 4))
    for verify in ([], ["--verify"]):
        assert patch(*verify, "cd.img", target, "new.bin") == \
            ("", patch_stderr(target, message, reasons.hfs(True)), 1)
    assert read_bytes(tmp_path / "cd.img") == iso
    assert not (tmp_path / "korvane.$").exists()


# ---------------------------------------------------------------------------
# Nero images: a footer after the sectors, which a resize would drop

@functools.lru_cache(maxsize=None)
def nero_sectors():
    return nero.mode2_2336(master())


@pytest.mark.parametrize("version", [2, 1], ids=["NER5", "NERO"])
def test_nero_image_refuses_a_resize_untouched(run, patch, tmp_path, version):
    image_bytes = nero.nero_image(nero_sectors(), version)
    image = write_file(tmp_path / "cd.nrg", image_bytes)
    newfile = write_file(tmp_path / "new.bin", noise(5000, 5))

    result = run(image, "/HELLO.TXT", newfile)
    assert (result.stdout, result.returncode) == (korvane_stdout(LAYOUT_REFUSED, reasons.NERO), 1)
    assert list(result.cwd.iterdir()) == []
    for options in ([], ["--verify"], ["--dry-run"]):
        assert patch(*options, "cd.nrg", "/HELLO.TXT", "new.bin") == \
            ("", patch_stderr("/HELLO.TXT", LAYOUT_REFUSED, reasons.NERO, image="cd.nrg"), 1)
    # One resized entry among others in place refuses the whole patch.
    write_file(tmp_path / "same.bin", noise(30000, 6))
    assert patch("cd.nrg", "/DATA.BIN", "same.bin", "/HELLO.TXT", "new.bin") == \
        ("", patch_stderr("/HELLO.TXT", LAYOUT_REFUSED, reasons.NERO, image="cd.nrg"), 1)
    assert read_bytes(image) == image_bytes
    assert not (tmp_path / "korvane.$").exists()


def cd_info_files(path):
    if shutil.which("cd-info") is None:
        pytest.skip("cd-info (libcdio-utils) is not installed")
    out = subprocess.run(["cd-info", "--no-cddb", "--no-device-info", "--iso9660", "--quiet", "--nrg-file", str(path)],
                         capture_output=True, text=True, timeout=60)
    assert "Error" not in out.stdout + out.stderr, out.stdout + out.stderr
    files = {}
    for line in out.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[0] == "-" and fields[1] == "[LSN":
            files[fields[-1]] = (int(fields[2].rstrip("]")), int(fields[3]))
    return files


def cd_read_sector(path, lsn):
    out = subprocess.run(["cd-read", "--no-header", "--no-hexdump", "--nrg-file", str(path), "--mode", "m2f1",
                          "--start", str(lsn), "--number", "1", "--output-file", str(path) + ".sector"],
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return read_bytes(str(path) + ".sector")


@pytest.mark.parametrize("version", [2, 1], ids=["NER5", "NERO"])
@pytest.mark.parametrize("tool", ["korvane", "korvane-patch-verify"])
def test_nero_image_takes_a_change_in_place(run, patch, tmp_path, version, tool):
    sectors = nero_sectors()
    image_bytes = nero.nero_image(sectors, version)
    image = write_file(tmp_path / "cd.nrg", image_bytes)
    before = cd_info_files(image)
    lsn, length = before["hello.txt"]
    assert length == 6
    new_data = b"a longer hello, in the same sector\n"
    newfile = write_file(tmp_path / "new.bin", new_data)

    if tool == "korvane":
        assert run(image, "/HELLO.TXT", newfile) == (success_stdout(0, True), 0)
    else:
        out, err, status = patch("--verify", "cd.nrg", "/HELLO.TXT", "new.bin")
        assert status == 0, err

    after = read_bytes(image)
    # The footer and its chunks as they were, after sectors of the same count.
    assert len(after) == len(image_bytes)
    assert after[len(sectors):] == image_bytes[len(sectors):]
    files = cd_info_files(image)
    assert files == dict(before, **{"hello.txt": (lsn, len(new_data))})
    assert cd_read_sector(image, lsn)[:len(new_data)] == new_data


def test_a_footer_without_its_end_chunk_is_image_data(run, tmp_path):
    """The partial-sector rule of plain images stays: bytes that only look
    like a footer (no END! chunk) are dropped by a resize as before."""
    sectors = nero_sectors()
    chunks = nero.chain(sectors, 2).replace(b"END!", b"ENDX")
    image_bytes = nero.nero_image(sectors, 2, chunks=chunks)
    assert len(image_bytes) % 2336 != 0
    image = write_file(tmp_path / "cd.img", image_bytes)
    newfile = write_file(tmp_path / "new.bin", noise(5000, 7))
    assert run(image, "/HELLO.TXT", newfile) == (success_stdout(2, True), 0)
    assert len(read_bytes(image)) == len(sectors) + 2 * 2336
