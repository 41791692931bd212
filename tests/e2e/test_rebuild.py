"""Resizing a file in images made by real mastering tools.

Each case runs the tool on a 2048-byte image and on its raw Mode 1 form and
then checks the whole result: every file through pycdlib, the path tables
against the directory records, the volume space size, the position of every
moved sector, and every raw sector's header, EDC and parity.
"""

import random
import zlib

import pytest

from fixtures import success_stdout
from fixtures.images import build_iso, find_record, read_bytes, write_file
from fixtures.isobuild import RAW_SECTOR, SECTOR, read_volume, rebuild_problems, sectors_for
from fixtures.raw import iso_to_raw, raw_to_iso

TEMP_NAME = "korvane.$"


def data(n, seed):
    return random.Random(seed).randbytes(n)


# A small tree with the shapes that matter: an empty file (mastering tools give
# it the next file's extent or a shared block), a deep directory and a
# directory whose records fill several sectors.
WIDE_FILES = 70
TREE = {
    "A.BIN": data(3000, 1),
    "E.BIN": b"",
    "F.BIN": data(5000, 2),
    "MID.BIN": data(4096, 3),
    "SUB/D2/D3/D4/D5/D6/DEEP.TXT": data(100, 4),
    "Z.BIN": data(7000, 5),
    **{"WIDE/FILE%04d.DAT" % i: data(10 + i, 100 + i) for i in range(WIDE_FILES)},
}

MASTERS = {
    "genisoimage": dict(tool="genisoimage", pad=True),
    "genisoimage-nopad": dict(tool="genisoimage"),
    "xorriso-norock": dict(tool="xorriso"),
    "xorriso-rr": dict(tool="xorriso", rock_ridge=True, pad=True),
}

_cache = {}


def mastered(master, kind, tree_name="small"):
    key = (master, kind, tree_name)
    if key not in _cache:
        tree = TREE if tree_name == "small" else MANY_DIRS_TREE
        iso = build_iso(tree, **MASTERS[master])
        _cache[key] = iso if kind == "iso" else iso_to_raw(iso)
    return _cache[key]


def last_file(vol):
    return max((p for p, (_, size) in vol.files.items() if size),
               key=lambda p: vol.files[p][0])


def wide_last_record(vol):
    return max((p for p in vol.files if p.startswith("/WIDE/")))


# (case, how to pick the file from the parsed volume, new length from the old)
CASES = [
    ("grow-1", lambda v: "/A.BIN", lambda old: old + SECTOR),
    ("shrink-1", lambda v: "/F.BIN", lambda old: old - SECTOR),
    ("shrink-2", lambda v: "/F.BIN", lambda old: 1),
    ("to-empty", lambda v: "/A.BIN", lambda old: 0),
    ("empty-given-data", lambda v: "/E.BIN", lambda old: 5000),
    ("exact-sectors-grow", lambda v: "/MID.BIN", lambda old: old + 2 * SECTOR),
    ("last-file", last_file, lambda old: old + 2 * SECTOR),
    ("last-file-to-empty", last_file, lambda old: 0),
    ("deep", lambda v: "/SUB/D2/D3/D4/D5/D6/DEEP.TXT", lambda old: 3 * SECTOR + 7),
    ("wide-dir", wide_last_record, lambda old: old + 2 * SECTOR),
]


def run_rebuild(run, tmp_path, image_bytes, iso_path, new_data):
    image = write_file(tmp_path / "cd.img", image_bytes)
    newfile = write_file(tmp_path / "new.dat", new_data)
    result = run(image, iso_path, newfile)
    after = read_bytes(image)
    return result, after


def expected_delta(vol, iso_path, new_len):
    return sectors_for(new_len) - sectors_for(vol.files[iso_path][1])


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("master", list(MASTERS))
@pytest.mark.parametrize("case,pick,new_len", CASES, ids=[c[0] for c in CASES])
def test_resized_file_rebuilds_a_consistent_image(run, tmp_path, master, kind, case, pick, new_len):
    old = mastered(master, kind)
    sector_size = SECTOR if kind == "iso" else RAW_SECTOR
    vol = read_volume(old if kind == "iso" else raw_to_iso(old))
    iso_path = pick(vol)
    old_len = vol.files[iso_path][1]
    new_data = data(new_len(old_len), zlib.crc32((master + case).encode()))
    delta = expected_delta(vol, iso_path, len(new_data))
    assert delta != 0
    if case == "wide-dir":
        wide = vol.dirs["/WIDE"]
        record = find_record(old if kind == "iso" else raw_to_iso(old), iso_path + ";1")
        assert record.sector > wide.lba, "fixture: the record must lie past /WIDE's first sector"
    if case.startswith("last-file") and not MASTERS[master].get("pad"):
        lba, size = vol.files[iso_path]
        assert lba + sectors_for(size) == len(old) // sector_size, "fixture: file must end the image"

    result, after = run_rebuild(run, tmp_path, old, iso_path, new_data)

    assert result.returncode == 0, result.stdout
    assert result.stdout == success_stdout(delta, True)
    assert not (result.cwd / TEMP_NAME).exists()
    assert rebuild_problems(old, after, iso_path, new_data, sector_size=sector_size) == []


# A path table longer than one sector: 150 directories with 8-character names.
MANY_DIRS_TREE = {
    "A.BIN": data(2500, 7),
    **{"D%07d/F.TXT" % i: data(20, 200 + i) for i in range(150)},
}


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("master", ["genisoimage", "xorriso-rr"])
def test_path_table_of_several_sectors(run, tmp_path, master, kind):
    old = mastered(master, kind, "many-dirs")
    sector_size = SECTOR if kind == "iso" else RAW_SECTOR
    vol = read_volume(old if kind == "iso" else raw_to_iso(old))
    assert vol.path_table_size > SECTOR, "fixture: path table must span sectors"
    before = old
    for iso_path, new_len in (("/A.BIN", 9000), ("/D0000149/F.TXT", 4 * SECTOR)):
        new_data = data(new_len, new_len)
        result, after = run_rebuild(run, tmp_path, before, iso_path, new_data)
        assert result.returncode == 0, result.stdout
        assert rebuild_problems(before, after, iso_path, new_data,
                                sector_size=sector_size) == []
        before = after
