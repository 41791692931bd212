"""Runs that stop before anything is written: the usage text, images that are
not recognised or too short, missing files, directories past the end and the
100-minute limit. Each leaves the image exactly as it was."""

import functools
import os
import random

import pytest

from fixtures import BANNER, USAGE, failure_stdout, images, raw, success_stdout

NOT_SUPPORTED = "File is not a valid supported image"
PAST_END = "Read past the end"
OPEN_ERROR = "File open error"
NOT_FOUND = "File not found in the CD image"
TOO_BIG = "CD image greater as 100 minutes"

PVD_HEADER = bytes([0x01]) + b"CD001" + bytes([0x01, 0x00])
TERMINATOR_HEADER = bytes([0xFF]) + b"CD001" + bytes([0x01, 0x00])

FILES = {
    "HELLO.TXT": b"hello\n",
    "ONE.BIN": b"1",
    "DIR/DATA.BIN": random.Random(3).randbytes(5000),
}


@functools.lru_cache(maxsize=None)
def master():
    return images.build_iso(FILES)


def assert_refused(run, tmp_path, image_bytes, tool_path, message, new_data=b"new"):
    image = images.write_file(tmp_path / "cd.img", image_bytes)
    newfile = images.write_file(tmp_path / "new.bin", new_data)
    result = run(image, tool_path, newfile)
    assert result == (failure_stdout(message), 1)
    assert images.read_bytes(image) == image_bytes
    assert list(result.cwd.iterdir()) == []


# ---------------------------------------------------------------------------
# Command line

@pytest.mark.parametrize("count", [0, 1, 2, 4, 5])
def test_usage_for_any_other_argument_count(run, tmp_path, count):
    image_bytes = master()
    image = images.write_file(tmp_path / "cd.iso", image_bytes)
    newfile = images.write_file(tmp_path / "new.bin", b"new")
    args = [image, "/HELLO.TXT", newfile, newfile, newfile][:count]

    result = run(args=args)

    assert result == (BANNER + USAGE, 1)
    assert images.read_bytes(image) == image_bytes
    assert list(result.cwd.iterdir()) == []


# ---------------------------------------------------------------------------
# Recognition and short images

def descriptor(header, root_lba=0, root_size=0, volume=64):
    """A volume descriptor of 2048 bytes with a root directory record."""
    s = bytearray(images.SECTOR)
    s[0:8] = header
    images.set_both_endian32(s, 80, volume)
    s[156] = 34
    images.set_both_endian32(s, 158, root_lba)
    images.set_both_endian32(s, 166, root_size)
    s[181] = 2
    s[188] = 1
    return bytes(s)


PVD = descriptor(PVD_HEADER)
TERMINATOR = descriptor(TERMINATOR_HEADER)


def synthetic(length, layout="iso", sectors=None, modes=None):
    """length bytes of zeros with descriptors placed as layout stores them;
    modes sets raw header mode bytes by LBA."""
    out = bytearray(max(length, 20 * raw.RAW_SECTOR))
    size, offset = (images.SECTOR, 0) if layout == "iso" else (raw.RAW_SECTOR, 16)
    for lba, data in (sectors or {}).items():
        out[lba * size + offset:lba * size + offset + len(data)] = data
    for lba, mode in (modes or {}).items():
        out[lba * raw.RAW_SECTOR + 15] = mode
    return bytes(out[:length])


def both_layouts():
    """Passes the 2048-byte tests and the raw ones; the raw reading's root
    lies past the end, so only the 2048-byte reading ends in "not found"."""
    image = bytearray(synthetic(64 * 1024, "iso", {16: PVD, 17: TERMINATOR}))
    far = descriptor(PVD_HEADER, root_lba=1000, root_size=2048)
    # Raw sectors 16 and 17 lie in 2048-byte sectors 18 and 19, unread there.
    image[16 * raw.RAW_SECTOR + 16:16 * raw.RAW_SECTOR + 16 + len(far)] = far
    image[17 * raw.RAW_SECTOR + 16:17 * raw.RAW_SECTOR + 24] = TERMINATOR_HEADER
    image[17 * raw.RAW_SECTOR + 15] = 1
    return bytes(image)


def with_byte(data, offset, value):
    out = bytearray(data)
    out[offset] = value
    return bytes(out)


RAW_BOTH = {16: PVD, 17: TERMINATOR}

