"""Resizing in hand-made images: layouts that mastering tools never write.

Directories after the file data (so the walk, the path tables and the "." and
".." records must all follow the move), path-table records split across a
sector boundary, empty files sharing an extent, sectors that are not Mode 1
data, and the layouts the rebuild refuses: structures at or after the file,
and directory records that loop back into the tree.
"""

import random

import pytest

from fixtures import failure_stdout, success_stdout
from fixtures.images import read_bytes, write_file
from fixtures.isobuild import (RAW_SECTOR, SECTOR, Alias, Dir, File, build,
                               pycdlib_contents, read_path_table, read_volume,
                               rebuild_problems)
from fixtures.raw import (SYNC, encode_mode1_sector, iso_to_raw, msf_header, raw_to_iso,
                          verify_mode1_sector)

TEMP_NAME = "korvane.$"
LAYOUT_REFUSED = "CD image layout not supported for resizing"
LOOP_REFUSED = "Directory loop in the CD image"


def data(n, seed):
    return random.Random(seed).randbytes(n)


def as_kind(iso, kind):
    return iso if kind == "iso" else iso_to_raw(iso)


def sector_size_of(kind):
    return SECTOR if kind == "iso" else RAW_SECTOR


def replace(run, tmp_path, image_bytes, iso_path, new_data):
    image = write_file(tmp_path / "cd.img", image_bytes)
    newfile = write_file(tmp_path / "new.dat", new_data)
    result = run(image, iso_path, newfile)
    return result, read_bytes(image)


