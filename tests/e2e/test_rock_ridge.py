"""Rock Ridge block numbers after a resize. Mastering tools put continuation
areas and relocated directories before the file data; here they are moved
behind it, as a resize of an earlier file would otherwise never show, and the
names (the long one kept in a continuation area, the deep one reached through
a CL entry) must read back through pycdlib's Rock Ridge view."""

import functools
import struct

import pytest

from fixtures import images, raw, success_stdout
from fixtures.hostile import data
from fixtures.isobuild import path_table_problems, pycdlib_contents

SECTOR = images.SECTOR
LONG_NAME = "L" * 150 + ".BIN"
FILES = {"A.BIN": data(3000, 1), LONG_NAME: data(100, 2), "SUB/B.BIN": data(5000, 3)}


def tree_records(iso):
    """Byte offset of every record of the tree, '.' and '..' included, each
    directory read once."""
    root = struct.unpack_from("<I4xI", iso, 16 * SECTOR + 158)
    pending, seen, found = [root], {root[0]}, []
    while pending:
        lba, size = pending.pop(0)
        for s in range((size + SECTOR - 1) // SECTOR):
            base = (lba + s) * SECTOR
            off = 0
            while off < SECTOR and iso[base + off]:
                pos = base + off
                name = iso[pos + 33:pos + 33 + iso[pos + 32]]
                found.append(pos)
                extent, data_length = struct.unpack_from("<I4xI", iso, pos + 2)
                if iso[pos + 25] & 2 and name not in (b"\0", b"\1") and extent not in seen:
                    seen.add(extent)
                    pending.append((extent, data_length))
                off += iso[pos]
    return found


def system_use_entries(iso, pos):
    """(signature, offset) of each entry in the system use area of the record
    at pos (its continuation areas not followed)."""
    name_len = iso[pos + 32]
    at, end = pos + 33 + name_len + (1 - name_len % 2), pos + iso[pos]
    while end - at >= 4 and iso[at + 2] >= 4:
        yield bytes(iso[at:at + 2]), at
        at += iso[at + 2]


def block_fields(iso, signatures):
    """(offset, block) of the block field of every entry with one of the
    signatures in the system use areas of the tree's records."""
    return [(at + 4, struct.unpack_from("<I", iso, at + 4)[0])
            for pos in tree_records(iso) for signature, at in system_use_entries(iso, pos) if signature in signatures]


def ce_entries(iso):
    """The CE entries' block fields (no continuation areas of their own here)."""
    return block_fields(iso, {b"CE"})


@functools.lru_cache(maxsize=None)
def continuation_areas_last():
    """A genisoimage -R image whose continuation areas (the root's, with the
    ER entry, and the long name's) are copied to new sectors after all file
    data, each CE entry pointing at its copy."""
    iso = bytearray(images.build_iso(FILES, rock_ridge=True))
    entries = ce_entries(iso)
    assert len(entries) == 2
    for at, block in entries:
        copy = len(iso) // SECTOR
        iso += iso[block * SECTOR:(block + 1) * SECTOR]
        iso[block * SECTOR:(block + 1) * SECTOR] = bytes(SECTOR)
        images.set_both_endian32(iso, at, copy)
    images.set_both_endian32(iso, 16 * SECTOR + 80, len(iso) // SECTOR)
    iso = bytes(iso)
    assert pycdlib_contents(iso, rock_ridge=True) == {"/" + k: v for k, v in FILES.items()}
    return iso


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("path,length,delta", [("/A.BIN", 3000 + 2 * SECTOR, 2), ("/SUB/B.BIN", 100, -2)])
def test_continuation_areas_behind_the_file_move_with_it(run, tmp_path, kind, path, length, delta):
    iso = continuation_areas_last()
    image = raw.iso_to_raw(iso) if kind == "raw" else iso
    new_data = data(length, 4)
    image_path = images.write_file(tmp_path / "cd.img", image)
    newfile = images.write_file(tmp_path / "new.bin", new_data)

    assert run(image_path, path, newfile) == (success_stdout(delta, True), 0)

    after = images.read_bytes(image_path)
    user = raw.raw_to_iso(after) if kind == "raw" else after
    moved = ce_entries(user)
    assert [block for _, block in moved] == [block + delta for _, block in ce_entries(iso)]
    assert all(struct.unpack_from(">I", user, at + 4)[0] == block for at, block in moved)
    expected = {"/" + k: (new_data if "/" + k == path else v) for k, v in FILES.items()}
    assert pycdlib_contents(user, rock_ridge=True) == expected
    assert path_table_problems(user) == []
    if kind == "raw":
        assert raw.invalid_sectors(after) == []


DEEP = "/".join("D%d" % i for i in range(1, 10))   # D8 and below are relocated
DEEP_FILES = {"A.BIN": data(3000, 5), DEEP + "/X.BIN": data(100, 6)}


def moved_to_the_end(iso, lba):
    """A copy of iso with sector lba copied to a new sector after its end and
    zeroed where it was, every directory record, CL and PL entry and
    path-table entry that named it pointing at the copy."""
    out = bytearray(iso)
    copy = len(iso) // SECTOR

    def retarget(at):
        if struct.unpack_from("<I", iso, at)[0] == lba:
            images.set_both_endian32(out, at, copy)

    for pos in tree_records(iso):
        retarget(pos + 2)
    for at, _ in block_fields(iso, {b"CL", b"PL"}):
        retarget(at)
    table_size = struct.unpack_from("<I", iso, 16 * SECTOR + 132)[0]
    for field, fmt in ((140, "<I"), (148, ">I")):
        table = struct.unpack_from(fmt, iso, 16 * SECTOR + field)[0] * SECTOR
        at = 0
        while at < table_size and iso[table + at]:
            if struct.unpack_from(fmt, iso, table + at + 2)[0] == lba:
                struct.pack_into(fmt, out, table + at + 2, copy)
            at += 8 + iso[table + at] + (iso[table + at] & 1)
    out += out[lba * SECTOR:(lba + 1) * SECTOR]
    out[lba * SECTOR:(lba + 1) * SECTOR] = bytes(SECTOR)
    images.set_both_endian32(out, 16 * SECTOR + 80, copy + 1)
    return bytes(out)


def child_links(iso):
    """Blocks of the CL entries in the tree's records (the one placeholder)."""
    return [block for _, block in block_fields(iso, {b"CL"})]


@functools.lru_cache(maxsize=None)
def relocated_directory_last():
    """A genisoimage -R image of a tree nine levels deep, whose relocated
    directory (RR_MOVED/D8, named by a CL entry in D7) is moved behind all
    file data."""
    iso = images.build_iso(DEEP_FILES, rock_ridge=True)
    d8 = images.find_record(iso, "/RR_MOVED/D8")
    assert child_links(iso) == [d8.lba]
    moved = moved_to_the_end(iso, d8.lba)
    assert child_links(moved) == [len(iso) // SECTOR]
    assert images.read_file(moved, "/" + DEEP + "/X.BIN", rock_ridge=True) == DEEP_FILES[DEEP + "/X.BIN"]
    assert path_table_problems(moved) == []
    return moved


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("length,delta", [(3000 + 2 * SECTOR, 2), (100, -1)])
def test_relocated_directory_behind_the_file_moves_with_it(run, tmp_path, kind, length, delta):
    iso = relocated_directory_last()
    image = raw.iso_to_raw(iso) if kind == "raw" else iso
    new_data = data(length, 7)
    image_path = images.write_file(tmp_path / "cd.img", image)
    newfile = images.write_file(tmp_path / "new.bin", new_data)

    assert run(image_path, "/A.BIN", newfile) == (success_stdout(delta, True), 0)

    after = images.read_bytes(image_path)
    user = raw.raw_to_iso(after) if kind == "raw" else after
    assert child_links(user) == [block + delta for block in child_links(iso)]
    assert images.read_file(user, "/A.BIN", rock_ridge=True) == new_data
    # Through D7's placeholder and its CL entry.
    assert images.read_file(user, "/" + DEEP + "/X.BIN", rock_ridge=True) == DEEP_FILES[DEEP + "/X.BIN"]
    assert path_table_problems(user) == []