RECOGNITION = [
    # Short files: each step of recognition needs the end of the sector it reads.
    pytest.param(synthetic(34815), PAST_END, id="34815-bytes"),
    pytest.param(synthetic(34816), PAST_END, id="34816-bytes-no-descriptor-needs-raw-test"),
    pytest.param(synthetic(36863, "iso", {16: PVD}), PAST_END, id="36863-bytes-descriptor"),
    pytest.param(synthetic(36864, "iso", {16: PVD}), PAST_END, id="36864-bytes-no-terminator"),
    pytest.param(synthetic(36864, "iso", {16: PVD, 17: TERMINATOR}), NOT_FOUND,
                 id="36864-bytes-recognised"),
    pytest.param(synthetic(39983), PAST_END, id="39983-bytes"),
    pytest.param(synthetic(39984), NOT_SUPPORTED, id="39984-bytes-no-raw-descriptor"),
    pytest.param(synthetic(42335, "raw", {16: PVD}, {17: 1}), PAST_END, id="42335-bytes-raw-descriptor"),
    pytest.param(synthetic(42336, "raw", RAW_BOTH, {17: 1}), NOT_FOUND, id="42336-bytes-raw-recognised"),
    # What recognition looks at, and what it ignores.
    pytest.param(synthetic(42336, "raw", RAW_BOTH, {17: 2}), NOT_SUPPORTED, id="raw-terminator-mode-2"),
    pytest.param(synthetic(42336, "raw", RAW_BOTH, {16: 0, 17: 0}), NOT_SUPPORTED, id="raw-terminator-mode-0"),
    pytest.param(synthetic(42336, "raw", RAW_BOTH, {16: 2, 17: 1}), NOT_FOUND,
                 id="raw-descriptor-mode-byte-ignored"),
    pytest.param(synthetic(65536, "iso", {16: with_byte(PVD, 7, 1), 17: TERMINATOR}), NOT_SUPPORTED,
                 id="descriptor-eighth-byte"),
    pytest.param(synthetic(65536, "iso", {16: PVD, 17: with_byte(TERMINATOR, 7, 1)}), NOT_SUPPORTED,
                 id="terminator-eighth-byte"),
    pytest.param(synthetic(65536, "iso", {16: with_byte(PVD, 0, 2), 17: TERMINATOR}), NOT_SUPPORTED,
                 id="supplementary-instead-of-primary"),
    pytest.param(both_layouts(), NOT_FOUND, id="both-layouts-match-2048-byte-wins"),
    pytest.param(random.Random(5).randbytes(100000), NOT_SUPPORTED, id="random-bytes"),
    pytest.param(b"", PAST_END, id="empty-file"),
]


@pytest.mark.parametrize("image_bytes,message", RECOGNITION)
def test_recognition(run, tmp_path, image_bytes, message):
    assert_refused(run, tmp_path, image_bytes, "/HELLO.TXT", message)


def test_raw_recognition_ignores_sync_and_address(run, tmp_path):
    stored = bytearray(raw.iso_to_raw(master()))
    for lba in (16, 17):
        base = lba * raw.RAW_SECTOR
        stored[base + 3] = 0x12            # sync
        stored[base + 12:base + 15] = b"\x99\x99\x99"  # address
    assert_refused(run, tmp_path, bytes(stored), "/NOPE.TXT", NOT_FOUND)


@pytest.mark.parametrize("layout", ["iso", "raw"])
def test_unsound_descriptor_set_is_not_supported(run, tmp_path, layout):
    """A descriptor of no known type between the primary one and the terminator."""
    iso = bytearray(images.build_iso(FILES, tool="genisoimage", joliet=True))
    assert iso[17 * 2048] == 2 and iso[18 * 2048] == 255
    iso[17 * 2048] = 4
    stored = raw.iso_to_raw(bytes(iso)) if layout == "raw" else bytes(iso)
    assert_refused(run, tmp_path, stored, "/HELLO.TXT", NOT_SUPPORTED)


# ---------------------------------------------------------------------------
# Missing files and reads during the lookup

def test_missing_image(run, tmp_path):
    newfile = images.write_file(tmp_path / "new.bin", b"x")
    result = run(tmp_path / "no-such.iso", "/HELLO.TXT", newfile)
    assert result == (failure_stdout(OPEN_ERROR), 1)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["new.bin"]
    assert list(result.cwd.iterdir()) == []


@pytest.mark.parametrize("tool_path", ["/HELLO.TXT", "/NO/SUCH/FILE.TXT"])
def test_missing_new_data_file_is_reported_before_the_lookup(run, tmp_path, tool_path):
    image_bytes = master()
    image = images.write_file(tmp_path / "cd.iso", image_bytes)
    result = run(image, tool_path, tmp_path / "missing.bin")
    assert result == (failure_stdout(OPEN_ERROR), 1)
    assert images.read_bytes(image) == image_bytes
    assert not (tmp_path / "missing.bin").exists()


