"""Damaged and hostile images. Every run must end either with success and a
sound image, or with one clear line and exit status 1; a refusal before the
writing phases leaves the image byte for byte as it was and no korvane.$.

Where a damaged tree is beyond the independent readers, the expected image
is worked out byte for byte (fixtures.hostile)."""

import functools
import os
import random
import sys

import pytest

from fixtures import failure_stdout, hostile, images, raw, success_stdout
from fixtures.hostile import PVD_OFFSET, patched, stored, text
from fixtures.isobuild import Alias, Dir, File, build, pycdlib_contents, read_volume, rebuild_problems

TEMP_NAME = "korvane.$"
NOT_FOUND = "File not found in the CD image"
PAST_END = "Read past the end"
LAYOUT = "CD image layout not supported for resizing"
DATA_PAST_END = "File data past the end of the CD image"
MULTI_EXTENT = "File in several extents not supported"
TOO_BIG = "CD image greater as 100 minutes"
LOOP = "Directory loop in the CD image"
TOO_DEEP = "Directory tree too deep in the CD image"

KINDS = ["iso", "raw"]
SECTOR = images.SECTOR

# An LBA whose byte offset is a multiple of 2^32 away from LBA 0 in each
# layout: 32-bit offset arithmetic would land it on a real sector.
WRAP = {"iso": 1 << 21, "raw": 1 << 28}


def replace(run, tmp_path, image_bytes, iso_path, new_data):
    image = images.write_file(tmp_path / "cd.img", image_bytes)
    newfile = images.write_file(tmp_path / "new.dat", new_data)
    result = run(image, iso_path, newfile)
    return result, images.read_bytes(image)


def assert_refused(result, after, before, message):
    assert result == (failure_stdout(message), 1)
    assert after == before
    assert not (result.cwd / TEMP_NAME).exists()


