"""UDF bridge images (genisoimage -udf, with and without Rock Ridge and
Joliet, and one whose UDF directory spans several sectors): after a
replacement in place with another byte length, grown or shrunk, 7z's UDF
reader, libcdio's `iso-read -U` and pycdlib's UDF view read every file's
right bytes, and 7z finds nothing wrong with the descriptors. What cannot
be kept true is refused and leaves the image byte for byte.
"""

import io
import os
import shutil
import struct
import subprocess

import pycdlib
import pytest

from fixtures import failure_stdout, success_stdout
from fixtures.hostile import data
from fixtures.images import build_iso, find_record, read_bytes, write_file
from fixtures.raw import invalid_sectors, iso_to_raw, raw_to_iso

SECTOR = 2048
CHANGE_REFUSED = "CD image layout not supported for this change"
LAYOUT_REFUSED = "CD image layout not supported for resizing"

FILES = {
    "A.BIN": data(3000, 1),
    "MID.BIN": data(5000, 2),
    "SUB/INNER.BIN": data(7000, 3),
    "Z.BIN": data(4000, 5),
}
# Sixty long names: the UDF directory takes several sectors, the target's
# identifier lies past the first, and its ISO 9660 name is another.
MANY = dict(FILES, **{"LOTS/a long udf name number %02d.bin" % i: data(300 + i, 100 + i) for i in range(60)})
WIDE_TARGET = "LOTS/a long udf name number 57.bin"

IMAGES = {
    "udf": (FILES, dict()),
    "udf-R": (FILES, dict(rock_ridge=True)),
    "udf-J": (FILES, dict(joliet=True)),
    "udf-R-J": (FILES, dict(rock_ridge=True, joliet=True)),
    "udf-wide-directory": (MANY, dict()),
    # genisoimage's padding, an anchor in each of its sectors, each naming its own.
    "udf-padded": (FILES, dict(pad=True)),
    # A hard link: its own UDF file entry, with the file's data and length.
    "udf-hard-link": (dict(FILES, **{"SUB/LINK.BIN": FILES["MID.BIN"]}),
                      dict(links=(("MID.BIN", "SUB/LINK.BIN"),))),
}
LINKED = {"SUB/LINK.BIN": "MID.BIN"}
_built = {}


def udf_image(name):
    if name not in _built:
        files, options = IMAGES[name]
        mastered = {rel: body for rel, body in files.items() if rel not in LINKED}
        _built[name] = build_iso(mastered, extra_args=("-udf",), **options)
    return _built[name]


def iso_path_of(iso, body):
    """The ISO 9660 path (without its version) of the one file holding body."""
    reader = pycdlib.PyCdlib()
    reader.open_fp(io.BytesIO(iso))
    try:
        for here, _, names in reader.walk(iso_path="/"):
            for name in names:
                path = here.rstrip("/") + "/" + name
                out = io.BytesIO()
                reader.get_file_from_iso_fp(out, iso_path=path)
                if out.getvalue() == body:
                    return path.split(";")[0]
    finally:
        reader.close()
    raise AssertionError("fixture: no ISO 9660 name holds the data")


