"""xorriso's MD5 checksums kept true: images mastered with `--md5` (the
tags alone without Rock Ridge; with it, also the checksum array the root's
isofs.ca attribute locates), after a replacement of the same length, in
place with another length, grown and shrunk, in both layouts, pass
xorriso's own check of the session and of every file, and every name reads
the right bytes. Tags the tool cannot read whole refuse any change and
leave the image byte for byte.
"""

import hashlib
import io
import subprocess

import pycdlib
import pytest

from fixtures import failure_stdout, success_stdout
from fixtures.hostile import data
from fixtures.images import build_iso, find_record, read_bytes, write_file
from fixtures.raw import invalid_sectors, iso_to_raw, raw_to_iso

SECTOR = 2048
CHANGE_REFUSED = "CD image layout not supported for this change"

FILES = {
    "A.BIN": data(3000, 1),
    "MID.BIN": data(5000, 2),
    "SUB/INNER.BIN": data(7000, 3),
    "Z.BIN": data(4000, 5),
}

IMAGES = {
    "tags": dict(),
    "tags-and-array": dict(rock_ridge=True),
    "tags-and-array-joliet": dict(rock_ridge=True, joliet=True),
}
_built = {}


def md5_image(name):
    if name not in _built:
        _built[name] = build_iso(FILES, tool="xorriso", extra_args=("--md5",), **IMAGES[name])
    return _built[name]


