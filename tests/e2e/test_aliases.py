"""One file under several names, and the records that share or point into
its extent. genisoimage gives every name of one inode a single shared extent,
and an empty file the extent location of the file whose data follows; a
replacement through any name must leave every name reading the new data and
every other file reading exactly its old bytes."""

import functools
import struct

import pytest

from fixtures import failure_stdout, images, raw, success_stdout
from fixtures.hostile import data
from fixtures.isobuild import path_table_problems, pycdlib_contents

LAYOUT = "CD image layout not supported for resizing"
SECTOR = images.SECTOR
KINDS = ["iso", "raw"]

SHARED = data(5000, 1)   # three sectors
FILES = {
    "0.BIN": data(2000, 2),      # data before the shared extent
    "M.BIN": SHARED,
    "N.BIN": data(3000, 3),      # data after it
    "SUB/T.BIN": data(3000, 4),
}
# Other names of M.BIN: one before it in the tree, one after, one in a
# subdirectory.
LINKS = [("M.BIN", "A.BIN"), ("M.BIN", "Z.BIN"), ("M.BIN", "SUB/S.BIN")]
NAMES = ["/A.BIN;1", "/M.BIN;1", "/Z.BIN;1", "/SUB/S.BIN;1"]


def stored(iso, kind):
    return raw.iso_to_raw(iso) if kind == "raw" else iso


def user(image, kind):
    return raw.raw_to_iso(image) if kind == "raw" else image


def sector_size(kind):
    return raw.RAW_SECTOR if kind == "raw" else SECTOR


@functools.lru_cache(maxsize=None)
def linked_iso():
    iso = images.build_iso(FILES, links=LINKS)
    records = [images.find_record(iso, name) for name in NAMES]
    # The fixture is only worth its name if the names share one extent.
    assert len({(r.lba, r.size) for r in records}) == 1
    assert all(pycdlib_contents(iso)[name] == SHARED for name in NAMES)
    return iso


def run_on(run, tmp_path, image_bytes, path, new_data):
    image = images.write_file(tmp_path / "cd.img", image_bytes)
    newfile = images.write_file(tmp_path / "new.bin", new_data)
    result = run(image, path, newfile)
    return result, images.read_bytes(image)


def expect_sound(before_iso, after_image, kind, changed, new_data):
    """Every name in changed reads new_data, every other file its old bytes;
    path tables agree with the tree; in a raw image every sector is a valid
    Mode 1 sector for where it lies."""
    after = user(after_image, kind)
    expected = {path: (new_data if path in changed else old)
                for path, old in pycdlib_contents(before_iso).items()}
    assert pycdlib_contents(after) == expected
    # pycdlib reads names of one extent with one length, so each record is
    # looked at too.
    lba = images.find_record(before_iso, sorted(changed)[0]).lba
    for name in changed:
        rec = images.find_record(after, name)
        assert (rec.lba, rec.size) == (lba, len(new_data)), name
    assert path_table_problems(after) == []
    if kind == "raw":
        assert raw.invalid_sectors(after_image) == []


# (new length, delta) for a grow, a shrink and a new byte length in place.
SIZES = [pytest.param(5000 + 2 * SECTOR, 2, id="grow"),
         pytest.param(100, -2, id="shrink"),
         pytest.param(6000, 0, id="in-place")]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("length,delta", SIZES)