def _move_extent(iso, record_pos, lba, size=None):
    out = bytearray(iso)
    images.set_both_endian32(out, record_pos + 2, lba)
    if size is not None:
        images.set_both_endian32(out, record_pos + 10, size)
    return bytes(out)


def _beyond_end_cases():
    iso = master()
    sectors = len(iso) // images.SECTOR
    root = images.root_record(iso)
    sub = images.find_record(iso, "/DIR")
    return [
        pytest.param(_move_extent(iso, root.pos, sectors), "/HELLO.TXT", id="root-past-end"),
        pytest.param(_move_extent(iso, root.pos, sectors - 1, 2 * images.SECTOR), "/HELLO.TXT",
                     id="root-second-sector-past-end"),
        # DIR is stored before HELLO.TXT, so the walk enters it first.
        pytest.param(_move_extent(iso, sub.pos, sectors + 5), "/HELLO.TXT", id="subdirectory-past-end"),
    ]


@pytest.mark.parametrize("image_bytes,tool_path", _beyond_end_cases())
def test_directory_past_the_end_of_the_image(run, tmp_path, image_bytes, tool_path):
    assert_refused(run, tmp_path, image_bytes, tool_path, PAST_END)


# ---------------------------------------------------------------------------
# The 100-minute limit: volume space size + delta, as unsigned 32 bits

LIMIT_CASES = [
    # (volume space size, new data length replacing the one-sector ONE.BIN)
    pytest.param(449850, 1, id="449850-delta-0"),
    pytest.param(0xFFFFFFFF, 1, id="all-ones-delta-0"),
    pytest.param(449849, 2049, id="449849-plus-1"),
    pytest.param(0, 0, id="0-minus-1-wraps"),
    pytest.param(449851, 0, id="449851-minus-1"),
]


@pytest.mark.parametrize("volume,new_len", LIMIT_CASES)
def test_limit_refuses(run, tmp_path, volume, new_len):
    iso = images.with_volume_space_size(master(), volume)
    assert_refused(run, tmp_path, iso, "/ONE.BIN", TOO_BIG, new_data=b"n" * new_len)


@pytest.mark.parametrize("layout", ["iso", "raw"])
@pytest.mark.parametrize("volume,new_len,delta", [
    (449849, 2, 0),
    (449848, 2049, 1),
    (449850, 0, -1),
], ids=["449849-delta-0", "449848-plus-1", "449850-minus-1"])
def test_limit_passes_at_449849(run, tmp_path, layout, volume, new_len, delta):
    iso = images.with_volume_space_size(master(), volume)
    stored = raw.iso_to_raw(iso) if layout == "raw" else iso
    image = images.write_file(tmp_path / "cd.img", stored)
    new_data = random.Random(new_len).randbytes(new_len)
    newfile = images.write_file(tmp_path / "new.bin", new_data)

    assert run(image, "/ONE.BIN", newfile) == (success_stdout(delta, True), 0)

    after = images.read_bytes(image)
    after_iso = raw.raw_to_iso(after) if layout == "raw" else after
    assert images.read_file(after_iso, "/ONE.BIN;1") == new_data
    assert images.pvd(after_iso)[80:88] == images.both_endian32(449849)


@pytest.mark.parametrize("size", [2 ** 32 + 1, 2 ** 43 + 1], ids=["4GiB+1", "8TiB+1"])
def test_huge_new_data_meets_the_limit(run, tmp_path, size):
    """Lengths past 32 bits must not wrap to a small same-sector file."""
    image_bytes = master()
    image = images.write_file(tmp_path / "cd.iso", image_bytes)
    huge = tmp_path / "huge.bin"
    try:
        with open(huge, "wb") as f:
            f.truncate(size)
    except OSError as e:
        pytest.skip("this file system cannot hold a sparse file of %d bytes: %s" % (size, e))
    # A wrong plan would write; the file size limit keeps that from filling the disk.
    limit_blocks = len(image_bytes) // 1024
    try:
        result = run(image, "/ONE.BIN", huge, fsize_blocks=limit_blocks)
        assert result == (failure_stdout(TOO_BIG), 1)
        assert images.read_bytes(image) == image_bytes
        assert os.path.getsize(huge) == size
    finally:
        huge.unlink()