def late_tree():
    """Root files first, then a directory of three sectors and its
    subdirectory placed after all file data."""
    many = [File("M%06d.DAT" % i, data(30 + i, i)) for i in range(100)]
    return [
        File("A.BIN", data(3000, 1)),
        File("B.BIN", data(5000, 2)),
        Dir("EARLY", [File("W.TXT", data(40, 3))]),
        Dir("LATE", [File("X.TXT", data(700, 4)),
                     Dir("INNER", [File("Y.TXT", data(2100, 5))], late=True),
                     *many], late=True),
    ]


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("iso_path,new_len", [
    ("/A.BIN", 3000 + 2 * SECTOR),     # grow by 2
    ("/A.BIN", 10),                    # shrink by 1
    ("/B.BIN", 0),                     # shrink to nothing
])
def test_directories_after_the_file_follow_the_move(run, tmp_path, kind, iso_path, new_len):
    built = build(late_tree(), optional_tables=True)
    late = built.dirs["/LATE"]
    assert late.lba > built.files["/B.BIN"].lba and late.size == 3 * SECTOR, "fixture layout"
    old = as_kind(built.data, kind)
    new_data = data(new_len, 99)

    result, after = replace(run, tmp_path, old, iso_path, new_data)

    assert result.returncode == 0, result.stdout
    delta = -(-new_len // SECTOR) - -(-len(built.file_data[iso_path]) // SECTOR)
    assert result.stdout == success_stdout(delta, True)
    assert rebuild_problems(old, after, iso_path, new_data,
                            sector_size=sector_size_of(kind)) == []
    vol = read_volume(after if kind == "iso" else raw_to_iso(after))
    assert vol.dirs["/LATE"].lba == late.lba + delta
    assert vol.dirs["/LATE/INNER"].lba == built.dirs["/LATE/INNER"].lba + delta
    assert vol.dirs["/EARLY"].lba == built.dirs["/EARLY"].lba


def split_table_tree():
    # Path-table records: root 10 bytes, five 1-character names 10 bytes each,
    # then 8-character names 16 bytes each; the record of D0000124 starts at
    # byte 2044, so its extent location straddles the sector boundary.
    short = [Dir(str(i)) for i in range(1, 6)]
    long = [Dir("D%07d" % i, late=True) for i in range(140)]
    return [File("A.BIN", data(3000, 6)), *short, *long]


@pytest.mark.parametrize("optional_tables", [True, False], ids=["four-tables", "two-tables"])
@pytest.mark.parametrize("kind", ["iso", "raw"])
def test_path_table_record_split_across_sectors(run, tmp_path, kind, optional_tables):
    built = build(split_table_tree(), optional_tables=optional_tables)
    assert built.path_table_offsets["/D0000124"] == 2044, "fixture: record must straddle"
    assert built.path_table_size > SECTOR
    old = as_kind(built.data, kind)
    new_data = data(3000 + SECTOR, 7)

    result, after = replace(run, tmp_path, old, "/A.BIN", new_data)

    assert result.returncode == 0, result.stdout
    assert rebuild_problems(old, after, "/A.BIN", new_data,
                            sector_size=sector_size_of(kind)) == []
    user = after if kind == "iso" else raw_to_iso(after)
    vol = read_volume(user)
    # rebuild_problems compares every table with the tree; also make sure the
    # straddling entry itself moved, in all four tables.
    assert sum(1 for lba in vol.tables.values() if lba) == (4 if optional_tables else 2)
    for name, lba in vol.tables.items():
        if not lba:
            continue
        entries = read_path_table(user, lba, vol.path_table_size, name.startswith("M"))
        extents = {ident: extent for ident, extent, _ in entries}
        assert extents[b"D0000124"] == built.dirs["/D0000124"].lba + 1, name


def test_records_beyond_a_directory_length_are_left_alone(run, tmp_path):
    # SUB records a data length that ends before Y.TXT's record: the walk that
    # corrects the records stops at the length, so Y.TXT's record keeps its
    # bytes although its extent lies in the moved part.
    def tree(cut=None):
        return [File("A.BIN", data(3000, 40)), File("B.BIN", data(2500, 41)),
                Dir("SUB", [File("X.TXT", data(900, 42)), File("Y.TXT", data(700, 43))],
                    recorded_size=cut)]
    full = build(tree())
    cut = full.files["/SUB/Y.TXT"].record_pos - full.dirs["/SUB"].lba * SECTOR
    built = build(tree(cut))
    assert built.files == full.files, "fixture: same layout with the shorter length"
    new_data = data(3000 + SECTOR, 44)

    result, after = replace(run, tmp_path, built.data, "/A.BIN", new_data)

    assert result.returncode == 0, result.stdout
    assert rebuild_problems(built.data, after, "/A.BIN", new_data) == []
    hidden = built.files["/SUB/Y.TXT"].record_pos
    assert after[hidden:hidden + 40] == built.data[hidden:hidden + 40]
    assert read_volume(after).files["/SUB/X.TXT"][0] == built.files["/SUB/X.TXT"].lba + 1


# Empty files share an extent with the next file's data. Records at the
# replaced file's extent move only when they lie after the replaced file's
# own record.
L = 24  # extent shared by E.BIN and F.BIN


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("order,replaced,new_len,e_extent,f_extent", [
    ("EFG", "/F.BIN", 5000, L, L),         # E before F: E stays
    ("FEG", "/F.BIN", 5000, L + 1, L),     # E after F: E moves with F's tail
    ("EFG", "/E.BIN", 4096, L, L + 2),     # E given data: F moves after it
], ids=["empty-record-before", "empty-record-after", "empty-given-data"])
def test_empty_file_sharing_the_next_extent(run, tmp_path, order, replaced, new_len,
                                            e_extent, f_extent, kind):
    files = {"E": File("E.BIN", b"", lba=L), "F": File("F.BIN", data(3000, 8), lba=L),
             "G": File("G.BIN", data(2000, 9), lba=L + 2)}
    built = build([files[c] for c in order], sort=False)
    old = as_kind(built.data, kind)
    new_data = data(new_len, 10)

    result, after = replace(run, tmp_path, old, replaced, new_data)

    assert result.returncode == 0, result.stdout
    assert rebuild_problems(old, after, replaced, new_data, sector_size=sector_size_of(kind)) == []
    vol = read_volume(after if kind == "iso" else raw_to_iso(after))
    assert (vol.files["/E.BIN"][0], vol.files["/F.BIN"][0]) == (e_extent, f_extent)


# ---------------------------------------------------------------------------
# Sectors that are not Mode 1 data, sectors beyond the volume, a partial tail

def audio_sector(seed):
    sector = bytearray(data(RAW_SECTOR, seed))
    sector[0] ^= 0x5A                      # never a sync field
    return bytes(sector)


def mode2_sector(lba):
    return SYNC + msf_header(lba, mode=2) + data(RAW_SECTOR - 16, lba)


def stale_mode1_sector(lba):
    sector = bytearray(encode_mode1_sector(data(SECTOR, lba), lba + 1000))
    sector[2064:2068] = b"\xde\xad\xbe\xef"       # EDC of nothing
    sector[2300] ^= 0xFF                          # and one bad Q byte
    return bytes(sector)


def dirty_intermediate_sector(lba):
    sector = bytearray(encode_mode1_sector(data(SECTOR, lba + 7), lba))
    sector[2070] = 1
    return bytes(sector)


def test_raw_sectors_that_are_not_mode1_data_move_unchanged(run, tmp_path):
    built = build([File("A.BIN", data(3000, 11)), File("B.BIN", data(9000, 12))])
    raw = bytearray(iso_to_raw(built.data))
    raw[3 * RAW_SECTOR:4 * RAW_SECTOR] = audio_sector(3)     # in the system area
    end = built.volume_sectors                                # a further track
    tail = [audio_sector(50), audio_sector(51), mode2_sector(end + 2),
            stale_mode1_sector(end + 3), dirty_intermediate_sector(end + 4), audio_sector(52)]
    old = bytes(raw) + b"".join(tail)
    new_data = data(3000 + 3 * SECTOR, 13)
    delta = 3

    result, after = replace(run, tmp_path, old, "/A.BIN", new_data)

    assert result.returncode == 0, result.stdout
    assert rebuild_problems(old, after, "/A.BIN", new_data, sector_size=RAW_SECTOR) == []

    def at(image, lba):
        return image[lba * RAW_SECTOR:(lba + 1) * RAW_SECTOR]

    assert at(after, 3) == at(old, 3)
    for k, sector in enumerate(tail):
        moved = at(after, end + k + delta)
        if k == 3:       # stale Mode 1: rebuilt for its new address, data kept
            assert verify_mode1_sector(moved, end + k + delta)
            assert moved[16:2064] == sector[16:2064]
        else:
            assert moved == sector, "tail sector %d" % k
    assert len(after) == len(old) + delta * RAW_SECTOR


@pytest.mark.parametrize("kind", ["iso", "raw"])
def test_sectors_beyond_the_volume_move_and_a_partial_tail_is_dropped(run, tmp_path, kind):
    built = build([File("A.BIN", data(5000, 14)), File("B.BIN", data(3000, 15))])
    extra = iso_to_raw(data(4 * SECTOR, 16)) if kind == "raw" else data(4 * SECTOR, 16)
    size = sector_size_of(kind)
    old = as_kind(built.data, kind) + extra + data(1000, 17)
    new_data = data(1, 18)

    result, after = replace(run, tmp_path, old, "/A.BIN", new_data)

    assert result.returncode == 0, result.stdout
    # Checks the volume size (old + delta, not the file length), the moved
    # further sectors and the length without the partial sector.
    assert rebuild_problems(old, after, "/A.BIN", new_data, sector_size=size) == []
    assert len(after) == (len(old) // size - 2) * size


# ---------------------------------------------------------------------------
# Refusals: nothing is written, the image stays as it was

def _at_root(lba):
    return Dir("", [File("A.BIN", data(3000, 20)), File("E.BIN", b"", lba=lba)], lba=20)


LAYOUT_LIMIT_CASES = {
    # name: (tree, build options, path, new length)
    "files-before-directories": (
        [File("A.BIN", data(3000, 21)), Dir("SUB", [File("X.TXT", data(10, 22))])],
        dict(sequence=("files", "tables", "dirs", "late")), "/A.BIN", 5000),
    "path-tables-after-file": (
        [File("A.BIN", data(3000, 23))],
        dict(sequence=("dirs", "files", "tables", "late")), "/A.BIN", 5000),
    "root-after-file": (
        Dir("", [File("A.BIN", data(3000, 24)), Dir("SUB", [])], late=True),
        {}, "/A.BIN", 9000),
    "record-after-file": (
        [File("A.BIN", data(3000, 25)), Dir("SUB", [File("X.TXT", data(10, 26))], late=True)],
        {}, "/SUB/X.TXT", 5000),
    "file-before-descriptor": (
        [File("BOOT.BIN", data(4096, 27), lba=4)], {}, "/BOOT.BIN", 10000),
    "empty-file-at-lba-0": (
        [File("A.BIN", data(3000, 28)), File("E.BIN", b"", lba=0)], {}, "/E.BIN", 100),
    "empty-file-at-descriptor": (
        [File("A.BIN", data(3000, 29)), File("E.BIN", b"", lba=16)], {}, "/E.BIN", 100),
    "empty-file-at-root": (_at_root(20), {}, "/E.BIN", 100),
}


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("case", list(LAYOUT_LIMIT_CASES))
def test_resizing_beyond_the_layout_limit_is_refused(run, tmp_path, case, kind):
    tree, options, iso_path, new_len = LAYOUT_LIMIT_CASES[case]
    old = as_kind(build(tree, **options).data, kind)

    result, after = replace(run, tmp_path, old, iso_path, data(new_len, 30))

    assert result.returncode == 1
    assert result.stdout == failure_stdout(LAYOUT_REFUSED)
    assert after == old
    assert not (result.cwd / TEMP_NAME).exists()


@pytest.mark.parametrize("case", [c for c, v in LAYOUT_LIMIT_CASES.items()
                                  if not c.startswith("empty")])
def test_same_sector_count_in_such_layouts_is_written_in_place(run, tmp_path, case):
    tree, options, iso_path, _ = LAYOUT_LIMIT_CASES[case]
    built = build(tree, **options)
    old_len = len(built.file_data[iso_path])
    new_data = data(old_len - 1, 31)

    result, after = replace(run, tmp_path, built.data, iso_path, new_data)

    assert result.returncode == 0, result.stdout
    assert result.stdout == success_stdout(0, True)
    assert len(after) == len(built.data)
    contents = pycdlib_contents(after)
    assert contents[iso_path + ";1"] == new_data
    assert all(v == built.file_data[p[:-2]] for p, v in contents.items() if p[:-2] != iso_path)


LOOP_CASES = {
    "record-to-itself": [Dir("D", [Alias("SELF", "/D")])],
    "record-to-parent": [Dir("D", [Dir("E", [Alias("UP", "/D")])])],
    "record-to-root": [Dir("D", [Dir("E", [Alias("TOP", "/")])])],
    "moved-directory-to-itself": [Dir("D", [Alias("SELF", "/D")], late=True)],
}


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("target", ["/A.BIN", "/Z.BIN"], ids=["file-before-loop", "file-after-loop"])
@pytest.mark.parametrize("case", list(LOOP_CASES))
def test_directory_loop_stops_the_run(run, tmp_path, case, target, kind):
    # The lookup meets A.BIN before the loop and Z.BIN after it; the walk
    # that corrects the records meets the loop either way.
    tree = [File("A.BIN", data(3000, 32)), File("Z.BIN", data(100, 33))] + LOOP_CASES[case]
    old = as_kind(build(tree).data, kind)

    result, after = replace(run, tmp_path, old, target, data(7000, 34))

    assert result.returncode == 1, result.stdout
    lines = result.stdout.splitlines()
    assert lines[-1] == LOOP_REFUSED
    assert "- removing old image" not in lines
    assert after == old