def stored_like(old_stored, old_iso, new_iso, kind, moved_from=None):
    """new_iso in the stored form the tool must give: in a raw image a sector
    the run leaves alone keeps its old bytes, every other one is a fresh Mode 1
    sector for its LBA (moved_from: the first LBA whose sectors moved)."""
    if kind == "iso":
        return new_iso
    if moved_from is None:
        moved_from = len(new_iso) // SECTOR
    out = bytearray()
    for lba in range(len(new_iso) // SECTOR):
        user = new_iso[lba * SECTOR:(lba + 1) * SECTOR]
        if lba < moved_from and user == old_iso[lba * SECTOR:(lba + 1) * SECTOR]:
            out += raw.raw_sector(old_stored, lba)
        else:
            out += raw.encode_mode1_sector(user, lba)
    return bytes(out)


def user_view(image_bytes, kind):
    return raw.raw_to_iso(image_bytes) if kind == "raw" else image_bytes


# ---------------------------------------------------------------------------
# Damaged directory records. A record too short for its fixed fields is
# walked past by its length byte and never matched; one whose identifier runs
# on past it is read as it stands and walked past; only a record that would
# be read past the sector's user data ends the walk of its sector. A rebuild
# refuses the first and the last: the relocation could not correct them.

@functools.lru_cache(maxsize=None)
def crowd():
    built = hostile.crowded_root()
    return built, raw.iso_to_raw(built.data)


REC = {"F10": 108 + 10 * 42, "F45": 108 + 45 * 42}   # offsets in the root's first sector
TAIL_GAP = 2040                                      # F45 ends there; 8 bytes stay unused


def _damage_cases():
    # (record, changes, names not found, names found, resize of A.BIN refused)
    cases = []
    for length in range(1, 34):
        # Walking on by the short length lands inside F10's own bytes: only
        # F10 itself is sure to be missed, and what is read there may even
        # lead a lookup off the image (None: the next sector is not checked).
        cases.append(pytest.param("F10", [(0, length)], ["F10"], None, True, id="length-%d" % length))
    cases += [
        pytest.param("F10", [(32, 10)], ["F10"], ["F11", "F45"], False, id="identifier-1-past-record"),
        pytest.param("F10", [(32, 255)], ["F10"], ["F11", "F45"], False, id="identifier-255"),
        pytest.param("F45", [(0, 51)], ["F45"], [], True, id="length-1-past-sector"),
        pytest.param("F45", [(0, 255)], ["F45"], [], True, id="length-255-past-sector"),
        pytest.param("F45", [(32, 50)], ["F45"], [], True, id="identifier-past-sector"),
        # A record header that starts in the last 8 bytes: its fields would
        # lie past the user data (in a raw sector, over the EDC and parity).
        pytest.param(None, [(TAIL_GAP, 40), (TAIL_GAP + 1, 0xFF)], [], ["F45"], True, id="header-in-sector-tail"),
    ]
    return cases


def damaged_crowd(kind, record, changes):
    built, base_raw = crowd()
    first = built.dirs["/"].lba * SECTOR
    at = first + (REC[record] if record else 0)
    iso = patched(built.data, *[(at + off, bytes([value])) for off, value in changes])
    return built, iso, stored_like(base_raw, built.data, iso, kind)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("record,changes,hidden,found,resize_refused", _damage_cases())
def test_damaged_record_in_a_directory(run, tmp_path, kind, record, changes, hidden, found,
                                       resize_refused):
    built, iso, image = damaged_crowd(kind, record, changes)

    for name in hidden:
        result, after = replace(run, tmp_path, image, "/%s.BIN" % name, b"n")
        # What follows a short record is read from the middle of F10's bytes:
        # the lookup may meet a "directory" there that leads off the image.
        message = PAST_END if result.stdout.endswith(PAST_END + "\n") and record == "F10" else NOT_FOUND
        assert_refused(result, after, image, message)

    # Records behind the damage, and in the directory's next sector.
    for name in [] if found is None else found + ["F46"]:
        f = built.files["/%s.BIN" % name]
        new_data = text(f.size + 1, 2)
        result, after = replace(run, tmp_path, image, "/%s.BIN" % name, new_data)
        assert result == (success_stdout(0, True), 0)
        assert after == stored_like(image, iso, hostile.expected_resize(iso, f.record_pos, new_data), kind)

    # A record in front of the damage, resized: the relocation walks the
    # damaged sector too. Nothing points past A.BIN, so nothing else moves.
    a = built.files["/A.BIN"]
    assert hostile.nothing_points_past(built.data, a.lba)
    new_data = text(a.size + 2 * SECTOR, 3)
    result, after = replace(run, tmp_path, image, "/A.BIN", new_data)
    if resize_refused:
        assert_refused(result, after, image, LAYOUT)
        return
    assert result == (success_stdout(2, True), 0)
    expected = hostile.expected_resize(iso, a.record_pos, new_data)
    assert after == stored_like(image, iso, expected, kind, moved_from=a.lba)


# ---------------------------------------------------------------------------
# Directory data length of 4 GiB - 1

FILES = {"A.BIN": text(3000, 4), "DIR/X.TXT": text(500, 5), "Z.BIN": text(2000, 6)}


@functools.lru_cache(maxsize=None)
def mastered(kind):
    iso = images.build_iso(FILES)
    return iso, stored(iso, kind)


def record_of(iso, path):
    return images.root_record(iso) if path == "/" else images.find_record(iso, path)


def with_huge_directory(kind, directory):
    iso, base = mastered(kind)
    rec = record_of(iso, directory)
    bad = patched(iso, (rec.pos + 10, 0xFFFFFFFF))
    return iso, bad, stored_like(base, iso, bad, kind)


HUGE_DIRECTORY_CASES = [
    # (directory, file, new length, outcome: None success, else the message)
    pytest.param("/DIR", "/A.BIN", 3001, None, id="subdir-file-before-it-in-place"),
    pytest.param("/DIR", "/DIR/X.TXT", 1, None, id="subdir-file-in-its-first-sector"),
    pytest.param("/DIR", "/Z.BIN", 1, PAST_END, id="subdir-walked-to-the-end-by-lookup"),
    pytest.param("/", "/A.BIN", 3001, None, id="root-in-place"),
    pytest.param("/", "/A.BIN", 9000, LAYOUT, id="root-resize"),
    # The root's length takes in the subdirectory's sector, which the lookup
    # then meets a second time.
    pytest.param("/", "/NOPE.BIN", 1, LOOP, id="root-walked-into-a-subdirectory"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("directory,iso_path,new_len,message", HUGE_DIRECTORY_CASES)
def test_directory_of_4gib_minus_1(run, tmp_path, kind, directory, iso_path, new_len, message):
    iso, bad, image = with_huge_directory(kind, directory)
    new_data = text(new_len, 7)

    result, after = replace(run, tmp_path, image, iso_path, new_data)

    if message:
        assert_refused(result, after, image, message)
        return
    assert result == (success_stdout(0, True), 0)
    rec = images.find_record(iso, iso_path + ";1")
    assert after == stored_like(image, bad, hostile.expected_resize(bad, rec.pos, new_data), kind)


@pytest.mark.parametrize("kind", KINDS)
def test_resize_walks_a_4gib_subdirectory_to_the_end(run, tmp_path, kind):
    """The lookup finds A.BIN before DIR; the tree's check before a rebuild
    then walks DIR's 2^21 sectors, whose file data it takes for damaged
    records: refused before anything is written."""
    _, _, image = with_huge_directory(kind, "/DIR")

    result, after = replace(run, tmp_path, image, "/A.BIN", text(9000, 8))

    assert_refused(result, after, image, LAYOUT)


# ---------------------------------------------------------------------------
# Locations past the end of the image

def _root_at(kind, where):
    iso, base = mastered(kind)
    root = images.root_record(iso)
    lba = {"end": len(base) // hostile.sector_size(kind), "wrap": root.lba + WRAP[kind],
           "all-ones": 0xFFFFFFFF}[where]
    bad = patched(iso, (root.pos + 2, lba))
    return stored_like(base, iso, bad, kind)


@pytest.mark.parametrize("kind,where", [("raw", "end"), ("iso", "wrap"), ("raw", "wrap"),
                                        ("iso", "all-ones"), ("raw", "all-ones")])
def test_root_extent_past_the_end(run, tmp_path, kind, where):
    image = _root_at(kind, where)
    result, after = replace(run, tmp_path, image, "/A.BIN", b"n")
    assert_refused(result, after, image, PAST_END)


def _path_table_at(kind, field, where):
    iso, base = mastered(kind)
    sectors = len(base) // hostile.sector_size(kind)
    lba = {"end": sectors, "wrap": hostile.u32(iso, PVD_OFFSET + 140) + WRAP[kind],
           "all-ones": 0xFFFFFFFF}[where]
    encoded = lba.to_bytes(4, "big" if field in (148, 152) else "little")
    bad = patched(iso, (PVD_OFFSET + field, encoded))
    return iso, bad, stored_like(base, iso, bad, kind)


PATH_TABLE_FIELDS = [
    pytest.param(140, "end", id="type-L-at-end"),
    pytest.param(140, "wrap", id="type-L-wraps-32-bit"),
    pytest.param(144, "end", id="optional-L-at-end"),
    pytest.param(148, "end", id="type-M-at-end"),
    pytest.param(152, "all-ones", id="optional-M-all-ones"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("field,where", PATH_TABLE_FIELDS)
def test_path_table_past_the_end_refuses_a_resize(run, tmp_path, kind, field, where):
    _, _, image = _path_table_at(kind, field, where)
    result, after = replace(run, tmp_path, image, "/A.BIN", text(9000, 9))
    assert_refused(result, after, image, LAYOUT)


@pytest.mark.parametrize("kind", KINDS)
def test_path_table_on_a_directory_refuses_a_resize(run, tmp_path, kind):
    """Correcting that table would rewrite DIR's records as table entries
    (found by the fuzz target)."""
    iso, base = mastered(kind)
    bad = patched(iso, (PVD_OFFSET + 140, images.find_record(iso, "/DIR").lba.to_bytes(4, "little")))
    image = stored_like(base, iso, bad, kind)
    result, after = replace(run, tmp_path, image, "/A.BIN", text(9000, 9))
    assert_refused(result, after, image, LAYOUT)


@pytest.mark.parametrize("kind", KINDS)
def test_one_table_named_twice_is_corrected_once(run, tmp_path, kind):
    """The optional type L location repeats the type L one, whose entry for
    LATE lies after the file's data."""
    built = build([File("A.BIN", text(3000, 4)), Dir("LATE", [File("X.TXT", text(500, 5))], late=True)],
                  optional_tables=True)
    iso = built.data
    twice = patched(iso, (PVD_OFFSET + 144, iso[PVD_OFFSET + 140:PVD_OFFSET + 144]))
    image = stored(twice, kind)
    new_data = text(9000, 9)
    result, after = replace(run, tmp_path, image, "/A.BIN", new_data)
    assert result == (success_stdout(3, True), 0)
    assert rebuild_problems(twice, user_view(after, kind), "/A.BIN", new_data) == []


@pytest.mark.parametrize("kind", KINDS)
def test_path_table_past_the_end_does_not_stop_an_in_place_run(run, tmp_path, kind):
    _, bad, image = _path_table_at(kind, 140, "end")
    new_data = text(3500, 10)
    result, after = replace(run, tmp_path, image, "/A.BIN", new_data)
    assert result == (success_stdout(0, True), 0)
    rec = images.find_record(bad, "/A.BIN;1")
    assert after == stored_like(image, bad, hostile.expected_resize(bad, rec.pos, new_data), kind)


def _aimed_at(iso, what, lba):
    if what == "directory":
        sub = images.find_record(iso, "/DIR")
        return patched(iso, (sub.pos + 2, lba))
    field = {"type-L": 140, "type-M": 148}[what]
    return patched(iso, (PVD_OFFSET + field, lba.to_bytes(4, "big" if what == "type-M" else "little")))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("what,lba", [("type-L", 16), ("type-M", 16), ("type-L", 17),
                                      ("directory", 16), ("directory", 17)],
                         ids=["type-L-at-descriptor", "type-M-at-descriptor", "type-L-at-terminator",
                              "directory-at-descriptor", "directory-at-terminator"])
def test_structures_aimed_at_the_volume_descriptors(run, tmp_path, kind, what, lba):
    """Read as path-table or directory records, "CD001" holds a location past
    the file. Moving it would leave an image that is no longer recognised."""
    iso, base = mastered(kind)
    bad = _aimed_at(iso, what, lba)
    image = stored_like(base, iso, bad, kind)

    result, after = replace(run, tmp_path, image, "/A.BIN", text(9000, 22))

    if result.returncode != 0:
        assert result.returncode == 1
        assert not result.stdout.splitlines()[-1].startswith("- "), result.stdout
        assert after == image
        return
    user = user_view(after, kind)
    volume = slice(PVD_OFFSET + 80, PVD_OFFSET + 88)
    assert user[volume] == images.both_endian32(images.volume_space_size(bad) + 3)
    assert user[PVD_OFFSET:volume.start] == bad[PVD_OFFSET:volume.start]
    assert user[volume.stop:18 * SECTOR] == bad[volume.stop:18 * SECTOR], "descriptors changed"


# ---------------------------------------------------------------------------
# Path table sizes of 0 and 4 GiB - 1

@functools.lru_cache(maxsize=None)
def late_directory_image(kind):
    """LATE lies after A.BIN's data, so a resize of A.BIN moves it and its
    path-table entries point past the file."""
    built = build([File("A.BIN", text(3000, 11)),
                   Dir("LATE", [File("X.TXT", text(700, 12))], late=True),
                   File("Z.BIN", text(2100, 13))], optional_tables=True)
    return built, stored(built.data, kind)


def with_table_size(kind, size):
    built, base = late_directory_image(kind)
    bad = patched(built.data, (PVD_OFFSET + 132, size))
    return built, bad, stored_like(base, built.data, bad, kind)


@pytest.mark.parametrize("kind", KINDS)
def test_path_table_size_0_leaves_the_tables_alone(run, tmp_path, kind):
    """The descriptor says the tables hold nothing, so nothing in them moves;
    the directory records still follow the move."""
    built, bad, image = with_table_size(kind, 0)
    new_data = text(3000 + 2 * SECTOR, 14)

    result, after = replace(run, tmp_path, image, "/A.BIN", new_data)

    assert result == (success_stdout(2, True), 0)
    user = user_view(after, kind)
    for lba in built.tables.values():
        assert user[lba * SECTOR:(lba + 1) * SECTOR] == bad[lba * SECTOR:(lba + 1) * SECTOR]
    assert user[PVD_OFFSET + 132:PVD_OFFSET + 140] == images.both_endian32(0)
    vol = read_volume(user)
    assert vol.volume_sectors == vol.volume_sectors_be == built.volume_sectors + 2
    assert vol.dirs["/LATE"].lba == built.dirs["/LATE"].lba + 2
    assert vol.dirs["/LATE"].dot == vol.dirs["/LATE"].lba
    for path, content in built.file_data.items():
        lba, size = vol.files[path]
        expected = new_data if path == "/A.BIN" else content
        assert user[lba * SECTOR:lba * SECTOR + size] == expected, path
    if kind == "raw":
        assert raw.invalid_sectors(after) == []


@pytest.mark.parametrize("kind", KINDS)
def test_path_table_size_4gib_minus_1(run, tmp_path, kind):
    built, bad, image = with_table_size(kind, 0xFFFFFFFF)

    result, after = replace(run, tmp_path, image, "/A.BIN", text(9000, 15))
    assert_refused(result, after, image, LAYOUT)

    new_data = text(2049, 16)
    result, after = replace(run, tmp_path, image, "/A.BIN", new_data)
    assert result == (success_stdout(0, True), 0)
    expected = hostile.expected_resize(bad, built.files["/A.BIN"].record_pos, new_data)
    assert after == stored_like(image, bad, expected, kind)


# ---------------------------------------------------------------------------
# Volume space size of 0

@pytest.mark.parametrize("kind", KINDS)
def test_volume_space_size_0(run, tmp_path, kind):
    iso, _ = mastered(kind)
    zero = images.with_volume_space_size(iso, 0)
    image = stored(zero, kind)
    last = max((rec for _, rec in images.all_records(zero) if not rec.is_dir), key=lambda r: r.lba)
    assert last.name == b"X.TXT;1" and hostile.nothing_points_past(zero, last.lba)

    result, after = replace(run, tmp_path, image, "/DIR/X.TXT", b"")   # 0 - 1 sectors
    assert_refused(result, after, image, TOO_BIG)

    new_data = text(last.size + 3 * SECTOR, 17)
    result, after = replace(run, tmp_path, image, "/DIR/X.TXT", new_data)
    assert result == (success_stdout(3, True), 0)
    expected = hostile.expected_resize(zero, last.pos, new_data)
    assert images.volume_space_size(expected) == 3
    assert after == stored_like(image, zero, expected, kind, moved_from=last.lba)
    assert pycdlib_contents(user_view(after, kind))["/DIR/X.TXT;1"] == new_data


# ---------------------------------------------------------------------------
# A file whose recorded extent reaches past the end of the image

def _file_past_end(kind, case, how):
    iso, base = mastered(kind)
    a = images.find_record(iso, "/A.BIN;1")
    sectors = len(base) // hostile.sector_size(kind)
    lba, size = {
        "starts-at-end": (sectors, a.size),
        "straddles-end": (sectors - 1, a.size),                # two sectors, one inside
        "wraps-32-bit": (a.lba + WRAP[kind], a.size),
        "all-ones-lba": (0xFFFFFFFF, a.size),
        "size-4gib-minus-1": (a.lba, 0xFFFFFFFF),
    }[case]
    changes = [(a.pos + 2, lba), (a.pos + 10, size)]
    if case == "size-4gib-minus-1" and how == "resize":
        # Room for the shrink from 2^21 sectors, so the limit lets it pass.
        changes.append((PVD_OFFSET + 80, images.volume_space_size(iso) + (1 << 21)))
    bad = patched(iso, *changes)
    new_len = size - 1 if how == "in-place" else (1 if size > 1 << 24 else size + 3 * SECTOR)
    return stored_like(base, iso, bad, kind), new_len


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case", ["starts-at-end", "straddles-end", "wraps-32-bit",
                                  "all-ones-lba", "size-4gib-minus-1"])
@pytest.mark.parametrize("how", ["in-place", "resize"])
def test_file_data_past_the_end(run, tmp_path, kind, case, how):
    image_bytes, new_len = _file_past_end(kind, case, how)
    image = images.write_file(tmp_path / "cd.img", image_bytes)
    newfile = tmp_path / "new.dat"
    with open(newfile, "wb") as f:         # a hole, however large it must be
        f.truncate(new_len)
    # Should the tool write after all, the size limit keeps it off the disk.
    limit = len(image_bytes) // 1024 + 64

    result = run(image, "/A.BIN", newfile, fsize_blocks=limit)

    assert result == (failure_stdout(DATA_PAST_END), 1)
    assert images.read_bytes(image) == image_bytes
    assert not (result.cwd / TEMP_NAME).exists()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("how", ["in-place", "resize"])
def test_file_in_a_partial_last_sector(run, tmp_path, kind, how):
    """The image ends 100 bytes short of the last file's last sector, which
    therefore is not a sector of the image."""
    iso, base = mastered(kind)
    last = max((rec for _, rec in images.all_records(iso) if not rec.is_dir), key=lambda r: r.lba)
    size = hostile.sector_size(kind)
    image = base[:(last.lba + last.sectors) * size - 100]
    new_len = last.size - 1 if how == "in-place" else last.size + SECTOR

    result, after = replace(run, tmp_path, image, "/DIR/X.TXT", text(new_len, 18))

    assert_refused(result, after, image, DATA_PAST_END)


# ---------------------------------------------------------------------------
# A file in several extents

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("new_len", [3001, 9000], ids=["in-place", "resize"])
def test_multi_extent_file_is_refused(run, tmp_path, kind, new_len):
    iso, base = mastered(kind)
    a = images.find_record(iso, "/A.BIN;1")
    bad = patched(iso, (a.pos + 25, bytes([iso[a.pos + 25] | 0x80])))
    image = stored_like(base, iso, bad, kind)

    result, after = replace(run, tmp_path, image, "/A.BIN", text(new_len, 19))

    assert_refused(result, after, image, MULTI_EXTENT)


# ---------------------------------------------------------------------------
# Images longer than 4 GiB, kept sparse

FOUR_GIB = 1 << 32
MARKER = b"KORVANE-MARKER-PAST-4-GIB" * 8


def _sparse_or_skip(path, head, length, writes):
    try:
        hostile.sparse_image(path, head, length, writes)
    except OSError as e:
        pytest.skip("no sparse file of %d bytes here: %s" % (length, e))
    if hostile.allocated_bytes(path) > len(head) + (16 << 20):
        os.unlink(path)
        pytest.skip("this file system does not keep holes")
    return str(path)


@pytest.mark.parametrize("kind", KINDS)
def test_sparse_image_past_4gib_replaced_in_place(run, tmp_path, kind):
    iso, base = mastered(kind)
    length = FOUR_GIB + (3 << 20) + 7
    marker_at = FOUR_GIB + (1 << 20) + 123
    image = _sparse_or_skip(tmp_path / "big.img", base, length, [(marker_at, MARKER)])
    new_data = text(2500, 20)
    newfile = images.write_file(tmp_path / "new.dat", new_data)

    result = run(image, "/A.BIN", newfile)

    try:
        assert result == (success_stdout(0, True), 0)
        assert os.path.getsize(image) == length
        assert hostile.read_at(image, marker_at, len(MARKER)) == MARKER
        rec = images.find_record(iso, "/A.BIN;1")
        head = hostile.read_at(image, 0, len(base))
        assert head == stored_like(base, iso, hostile.expected_resize(iso, rec.pos, new_data), kind)
        assert pycdlib_contents(user_view(head, kind))["/A.BIN;1"] == new_data
        assert hostile.allocated_bytes(image) < len(base) + (16 << 20)
    finally:
        os.unlink(image)


@pytest.mark.parametrize("kind", KINDS)
def test_file_extent_past_4gib_replaced_in_place(run, tmp_path, kind):
    """The record points into the hole, past 4 GiB: the data must go there,
    not to the offset that 32 bits would leave."""
    iso, base = mastered(kind)
    size = hostile.sector_size(kind)
    far = FOUR_GIB // size + 3
    a = images.find_record(iso, "/A.BIN;1")
    moved = patched(iso, (a.pos + 2, far))
    head = stored_like(base, iso, moved, kind)
    length = (far + 4) * size
    marker_at = (far + 2) * size + 5
    image = _sparse_or_skip(tmp_path / "big.img", head, length, [(marker_at, MARKER)])
    new_data = text(a.size + 1, 21)
    newfile = images.write_file(tmp_path / "new.dat", new_data)

    result = run(image, "/A.BIN", newfile)

    try:
        assert result == (success_stdout(0, True), 0)
        assert os.path.getsize(image) == length
        assert hostile.read_at(image, marker_at, len(MARKER)) == MARKER
        # The data's sectors lie far past the head, which changes only in the
        # record's data length.
        assert hostile.read_at(image, 0, len(head)) == stored_like(
            head, moved, patched(moved, (a.pos + 10, len(new_data))), kind)
        written = hostile.read_at(image, far * size, 2 * size)
        padded = new_data + bytes(2 * SECTOR - len(new_data))
        if kind == "iso":
            assert written == padded
        else:
            for k in range(2):
                sector = written[k * size:(k + 1) * size]
                assert sector[:12] == raw.SYNC and sector[15] == 1
                assert sector[16:2064] == padded[k * SECTOR:(k + 1) * SECTOR]
                # Past 100 minutes the address has no BCD form; the EDC must
                # still cover whatever the header holds.
                assert raw.edc(sector[:2068]) == 0
        assert hostile.allocated_bytes(image) < len(head) + (16 << 20)
    finally:
        os.unlink(image)


# ---------------------------------------------------------------------------
# Directory records that the relocation meets twice, and deep trees

def data(n, seed):
    return random.Random(seed).randbytes(n)


RELOCATION_LOOPS = {
    # A.BIN sorts first, so the lookup finds it before meeting any of these.
    "two-records-one-directory": [Dir("D", [File("X.TXT", data(10, 1))]), Alias("E", "/D")],
    "two-records-one-moved-directory": [Dir("D", [File("X.TXT", data(10, 2))], late=True),
                                        Alias("E", "/D")],
    "moved-directory-to-root": [Dir("D", [Alias("UP", "/")], late=True)],
    "moved-subdirectory-to-its-parent": [Dir("D", [Dir("E", [Alias("UP", "/D")], late=True)])],
    "cross-link-to-a-deeper-directory": [Dir("D", [Dir("E", [File("X.TXT", data(10, 3))])]),
                                         Alias("F", "/D/E")],
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case", list(RELOCATION_LOOPS))
def test_directory_met_twice_is_refused_before_a_rebuild(run, tmp_path, kind, case):
    tree = [File("A.BIN", data(3000, 4)), File("Z.BIN", data(100, 5))] + RELOCATION_LOOPS[case]
    image = stored(build(tree).data, kind)

    result, after = replace(run, tmp_path, image, "/A.BIN", data(7000, 6))

    # The whole tree is checked before a rebuild writes anything.
    assert_refused(result, after, image, LOOP)


def _alias_into_second_sector():
    """ZALIAS points at the second of WIDE's three sectors, an LBA that is no
    directory's own."""
    wide = [File("W%03d.DAT" % i, data(20, 100 + i)) for i in range(120)]
    built = build([File("A.BIN", data(3000, 7)), Dir("WIDE", wide), Alias("ZALIAS", "/WIDE")])
    wide_dir = built.dirs["/WIDE"]
    assert wide_dir.size == 3 * SECTOR and wide_dir.lba < built.files["/A.BIN"].lba
    alias = next(r for r in images.directory_records(built.data, images.root_record(built.data))
                 if r.name == b"ZALIAS")
    iso = patched(built.data, (alias.pos + 2, wide_dir.lba + 1), (alias.pos + 10, SECTOR))
    return iso, [(p, f.record_pos, f.lba, built.file_data[p]) for p, f in built.files.items()]


def _root_covering_a_subdirectory():
    """The root's data length takes in the next sector, DIR's extent."""
    iso, _ = mastered("iso")
    root, sub = images.root_record(iso), images.find_record(iso, "/DIR")
    assert sub.lba == root.lba + 1 and root.sectors == 1
    bad = patched(iso, (root.pos + 10, 2 * SECTOR))
    files = [(p, r.pos, r.lba, FILES[p.strip("/")[:-2]]) for p, r in images.all_records(iso)
             if not r.is_dir]
    return bad, files


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("overlap", [_alias_into_second_sector, _root_covering_a_subdirectory],
                         ids=["alias-into-second-sector", "root-covering-a-subdirectory"])
def test_directory_extents_that_overlap(run, tmp_path, kind, overlap):
    """Two directory extents share sectors without sharing a first LBA. The
    records in the shared sectors must not be moved twice: the run either
    refuses, or every file's extent moves once and still holds its data."""
    iso, files = overlap()
    image = stored(iso, kind)
    file_lba = images.find_record(iso, "/A.BIN;1").lba
    delta = 3

    result, after = replace(run, tmp_path, image, "/A.BIN", data(3000 + delta * SECTOR, 8))

    if result.returncode != 0:
        assert result.stdout.splitlines()[-1] in (LOOP, LAYOUT), result.stdout
        assert after == image
        return
    user = user_view(after, kind)
    for path, record_pos, lba, content in files:
        if path.startswith("/A.BIN"):
            continue
        want = lba + delta if lba > file_lba else lba
        got = hostile.u32(user, record_pos + 2)
        assert got == want, "%s: extent %d, expected %d" % (path, got, want)
        assert user[got * SECTOR:got * SECTOR + len(content)] == content, path


def chain(depth):
    """A.BIN in the root, then directories D nested depth levels deep."""
    node = Dir("D", [File("END.TXT", b"end")])
    for _ in range(depth - 1):
        node = Dir("D", [node])
    return [File("A.BIN", data(3000, 9)), node]


@functools.lru_cache(maxsize=None)
def deep_image(depth, kind):
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20 * depth))
    try:
        return stored(build(chain(depth)).data, kind)
    finally:
        sys.setrecursionlimit(limit)


@pytest.mark.parametrize("kind", KINDS)
def test_tree_deeper_than_1000_is_refused_before_a_rebuild(run, tmp_path, kind):
    image = deep_image(1001, kind)
    result, after = replace(run, tmp_path, image, "/A.BIN", data(7000, 10))
    assert_refused(result, after, image, TOO_DEEP)


@pytest.mark.parametrize("kind", KINDS)
def test_tree_1000_deep_is_rebuilt(run, tmp_path, kind):
    image = deep_image(1000, kind)
    new_data = data(7000, 11)

    result, after = replace(run, tmp_path, image, "/A.BIN", new_data)

    assert result == (success_stdout(2, True), 0)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20000))
    try:
        assert rebuild_problems(image, after, "/A.BIN", new_data,
                                sector_size=hostile.sector_size(kind)) == []
    finally:
        sys.setrecursionlimit(limit)