def _xorriso(iso, tmp_path, *commands):
    path = tmp_path / "check.iso"
    write_file(path, iso)
    result = subprocess.run(["xorriso", "-md5", "on", "-abort_on", "FAILURE", "-return_with", "FAILURE", "32",
                             "-indev", str(path), *commands],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout


def checksums_hold(iso, tmp_path, image):
    """Whether xorriso finds every checksum true, and what it said: the tags
    as it reads the whole session (loading the tree checks the superblock's
    and the tree's), and with an array also the session's MD5 and every
    file's (which it finds only there)."""
    status, said = _xorriso(iso, tmp_path, "-check_media", "--")
    good = status == 0 and "+ md5_match" in said and "mismatch" not in said.lower()
    if IMAGES[image].get("rock_ridge"):
        status, more = _xorriso(iso, tmp_path, "-check_md5", "FAILURE", "--", "-check_md5_r", "FAILURE", "/", "--")
        said += more
        good = good and status == 0 and "session data match recorded md5" in more
    return good, said


def contents(iso, image):
    """Every file by its ISO 9660 name, and by its Rock Ridge and Joliet
    names where the image has them, as pycdlib reads them."""
    reader = pycdlib.PyCdlib()
    reader.open_fp(io.BytesIO(iso))
    found = {}
    try:
        for rel in FILES:
            kinds = {"iso_path": "/" + rel + ";1"}
            if IMAGES[image].get("rock_ridge"):
                kinds["rr_path"] = "/" + rel
            if IMAGES[image].get("joliet"):
                kinds["joliet_path"] = "/" + rel
            for kind, path in kinds.items():
                out = io.BytesIO()
                reader.get_file_from_iso_fp(out, **{kind: path})
                found[(kind, rel)] = out.getvalue()
    finally:
        reader.close()
    return found


def new_length(old, change):
    return {"same": old, "in-place": old - 50, "grown": old + 3 * SECTOR + 1, "shrunk": 10}[change]


def test_the_check_fails_on_stale_checksums(tmp_path):
    # The oracle itself: a file's bytes changed behind the checksums' back.
    iso = md5_image("tags-and-array")
    assert checksums_hold(iso, tmp_path, "tags-and-array")[0]
    record = find_record(iso, "/MID.BIN;1")
    stale = bytearray(iso)
    stale[record.lba * SECTOR] ^= 0xFF
    assert not checksums_hold(bytes(stale), tmp_path, "tags-and-array")[0]
    assert not checksums_hold(bytes(stale), tmp_path, "tags")[0]


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("change", ["same", "in-place", "grown", "shrunk"])
@pytest.mark.parametrize("target", ["MID.BIN", "SUB/INNER.BIN"])
@pytest.mark.parametrize("image", list(IMAGES))
def test_checksums_follow_the_change(run, tmp_path, image, target, change, kind):
    iso = md5_image(image)
    old_length = len(FILES[target])
    new_data = data(new_length(old_length, change), 60)
    old = iso if kind == "iso" else iso_to_raw(iso)
    write_file(tmp_path / "cd.img", old)
    write_file(tmp_path / "new.bin", new_data)

    result = run(tmp_path / "cd.img", "/" + target, tmp_path / "new.bin")

    delta = (len(new_data) + SECTOR - 1) // SECTOR - (old_length + SECTOR - 1) // SECTOR
    assert (result.stdout, result.returncode) == (success_stdout(delta, len(new_data) != old_length), 0)
    after = read_bytes(tmp_path / "cd.img")
    if kind == "raw":
        assert invalid_sectors(after) == []
        after = raw_to_iso(after)
    good, said = checksums_hold(after, tmp_path, image)
    assert good, said
    expected = {key: new_data if key[1] == target else body for key, body in contents(iso, image).items()}
    assert contents(after, image) == expected


def _tag_lbas(iso):
    return [lba for lba in range(len(iso) // SECTOR) if iso[lba * SECTOR:lba * SECTOR + 9] == b"libisofs_"]


def _signed(line):
    """A tag line with the self= digest of its own text."""
    body = line[:line.index(b" self=")]
    return body + b" self=" + hashlib.md5(body).hexdigest().encode() + b"\n"


def _retagged(iso, lba, edit):
    image = bytearray(iso)
    block = bytes(image[lba * SECTOR:(lba + 1) * SECTOR])
    line = block[:block.index(b"\n") + 1]
    image[lba * SECTOR:(lba + 1) * SECTOR] = edit(line).ljust(SECTOR, b"\0")
    return bytes(image)


def _wrong_self(line):
    at = line.index(b"self=") + len(b"self=")
    return line[:at] + (b"0" if line[at:at + 1] != b"0" else b"1") + line[at + 1:]


# What the tool cannot read whole or keep true: a tag whose self= does not
# match it, one that claims another position, more text after the line, a
# relocated superblock's tag in the chain.
BROKEN_TAGS = {
    "self-mismatch": (0, _wrong_self),
    "other-position": (0, lambda line: _signed(line.replace(b"pos=", b"pos=1", 1))),
    "text-after-the-line": (0, lambda line: line + b"more\n"),
    "relocated-superblock": (1, lambda line: _signed(line.replace(b"libisofs_tree_checksum_tag_v1",
                                                                  b"libisofs_rlsb32_checksum_tag_v1", 1))),
}


@pytest.mark.parametrize("change", ["same", "grown"])
@pytest.mark.parametrize("broken", list(BROKEN_TAGS))
def test_tags_not_read_whole_refuse_untouched(run, tmp_path, broken, change):
    iso = md5_image("tags-and-array")
    which, edit = BROKEN_TAGS[broken]
    old = _retagged(iso, _tag_lbas(iso)[which], edit)
    assert old != iso
    write_file(tmp_path / "cd.iso", old)
    write_file(tmp_path / "new.bin", data(new_length(len(FILES["MID.BIN"]), change), 61))

    result = run(tmp_path / "cd.iso", "/MID.BIN", tmp_path / "new.bin")

    assert (result.stdout, result.returncode) == (failure_stdout(CHANGE_REFUSED), 1)
    assert read_bytes(tmp_path / "cd.iso") == old


@pytest.mark.parametrize("change", ["same", "in-place", "grown", "shrunk"])
def test_checksums_cover_a_second_volume_at_a_partition_offset(run, tmp_path, change):
    # The tags cover the second volume's sectors too, so they must be
    # computed after that volume's corrections, in a rebuild as in place.
    iso = build_iso(FILES, tool="xorriso", rock_ridge=True, extra_args=("--md5", "-partition_offset", "16"))
    old_length = len(FILES["MID.BIN"])
    new_data = data(new_length(old_length, change), 62)
    write_file(tmp_path / "cd.iso", iso)
    write_file(tmp_path / "new.bin", new_data)

    result = run(tmp_path / "cd.iso", "/MID.BIN", tmp_path / "new.bin")

    delta = (len(new_data) + SECTOR - 1) // SECTOR - (old_length + SECTOR - 1) // SECTOR
    assert (result.stdout, result.returncode) == (success_stdout(delta, len(new_data) != old_length), 0)
    after = read_bytes(tmp_path / "cd.iso")
    status, said = _xorriso(after, tmp_path, "-check_md5", "FATAL", "--")
    assert status == 0 and "session data match recorded md5" in said, said
    expected = {key: new_data if key[1] == "MID.BIN" else body
                for key, body in contents(iso, "tags-and-array").items()}
    assert contents(after, "tags-and-array") == expected