def udf_views(iso, tmp_path, files):
    """Every file as each UDF reader reads it: {reader: {path: bytes}};
    7z must also open the volume without an error or a warning."""
    image = tmp_path / "view.iso"
    write_file(image, iso)
    views = {}
    reader = pycdlib.PyCdlib()
    reader.open_fp(io.BytesIO(iso))
    try:
        pyc = {}
        for rel in files:
            out = io.BytesIO()
            reader.get_file_from_iso_fp(out, udf_path="/" + rel)
            pyc[rel] = out.getvalue()
        views["pycdlib"] = pyc
    finally:
        reader.close()
    if shutil.which("iso-read"):
        views["iso-read -U"] = {}
        for rel in files:
            out = tmp_path / "iso-read.out"
            subprocess.run(["iso-read", "-U", "-i", str(image), "-e", "/" + rel, "-o", str(out)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            views["iso-read -U"][rel] = read_bytes(out)
    if shutil.which("7z"):
        out = tmp_path / "7z"
        shutil.rmtree(out, ignore_errors=True)
        result = subprocess.run(["7z", "x", "-tudf", "-y", "-o" + str(out), str(image)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        said = result.stdout.lower()
        assert result.returncode == 0 and "error" not in said and "warning" not in said, result.stdout
        views["7z"] = {rel: read_bytes(out / rel) for rel in files}
    return views


def new_length(old, change):
    return {"same": old, "in-place": old - 50 if old % SECTOR > 100 else old + 40,
            "grown": old + 3 * SECTOR + 1, "shrunk": 10}[change]


def replace(run, tmp_path, image, target_path, new_data):
    write_file(tmp_path / "cd.img", image)
    write_file(tmp_path / "new.bin", new_data)
    result = run(tmp_path / "cd.img", target_path, tmp_path / "new.bin")
    return result, read_bytes(tmp_path / "cd.img")


CASES = [("udf", "MID.BIN"), ("udf", "SUB/INNER.BIN"), ("udf-R", "SUB/INNER.BIN"), ("udf-J", "MID.BIN"),
         ("udf-R-J", "SUB/INNER.BIN"), ("udf-wide-directory", WIDE_TARGET), ("udf-hard-link", "MID.BIN"),
         ("udf-padded", "Z.BIN")]


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("change", ["same", "in-place", "grown", "shrunk"])
@pytest.mark.parametrize("image,target", CASES)
def test_udf_follows_the_change(run, tmp_path, image, target, change, kind):
    iso = udf_image(image)
    files = IMAGES[image][0]
    new_data = data(new_length(len(files[target]), change), 60)
    # The tool looks the file up by its ISO 9660 name, whatever UDF calls it.
    path = iso_path_of(iso, files[target])
    assert target in FILES or path != "/" + target, "fixture: names spelled differently"

    result, after = replace(run, tmp_path, iso if kind == "iso" else iso_to_raw(iso), path, new_data)

    delta = (len(new_data) + SECTOR - 1) // SECTOR - (len(files[target]) + SECTOR - 1) // SECTOR
    assert (result.stdout, result.returncode) == (success_stdout(delta, len(new_data) != len(files[target])), 0)
    if kind == "raw":
        assert invalid_sectors(after) == []
        after = raw_to_iso(after)
    assert len(after) == len(iso) + delta * SECTOR
    # The last anchor stays at the last sector.
    assert struct.unpack_from("<HxxxxxxxxxxI", after, len(after) - SECTOR) == (2, len(after) // SECTOR - 1)
    expected = {rel: new_data if target in (rel, LINKED.get(rel)) else body for rel, body in files.items()}
    views = udf_views(after, tmp_path, files)
    assert views == {reader: expected for reader in views}
    # And the ISO 9660 tree agrees.
    assert find_record(after, path + ";1").size == len(new_data)


def _file_entry_of(iso, rel):
    """The sector of rel's UDF file entry (one short allocation descriptor
    at the file's ISO 9660 extent, in genisoimage's partition at 257)."""
    record = find_record(iso, "/" + rel + ";1")
    for lba in range(256, len(iso) // SECTOR):
        at = lba * SECTOR
        if struct.unpack_from("<H", iso, at)[0] == 261 and \
                struct.unpack_from("<QQ", iso, at + 56)[0] == record.size and \
                struct.unpack_from("<I", iso, at + 172)[0] == 8 and \
                257 + struct.unpack_from("<I", iso, at + 180)[0] == record.lba:
            return lba
    raise AssertionError("fixture: no entry found")


def _crc(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def _sealed(image, at):
    length, = struct.unpack_from("<H", image, at + 10)
    struct.pack_into("<H", image, at + 8, _crc(image[at + 16:at + 16 + length]))
    image[at + 4] = sum(image[at:at + 4] + image[at + 5:at + 16]) & 0xFF


def _broken_entry_crc(iso, rel):
    """The image with the UDF file entry of rel given a wrong descriptor CRC."""
    image = bytearray(iso)
    image[_file_entry_of(iso, rel) * SECTOR + 8] ^= 0xFF
    return bytes(image)


def _other_entry_into(iso, rel, into):
    """The image with rel's UDF entry pointing (soundly) into the data of
    into, whose sectors a resize replaces."""
    image = bytearray(iso)
    at = _file_entry_of(iso, rel) * SECTOR
    struct.pack_into("<I", image, at + 180, find_record(iso, "/" + into + ";1").lba + 1 - 257)
    _sealed(image, at)
    return bytes(image)


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("case,change,outcome", [
    ("broken-crc", "in-place", CHANGE_REFUSED),
    ("broken-crc", "grown", LAYOUT_REFUSED),
    ("other-data-in-the-extent", "shrunk", LAYOUT_REFUSED),
])
def test_what_udf_cannot_keep_true_refuses_untouched(run, tmp_path, case, change, outcome, kind):
    iso = udf_image("udf-R")
    if case == "broken-crc":
        iso = _broken_entry_crc(iso, "MID.BIN")
    else:
        iso = _other_entry_into(iso, "Z.BIN", "MID.BIN")
    old = iso if kind == "iso" else iso_to_raw(iso)

    result, after = replace(run, tmp_path, old, "/MID.BIN", data(new_length(5000, change), 61))

    assert (result.stdout, result.returncode) == (failure_stdout(outcome), 1)
    assert after == old
    assert not os.path.exists(result.cwd / "korvane.$")


def test_a_same_length_change_needs_no_sound_udf(run, tmp_path):
    # Only the file's sectors change: the entry's broken CRC stays as it was.
    iso = _broken_entry_crc(udf_image("udf"), "MID.BIN")
    new_data = data(5000, 62)

    result, after = replace(run, tmp_path, iso, "/MID.BIN", new_data)

    assert (result.stdout, result.returncode) == (success_stdout(0, False), 0)
    record = find_record(iso, "/MID.BIN;1")
    assert after == iso[:record.lba * SECTOR] + new_data + iso[record.lba * SECTOR + 5000:]