def test_every_name_of_a_hard_linked_file_reads_the_new_data(run, tmp_path, kind, name, length, delta):
    iso = linked_iso()
    new_data = data(length, 9)

    result, after = run_on(run, tmp_path, stored(iso, kind), name[:-2], new_data)

    assert result == (success_stdout(delta, True), 0)
    assert len(after) == len(stored(iso, kind)) + delta * sector_size(kind)
    expect_sound(iso, after, kind, set(NAMES), new_data)
    if delta == 0:
        # In place: only the shared extent and the sectors of the records.
        shared = images.find_record(iso, NAMES[0])
        allowed = {shared.lba + k for k in range(shared.sectors)}
        allowed |= {images.find_record(iso, n).sector for n in NAMES}
        size = sector_size(kind)
        changed = {start // size for start, _ in images.diff_ranges(stored(iso, kind), after)}
        assert changed <= allowed


@functools.lru_cache(maxsize=None)
def empty_before_its_next_file():
    """E.TXT is empty; the data order puts it right before A.BIN, so it gets
    A.BIN's extent location, while A.BIN's record lies before E.TXT's."""
    files = {"A.BIN": data(3000, 5), "E.TXT": b"", "M.BIN": data(3000, 6), "SUB/Z.BIN": data(3000, 7)}
    weights = {"E.TXT": 30, "SUB/Z.BIN": 20, "A.BIN": 10, "M.BIN": 5}
    iso = images.build_iso(files, sort_weights=weights)
    a, e = images.find_record(iso, "/A.BIN;1"), images.find_record(iso, "/E.TXT;1")
    assert e.size == 0 and e.lba == a.lba and a.pos < e.pos
    return iso


@pytest.mark.parametrize("kind", KINDS)
def test_empty_file_given_data_moves_the_file_it_shared_a_location_with(run, tmp_path, kind):
    iso = empty_before_its_next_file()
    new_data = data(5000, 8)

    result, after = run_on(run, tmp_path, stored(iso, kind), "/E.TXT", new_data)

    assert result == (success_stdout(3, True), 0)
    expect_sound(iso, after, kind, {"/E.TXT;1"}, new_data)


def patched_record(iso, name, offset, value):
    out = bytearray(iso)
    images.set_both_endian32(out, images.find_record(iso, name).pos + offset, value)
    return bytes(out)


def refusal_cases():
    shared = images.find_record(linked_iso(), "/M.BIN;1")
    return [
        # Another name of the extent with another length would read the new
        # data cut to its own length.
        pytest.param(patched_record(linked_iso(), "/Z.BIN;1", 10, 4000), "/M.BIN", id="alias-of-another-length"),
        # A record pointing into the extent would read the new data.
        pytest.param(patched_record(linked_iso(), "/N.BIN;1", 2, shared.lba + 1), "/M.BIN", id="inside-the-extent"),
        # The empty file's location is SUB/Z.BIN's in the data order: a
        # directory there would be split from its path-table entry.
        pytest.param(patched_record(empty_before_its_next_file(), "/SUB", 2,
                                    images.find_record(empty_before_its_next_file(), "/E.TXT;1").lba),
                     "/E.TXT", id="directory-at-an-empty-file's-location"),
    ]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("iso,path", refusal_cases())
def test_records_that_would_read_bytes_not_their_own_refuse_a_resize(run, tmp_path, kind, iso, path):
    before = stored(iso, kind)

    result, after = run_on(run, tmp_path, before, path, data(9000, 10))

    assert result == (failure_stdout(LAYOUT), 1)
    assert after == before
    assert not (result.cwd / "korvane.$").exists()


@pytest.mark.parametrize("kind", KINDS)
def test_a_file_spanning_the_replaced_one_is_left_as_it_is(run, tmp_path, kind):
    """A dummy record from 0.BIN's extent over the shared one keeps its
    location and length; everything else is corrected as usual."""
    iso = linked_iso()
    first = images.find_record(iso, "/0.BIN;1")
    shared = images.find_record(iso, "/M.BIN;1")
    span = (shared.lba + shared.sectors - first.lba) * SECTOR
    spanning = patched_record(iso, "/0.BIN;1", 10, span)
    new_data = data(9000, 11)

    result, after = run_on(run, tmp_path, stored(spanning, kind), "/M.BIN", new_data)

    assert result == (success_stdout(2, True), 0)
    rec = images.find_record(user(after, kind), "/0.BIN;1")
    assert (rec.lba, rec.size) == (first.lba, span)
    contents = pycdlib_contents(user(after, kind))
    assert all(contents[name] == new_data for name in NAMES)
    assert {(images.find_record(user(after, kind), name).lba, images.find_record(user(after, kind), name).size)
            for name in NAMES} == {(shared.lba, len(new_data))}
    assert contents["/N.BIN;1"] == FILES["N.BIN"]
    assert struct.unpack_from("<I", user(after, kind), 16 * SECTOR + 80)[0] == \
        images.volume_space_size(iso) + 2


@functools.lru_cache(maxsize=None)
def alias_in_a_late_directory():
    """M.BIN's other name LATE/S.BIN has its record in a directory that lies
    after the file data, so a rebuild moves the sector that holds it."""
    from fixtures.isobuild import Dir, File, build
    shared = data(5000, 12)

    def tree(lba, late_lba):
        return [File("M.BIN", shared, lba=lba), File("N.BIN", data(3000, 13)),
                Dir("LATE", [File("S.BIN", shared, lba=lba)], late=True, lba=late_lba)]

    first = build(tree(None, None))
    built = build(tree(first.files["/M.BIN"].lba, first.volume_sectors))
    m, s = built.files["/M.BIN"], built.files["/LATE/S.BIN"]
    assert (m.lba, m.size) == (s.lba, s.size) and s.record_pos // SECTOR > m.lba
    return built.data


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("length,delta", [(5000 + 2 * SECTOR, 2), (100, -2)])
def test_other_name_in_a_directory_after_the_data(run, tmp_path, kind, length, delta):
    iso = alias_in_a_late_directory()
    new_data = data(length, 14)

    result, after = run_on(run, tmp_path, stored(iso, kind), "/M.BIN", new_data)

    assert result == (success_stdout(delta, True), 0)
    expect_sound(iso, after, kind, {"/M.BIN;1", "/LATE/S.BIN;1"}, new_data)
