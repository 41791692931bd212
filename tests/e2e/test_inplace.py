"""Replacement without a change of sector count: the tool writes into the
image itself, on images mastered by genisoimage and xorriso, in 2048-byte and
raw 2352-byte form."""

import functools
import random

import pytest

from fixtures import images, raw, success_stdout

FILES = {
    "HELLO.TXT": b"hello\n",
    "ONE.BIN": b"\x5a",
    "EMPTY.BIN": b"",
    "DIR/DATA.BIN": random.Random(1).randbytes(5000),
    "DIR/SUB/DEEP.DAT": random.Random(2).randbytes(3000),
}

MASTERS = {
    "genisoimage": dict(tool="genisoimage", rock_ridge=False),
    "xorriso-rr": dict(tool="xorriso", rock_ridge=True),
}


@functools.lru_cache(maxsize=None)
def master(name):
    return images.build_iso(FILES, **MASTERS[name])


class Layout:
    def __init__(self, name):
        self.name = name
        self.raw = name == "raw"
        self.sector_size = raw.RAW_SECTOR if self.raw else images.SECTOR
        self.data_offset = raw.DATA_OFFSET if self.raw else 0

    def store(self, iso):
        return raw.iso_to_raw(iso) if self.raw else iso

    def user_data(self, stored):
        return raw.raw_to_iso(stored) if self.raw else stored

    def stored_pos(self, iso_pos):
        """Byte position in the stored image of a byte of the 2048-byte image."""
        lba, off = divmod(iso_pos, images.SECTOR)
        return lba * self.sector_size + self.data_offset + off

    def sectors(self, lba, count=1):
        return images.sector_range(lba, count, self.sector_size)


LAYOUTS = [Layout("iso"), Layout("raw")]


def _pad(data):
    return data + bytes(-len(data) % images.SECTOR)


def check_replaced(layout, before, after, iso_path, new_data):
    """The file reads back as new_data, and nothing changed but its extent and
    its record's data length (with that sector's EDC/ECC in a raw image)."""
    old_iso = layout.user_data(before)
    new_iso = layout.user_data(after)
    old_rec = images.find_record(old_iso, iso_path)
    new_rec = images.find_record(new_iso, iso_path)

    assert len(after) == len(before)
    assert images.read_file(new_iso, iso_path) == new_data
    assert new_rec.lba == old_rec.lba
    assert new_iso[new_rec.pos + 10:new_rec.pos + 18] == images.both_endian32(len(new_data))

    extent = images.sector_range(old_rec.lba, old_rec.sectors)
    assert new_iso[extent[0]:extent[1]] == _pad(new_data), "data or zero padding of the last sector"

    allowed = [layout.sectors(old_rec.lba, old_rec.sectors)]
    if len(new_data) != old_rec.size:
        size_field = layout.stored_pos(old_rec.pos + 10)
        allowed.append((size_field, size_field + 8))
        if layout.raw:
            start = old_rec.sector * raw.RAW_SECTOR
            allowed.append((start + 2064, start + raw.RAW_SECTOR))
    assert images.changes_outside(before, after, allowed) == []

    if layout.raw:
        assert raw.invalid_sectors(after) == []


CASES = [
    # (iso path, tool path, new length)
    pytest.param("/DIR/DATA.BIN;1", "/DIR/DATA.BIN", 5000, id="same-length"),
    pytest.param("/DIR/DATA.BIN;1", "/DIR/DATA.BIN", 4097, id="shorter-same-sectors"),
    pytest.param("/DIR/DATA.BIN;1", "/DIR/DATA.BIN", 6144, id="longer-full-last-sector"),
    pytest.param("/DIR/SUB/DEEP.DAT;1", "/DIR/SUB/DEEP.DAT", 2049, id="nested-one-byte-in-last-sector"),
    pytest.param("/ONE.BIN;1", "/ONE.BIN", 1, id="one-byte-file-one-byte"),
    pytest.param("/ONE.BIN;1", "/ONE.BIN", 2048, id="one-byte-file-full-sector"),
    pytest.param("/HELLO.TXT;1", "/HELLO.TXT", 1, id="to-one-byte"),
]


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda l: l.name)
@pytest.mark.parametrize("master_name", MASTERS)
@pytest.mark.parametrize("iso_path,tool_path,new_len", CASES)
def test_in_place_replacement(run, tmp_path, layout, master_name, iso_path, tool_path, new_len):
    before = layout.store(master(master_name))
    image = images.write_file(tmp_path / "cd.img", before)
    new_data = random.Random(new_len).randbytes(new_len)
    newfile = images.write_file(tmp_path / "new.bin", new_data)
    old_size = images.find_record(layout.user_data(before), iso_path).size

    result = run(image, tool_path, newfile)

    assert result == (success_stdout(0, new_len != old_size), 0)
    assert list(result.cwd.iterdir()) == [], "an in-place run leaves no temporary image"
    check_replaced(layout, before, images.read_bytes(image), iso_path, new_data)


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda l: l.name)
def test_empty_file_with_empty_data_writes_nothing(run, tmp_path, layout):
    before = layout.store(master("genisoimage"))
    image = images.write_file(tmp_path / "cd.img", before)
    newfile = images.write_file(tmp_path / "empty", b"")

    result = run(image, "/EMPTY.BIN", newfile)

    assert result == (success_stdout(0, False), 0)
    assert images.read_bytes(image) == before


