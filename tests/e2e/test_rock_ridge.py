"""Rock Ridge block numbers after a resize. Mastering tools put continuation
areas before the file data; here they are moved behind it, as a resize of an
earlier file would otherwise never show, and the names, the long one kept in
a continuation area, must read back through pycdlib's Rock Ridge view."""

import functools
import io
import struct

import pycdlib
import pytest

from fixtures import images, raw, success_stdout
from fixtures.hostile import data
from fixtures.isobuild import path_table_problems

SECTOR = images.SECTOR
LONG_NAME = "L" * 150 + ".BIN"
FILES = {"A.BIN": data(3000, 1), LONG_NAME: data(100, 2), "SUB/B.BIN": data(5000, 3)}


def ce_entries(iso):
    """(offset of the CE entry's block field, block) of every record's system
    use area in the tree (no continuation areas of their own here)."""
    found = []

    def walk(lba, size):
        for s in range((size + SECTOR - 1) // SECTOR):
            base = (lba + s) * SECTOR
            off = 0
            while off < SECTOR and iso[base + off]:
                length, name_len = iso[base + off], iso[base + off + 32]
                name = iso[base + off + 33:base + off + 33 + name_len]
                at, end = base + off + 33 + name_len + (1 - name_len % 2), base + off + length
                while end - at >= 4 and iso[at + 2] >= 4:
                    if iso[at:at + 2] == b"CE":
                        found.append((at + 4, struct.unpack_from("<I", iso, at + 4)[0]))
                    at += iso[at + 2]
                if iso[base + off + 25] & 2 and name not in (b"\0", b"\1"):
                    walk(*struct.unpack_from("<I4xI", iso, base + off + 2))
                off += length

    walk(*struct.unpack_from("<I4xI", iso, 16 * SECTOR + 158))
    return found


def rr_contents(user):
    """{Rock Ridge path: bytes} of every file."""
    reader = pycdlib.PyCdlib()
    reader.open_fp(io.BytesIO(user))
    try:
        out = {}
        for here, _, names in reader.walk(rr_path="/"):
            for name in names:
                path = here.rstrip("/") + "/" + name
                buf = io.BytesIO()
                reader.get_file_from_iso_fp(buf, rr_path=path)
                out[path] = buf.getvalue()
        return out
    finally:
        reader.close()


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
    assert rr_contents(iso) == {"/" + k: v for k, v in FILES.items()}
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
    assert rr_contents(user) == expected
    assert path_table_problems(user) == []
    if kind == "raw":
        assert raw.invalid_sectors(after) == []
