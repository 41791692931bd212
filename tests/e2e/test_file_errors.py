"""Failures of the file layer that a whole run provokes: names that are not
files, a new data file shorter than its reported length, and writes refused
by the file size limit (`ulimit -f`, with SIGXFSZ ignored so the write fails
instead of killing the process)."""

import os
import random

import pytest

from fixtures import DATA_PHASE, SIZE_PHASE, failure_stdout, images, raw
from fixtures.platform import linux_calls_only

FILES = {
    "DIR/DATA.BIN": random.Random(11).randbytes(5000),   # three sectors
    "ONE.BIN": b"1",
    "HELLO.TXT": b"hello\n",
}


def stored_image(layout, iso):
    return raw.iso_to_raw(iso) if layout == "raw" else iso


def sector_size(layout):
    return raw.RAW_SECTOR if layout == "raw" else images.SECTOR


@pytest.mark.parametrize("which", ["image", "new data file"])
def test_directory_instead_of_a_file(run, tmp_path, which):
    iso = images.build_iso(FILES)
    image = images.write_file(tmp_path / "cd.iso", iso)
    newfile = images.write_file(tmp_path / "new.bin", b"x")
    folder = tmp_path / "folder"
    folder.mkdir()
    args = [folder, "/ONE.BIN", newfile] if which == "image" else [image, "/ONE.BIN", folder]

    assert run(args=args) == (failure_stdout("File open error"), 1)
    assert images.read_bytes(image) == iso
    assert list(folder.iterdir()) == []


def _short_reading_file():
    """A file that reports more bytes than it yields, as sysfs files do: its
    length cannot be trusted, so it is refused before anything is written."""
    for path in ("/sys/devices/system/cpu/online", "/sys/devices/system/cpu/possible",
                 "/sys/kernel/mm/transparent_hugepage/enabled"):
        try:
            reported = os.stat(path).st_size
            with open(path, "rb") as f:
                actual = len(f.read())
        except OSError:
            continue
        if 0 < reported and actual < reported:
            return path, reported
    pytest.skip("no file here reports a length longer than its contents")


@linux_calls_only("Linux pseudo file systems (sysfs)")
@pytest.mark.parametrize("layout", ["iso", "raw"])
def test_new_data_shorter_than_its_length(run, tmp_path, layout):
    path, reported = _short_reading_file()
    # A file of the same sector count, so the run goes ahead in place.
    iso = images.build_iso({**FILES, "SAME.BIN": bytes(reported)})
    stored = stored_image(layout, iso)
    image = images.write_file(tmp_path / "cd.img", stored)

    assert run(image, "/SAME.BIN", path) == (failure_stdout("File type not supported"), 1)
    assert images.read_bytes(image) == stored


@pytest.mark.parametrize("layout", ["iso", "raw"])
@pytest.mark.parametrize("tool_path,new_len", [
    ("/DIR/DATA.BIN", 5000),   # two whole sectors in one write, then the last
    ("/ONE.BIN", 1),           # the last sector alone
], ids=["three-sectors", "one-sector"])
def test_data_write_past_the_size_limit(run, tmp_path, layout, tool_path, new_len):
    iso = images.build_iso(FILES)
    rec = images.find_record(iso, tool_path + ";1")
    stored = stored_image(layout, iso)
    image = images.write_file(tmp_path / "cd.img", stored)
    newfile = images.write_file(tmp_path / "new.bin", random.Random(5).randbytes(new_len))
    # Every byte of the extent lies past the limit; reads are not limited.
    limit_blocks = rec.lba * sector_size(layout) // 1024

    result = run(image, tool_path, newfile, fsize_blocks=limit_blocks)

    assert result == (failure_stdout("File write error", [DATA_PHASE]), 1)
    assert images.read_bytes(image) == stored


@pytest.mark.parametrize("layout", ["iso", "raw"])
def test_size_write_past_the_limit_keeps_the_data_written(run, tmp_path, layout):
    """With the file's extent moved in front of the directories, the data
    goes in below the limit and the record's sector lies above it. Nothing
    written is undone."""
    iso = bytearray(images.build_iso(FILES))
    rec = images.find_record(bytes(iso), "/HELLO.TXT;1")
    images.set_both_endian32(iso, rec.pos + 2, 2)          # system area, unused
    iso = bytes(iso)
    stored = stored_image(layout, iso)
    image = images.write_file(tmp_path / "cd.img", stored)
    new_data = b"replaced text\n"
    newfile = images.write_file(tmp_path / "new.bin", new_data)
    size = sector_size(layout)
    limit_blocks = rec.sector * size // 1024
    assert 3 * size <= limit_blocks * 1024

    result = run(image, "/HELLO.TXT", newfile, fsize_blocks=limit_blocks)

    assert result == (failure_stdout("File write error", [DATA_PHASE, SIZE_PHASE]), 1)
    after = images.read_bytes(image)
    assert images.changes_outside(stored, after, [(2 * size, 3 * size)]) == []
    offset = 16 if layout == "raw" else 0
    assert after[2 * size + offset:2 * size + offset + 2048] == new_data + bytes(2048 - len(new_data))
    if layout == "raw":
        assert raw.invalid_sectors(after, [2]) == []