def test_success_stdout_in_full(run, tmp_path):
    image = images.write_file(tmp_path / "cd.iso", master("genisoimage"))
    newfile = images.write_file(tmp_path / "new", b"hi\n")

    assert run(image, "/HELLO.TXT", newfile) == (
        "\n"
        "KORVANE version 20130315\n"
        "Tiny tool to replace data files in a MODE0/MODE1 CD image\n"
        "\n"
        "- updating file data\n"
        "- updating file size\n"
        "- the new image has the same sectors as the original image\n"
        "\n"
        "Done\n", 0)


def test_image_and_new_file_relative_to_working_directory(run, workdir):
    before = master("xorriso-rr")
    images.write_file(workdir / "game.iso", before)
    patch = b"PATCHED" * 300
    images.write_file(workdir / "patch.bin", patch)
    images.write_file(workdir / "korvane.$", b"someone else's file")

    result = run("game.iso", "DIR/SUB/DEEP.DAT", "patch.bin", cwd=workdir)

    assert result == (success_stdout(0, True), 0)
    assert sorted(p.name for p in workdir.iterdir()) == ["game.iso", "korvane.$", "patch.bin"]
    assert images.read_bytes(workdir / "korvane.$") == b"someone else's file"
    check_replaced(Layout("iso"), before, images.read_bytes(workdir / "game.iso"),
                   "/DIR/SUB/DEEP.DAT;1", patch)


def test_raw_sectors_rebuilt_only_where_the_tool_must(run, tmp_path):
    """New file data always becomes valid Mode 1 sectors, whatever the old
    extent held; the record's sector is re-encoded only if it is a Mode 1
    sector, otherwise only its data length bytes change."""
    iso = master("genisoimage")
    rec = images.find_record(iso, "/DIR/DATA.BIN;1")
    damaged = bytearray(raw.iso_to_raw(iso))
    for lba in range(rec.lba, rec.lba + rec.sectors):   # not Mode 1 any more
        damaged[lba * raw.RAW_SECTOR:lba * raw.RAW_SECTOR + 16] = bytes(16)
    record_sector = rec.sector * raw.RAW_SECTOR
    damaged[record_sector + 2070] = 0x55                  # intermediate field
    before = bytes(damaged)
    image = images.write_file(tmp_path / "cd.bin", before)
    new_data = random.Random(7).randbytes(4100)
    newfile = images.write_file(tmp_path / "new", new_data)

    assert run(image, "/DIR/DATA.BIN", newfile) == (success_stdout(0, True), 0)

    after = images.read_bytes(image)
    assert raw.invalid_sectors(after, range(rec.lba, rec.lba + rec.sectors)) == []
    assert images.changes_outside(before, after, [
        images.sector_range(rec.lba, rec.sectors, raw.RAW_SECTOR),
        images.sector_range(rec.sector, 1, raw.RAW_SECTOR)]) == []
    size_field = record_sector + 16 + rec.pos % images.SECTOR + 10
    assert images.changes_outside(before[record_sector:record_sector + raw.RAW_SECTOR],
                                  after[record_sector:record_sector + raw.RAW_SECTOR],
                                  [(size_field - record_sector, size_field - record_sector + 8)]) == []
    assert after[size_field:size_field + 8] == images.both_endian32(len(new_data))
    assert images.read_file(raw.raw_to_iso(after), "/DIR/DATA.BIN;1") == new_data
