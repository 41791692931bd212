"""Which record a path argument finds: normalisation of the argument, the
version rule, the comparison of bytes up to bit 0x20, first match in stored
order, and directory trees that loop."""

import functools
import random

import pytest

from fixtures import failure_stdout, images, success_stdout

NOT_FOUND = "File not found in the CD image"
LOOP = "Directory loop in the CD image"

FILES = {
    "HELLO.TXT": b"hello, world\n",
    "README": b"read me\n",               # recorded as README.;1
    "A_B.TXT": b"underscore\n",
    "VERS.TXT": b"two-digit version\n",    # renamed VERS.TX;12 below
    "NOV.TXT": b"no version\n",            # renamed NOVER.TXT below
    "XA.BIN": b"first of two\n",           # renamed XX.BIN;2 below
    "XB.BIN": b"second of two\n",          # renamed XX.BIN;1 below
    "DIR/FILE.TXT": b"in a directory\n",
    "DIR/SUB/DEEP.DAT": random.Random(4).randbytes(3000),
}

# Identifiers no mastering tool writes here, patched in at equal length.
RENAMES = {
    "/VERS.TXT;1": b"VERS.TX;12",
    "/NOV.TXT;1": b"NOVER.TXT",
    "/XA.BIN;1": b"XX.BIN;2",
    "/XB.BIN;1": b"XX.BIN;1",
}


@functools.lru_cache(maxsize=None)
def image_and_records():
    """The image and the original record of each file, by its final name."""
    iso = images.build_iso(FILES)
    records = {}
    for path, rec in images.all_records(iso):
        if path in RENAMES:
            iso = images.rename_record(iso, rec, RENAMES[path])
        records.setdefault(path if path not in RENAMES else RENAMES[path].decode(), rec)
    return iso, records


FOUND = [
    # (path argument, record it must find)
    ("/HELLO.TXT", "/HELLO.TXT;1"),
    ("HELLO.TXT", "/HELLO.TXT;1"),
    ("\\HELLO.TXT", "/HELLO.TXT;1"),
    ("/hello.txt", "/HELLO.TXT;1"),
    ("/HeLLo.TxT", "/HELLO.TXT;1"),
    ("/HELLO\x0eTXT", "/HELLO.TXT;1"),        # '.' is 0x2E: equal up to bit 0x20
    ("/A\x7fB.TXT", "/A_B.TXT;1"),             # '_' is 0x5F
    ("DIR\\FILE.TXT", "/DIR/FILE.TXT;1"),
    ("\\DIR\\SUB/DEEP.DAT", "/DIR/SUB/DEEP.DAT;1"),
    ("/dir/sub/deep.dat", "/DIR/SUB/DEEP.DAT;1"),
    ("/README.", "/README.;1"),
    ("/VERS.TX;12", "VERS.TX;12"),
    ("/NOVER.TXT", "NOVER.TXT"),
    ("/XX.BIN", "XX.BIN;2"),                  # stored first, so it wins
]

NOT_FOUND_PATHS = [
    "/HELLO.TXT;1",
    "/HELLO.TX",
    "/HELLO.TXTX",
    "/README",
    "/VERS.TX",
    "/VERS.TX;1",
    "/NOVER.TXT;1",
    "/DIR",
    "DIR",
    "/DIR/",
    "/DIR/FILE.TXT/",
    "//HELLO.TXT",
    "/DIR//FILE.TXT",
    "/DIR/DEEP.DAT",
    "/FILE.TXT",
    "/",
    "",
    "\\",
    "/NO/SUCH.TXT",
]


@pytest.mark.parametrize("argument,record_name", FOUND, ids=[repr(a) for a, _ in FOUND])
def test_path_finds_record(run, tmp_path, argument, record_name):
    iso, records = image_and_records()
    target = records[record_name]
    image = images.write_file(tmp_path / "cd.iso", iso)
    new_data = bytes(b ^ 0xFF for b in iso[target.lba * 2048:target.lba * 2048 + target.size])
    newfile = images.write_file(tmp_path / "new.bin", new_data)

    assert run(image, argument, newfile) == (success_stdout(0, False), 0)

    after = images.read_bytes(image)
    start, end = images.sector_range(target.lba, target.sectors)
    assert after[start:start + target.size] == new_data
    assert images.changes_outside(iso, after, [(start, end)]) == []


@pytest.mark.parametrize("argument", NOT_FOUND_PATHS, ids=repr)
def test_path_finds_nothing(run, tmp_path, argument):
    iso, _ = image_and_records()
    image = images.write_file(tmp_path / "cd.iso", iso)
    newfile = images.write_file(tmp_path / "new.bin", b"x")

    assert run(image, argument, newfile) == (failure_stdout(NOT_FOUND), 1)
    assert images.read_bytes(image) == iso


def _looping(record_path, target_path):
    """The image with record_path's extent pointing at target_path's."""
    iso, records = image_and_records()
    out = bytearray(iso)
    rec = records[record_path]
    target = images.root_record(iso) if target_path == "/" else records[target_path]
    images.set_both_endian32(out, rec.pos + 2, target.lba)
    images.set_both_endian32(out, rec.pos + 10, target.size)
    return bytes(out)


@pytest.mark.parametrize("record_path,target_path", [
    ("/DIR/SUB", "/DIR"),
    ("/DIR", "/"),
    ("/DIR/SUB", "/"),
], ids=["sub-to-parent", "dir-to-root", "sub-to-root"])
def test_directory_loop_stops_the_run(run, tmp_path, record_path, target_path):
    iso = _looping(record_path, target_path)
    image = images.write_file(tmp_path / "cd.iso", iso)
    newfile = images.write_file(tmp_path / "new.bin", b"x")

    assert run(image, "/NO/SUCH.TXT", newfile) == (failure_stdout(LOOP), 1)
    assert images.read_bytes(image) == iso


def test_file_found_before_the_loop_is_replaced(run, tmp_path):
    """DIR/FILE.TXT is stored before DIR/SUB, whose extent loops back."""
    iso = _looping("/DIR/SUB", "/DIR")
    image = images.write_file(tmp_path / "cd.iso", iso)
    newfile = images.write_file(tmp_path / "new.bin", b"replaced")

    assert run(image, "/DIR/FILE.TXT", newfile) == (success_stdout(0, True), 0)
    # pycdlib cannot open a looping tree, so the record is read directly.
    after = images.read_bytes(image)
    rec = images.directory_records(after, images.find_record(iso, "/DIR"))[0]
    assert rec.name == b"FILE.TXT;1" and rec.size == len(b"replaced")
    assert after[rec.lba * 2048:rec.lba * 2048 + rec.size] == b"replaced"
