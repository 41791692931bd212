"""The names readers show find the file: Rock Ridge names (exact, through
relocated directories), then Joliet names (ASCII case folded), each mapped
to its primary record; a path naming different files in different name sets,
an empty file's Joliet name and a file only Joliet holds are refused with
their reason, the image untouched. ISO 9660 paths keep their result."""

import functools
import io
import random

import pycdlib
import pytest

from fixtures import failure_stdout, images, success_stdout

NOT_FOUND = "File not found in the CD image"
AMBIGUOUS = "- two files answer to that path (by ISO 9660, Rock Ridge or Joliet name): give a name only one has"
EMPTY = "- a Joliet name of an empty file, whose own ISO 9660 record cannot be told: give its ISO 9660 path"
ONLY_JOLIET = "- only the Joliet tree holds that file: no ISO 9660 record has its data, so it cannot be replaced"

NOTES = "Docs/Translation Notes (English).txt"
DEEP = "a/b/c/d/e/f/g/h/i/j/Deep File.txt"  # past eight levels: genisoimage relocates h
FILES = {
    NOTES: random.Random(1).randbytes(5000),
    "Docs/MiXeD Case Ñame.bin": random.Random(2).randbytes(3000),
    DEEP: b"deep down\n",
    "After.dat": random.Random(3).randbytes(9000),
}


@functools.lru_cache(maxsize=None)
def master(tool, rock_ridge, joliet, extra=()):
    return images.build_iso(FILES, tool=tool, rock_ridge=rock_ridge, joliet=joliet, extra_args=extra)


def read_back(iso, **path):
    """A file's bytes as pycdlib reads them by iso_path, rr_path or joliet_path."""
    reader = pycdlib.PyCdlib()
    reader.open_fp(io.BytesIO(iso))
    try:
        out = io.BytesIO()
        reader.get_file_from_iso_fp(out, **path)
        return out.getvalue()
    finally:
        reader.close()


def iso_path_of(iso, **path):
    """The ISO 9660 path (with version) of the primary record holding the
    data a Rock Ridge or Joliet path names."""
    reader = pycdlib.PyCdlib()
    reader.open_fp(io.BytesIO(iso))
    try:
        wanted = reader.get_record(**path)
        for path, record in images.all_records(iso):
            if not record.is_dir and (record.lba, record.size) == (wanted.extent_location(), wanted.data_length):
                return path
        raise AssertionError("no primary record for %s" % path)
    finally:
        reader.close()


# (image, path argument, the file it names, how pycdlib reads it back)
FOUND = [
    pytest.param(("genisoimage", True, True), "/" + NOTES, NOTES, "rr_path", id="genisoimage-rock-ridge"),
    # Without Joliet, whose tree holds the deep file where it stands.
    pytest.param(("genisoimage", True, False), "/" + DEEP, DEEP, "rr_path", id="genisoimage-relocated"),
    pytest.param(("genisoimage", True, True), "/docs/TRANSLATION NOTES (english).TXT", NOTES, "joliet_path",
                 id="genisoimage-joliet-folded"),
    pytest.param(("xorriso", True, True), "/Docs/MiXeD Case Ñame.bin", "Docs/MiXeD Case Ñame.bin", "rr_path",
                 id="xorriso-rock-ridge"),
    pytest.param(("xorriso", True, True), "/DOCS/mixed case Ñame.BIN", "Docs/MiXeD Case Ñame.bin", "joliet_path",
                 id="xorriso-joliet-folded"),
    pytest.param(("genisoimage", False, True), "/Docs/Translation Notes (English).txt", NOTES, "joliet_path",
                 id="joliet-only-names"),
]


@pytest.mark.parametrize("kind,argument,name,reader", FOUND)
@pytest.mark.parametrize("grow", [0, 7000], ids=["in-place", "resized"])
def test_a_name_readers_show_finds_the_file(run, tmp_path, kind, argument, name, reader, grow):
    iso = master(*kind)
    image = images.write_file(tmp_path / "cd.iso", iso)
    old = FILES[name]
    new = bytes(b ^ 0x5A for b in old) + random.Random(9).randbytes(grow)
    newfile = images.write_file(tmp_path / "new.bin", new)
    delta = (len(new) + 2047) // 2048 - (len(old) + 2047) // 2048

    result = run(image, argument, newfile)
    assert (result.stdout, result.returncode) == (success_stdout(delta, len(new) != len(old)), 0)

    after = images.read_bytes(image)
    shown = "/" + name
    assert read_back(after, **{reader: shown}) == new
    # The primary record took the new data, and the other files kept theirs.
    assert read_back(after, iso_path=iso_path_of(iso, **{reader: shown})) == new
    for other, data in FILES.items():
        if other != name and (kind[1] or other != DEEP):
            assert read_back(after, **{"rr_path" if kind[1] else "joliet_path": "/" + other}) == data


@pytest.mark.parametrize("kind,first,second,reader", [
    (("genisoimage", True, False), "/" + NOTES, "/" + DEEP, "rr_path"),
    (("genisoimage", False, True), "/DOCS/translation notes (ENGLISH).txt", "/docs/mixed case Ñame.BIN",
     "joliet_path"),
], ids=["rock-ridge", "joliet"])
def test_patch_entries_by_the_names_readers_show(patch, tmp_path, kind, first, second, reader):
    iso = master(*kind)
    images.write_file(tmp_path / "cd.iso", iso)
    notes = random.Random(5).randbytes(12000)  # grows: the files after it move
    other = b"replaced\n"
    images.write_file(tmp_path / "notes.bin", notes)
    images.write_file(tmp_path / "other.bin", other)

    out, err, status = patch("--verify", "cd.iso", first, "notes.bin", second, "other.bin")
    assert status == 0, err

    after = images.read_bytes(tmp_path / "cd.iso")
    assert read_back(after, **{reader: "/" + NOTES}) == notes
    assert read_back(after, **{reader: "/" + (DEEP if kind[1] else "Docs/MiXeD Case Ñame.bin")}) == other
    assert read_back(after, **{reader: "/After.dat"}) == FILES["After.dat"]


@pytest.mark.parametrize("second", ["/DOCS/TRANSLAT.TXT", "/docs/translation notes (english).txt"],
                         ids=["iso-9660-name", "joliet-name"])
def test_two_names_of_one_file_in_a_patch_are_refused(patch, tmp_path, second):
    iso = master("genisoimage", True, True)
    images.write_file(tmp_path / "cd.iso", iso)
    images.write_file(tmp_path / "new.bin", b"new")

    out, err, status = patch("cd.iso", "/" + NOTES, "new.bin", second, "new.bin")
    assert (err, status) == ("korvane-patch: %s: File named twice in the patch\n" % second, 1)
    assert images.read_bytes(tmp_path / "cd.iso") == iso


# ABC.TXT and abc.txt: genisoimage gives the upper-case file the identifier
# ABC.TXT and the other ABC000.TXT, so "/abc.txt" is the ISO 9660 name of one
# and the Rock Ridge name of the other.
AMBIGUOUS_FILES = {"ABC.TXT": b"upper\n", "abc.txt": b"lower\n", "Empty file with a long name.txt": b"",
                   "Only in Joliet.txt": b"hidden from the primary tree\n"}


@functools.lru_cache(maxsize=None)
def ambiguous_image(rock_ridge, extra=()):
    return images.build_iso(AMBIGUOUS_FILES, rock_ridge=rock_ridge, joliet=True, extra_args=extra)


def test_a_path_naming_two_files_is_refused(run, patch, tmp_path):
    iso = ambiguous_image(True)
    image = images.write_file(tmp_path / "cd.iso", iso)
    newfile = images.write_file(tmp_path / "new.bin", b"new data\n")

    assert run(image, "/abc.txt", newfile) == (failure_stdout(NOT_FOUND, [AMBIGUOUS]), 1)
    assert images.read_bytes(image) == iso
    out, err, status = patch("cd.iso", "/abc.txt", "new.bin")
    assert (err, status) == ("korvane-patch: /abc.txt: %s\nkorvane-patch: /abc.txt: %s\n"
                             % (AMBIGUOUS[2:], NOT_FOUND), 1)
    assert images.read_bytes(image) == iso

    # Each file's own other names still find it.
    for argument, name, data in [("/ABC000.TXT", "/abc.txt", b"LOWER"), ("/ABC.TXT", "/ABC.TXT", b"UPPER")]:
        assert run(image, argument, images.write_file(tmp_path / "n.bin", data)).returncode == 0
        assert read_back(images.read_bytes(image), rr_path=name) == data


@pytest.mark.parametrize("argument,reason,extra", [
    ("/Empty file with a long name.txt", EMPTY, ()),
    ("/only in joliet.TXT", ONLY_JOLIET, ("-hide", "Only in Joliet.txt")),
], ids=["empty-file", "only-in-joliet"])
def test_a_joliet_name_without_its_primary_record_is_refused(run, patch, tmp_path, argument, reason, extra):
    iso = ambiguous_image(False, extra)
    image = images.write_file(tmp_path / "cd.iso", iso)
    newfile = images.write_file(tmp_path / "new.bin", b"new data\n")

    assert run(image, argument, newfile) == (failure_stdout(NOT_FOUND, [reason]), 1)
    out, err, status = patch("cd.iso", argument, "new.bin")
    assert (err, status) == ("korvane-patch: %s: %s\nkorvane-patch: %s: %s\n"
                             % (argument, reason[2:], argument, NOT_FOUND), 1)
    assert images.read_bytes(image) == iso


# ISO 9660 paths of images with every name set: the record they find today.
@pytest.mark.parametrize("argument,record", [
    ("/DOCS/TRANSLAT.TXT", "/DOCS/TRANSLAT.TXT;1"),
    ("/docs/translat.txt", "/DOCS/TRANSLAT.TXT;1"),
    ("/RR_MOVED/H/I/J/DEEP_FIL.TXT", "/RR_MOVED/H/I/J/DEEP_FIL.TXT;1"),
    ("/AFTER.DAT", "/AFTER.DAT;1"),
])
def test_iso_9660_paths_keep_their_result(run, tmp_path, argument, record):
    iso = master("genisoimage", True, True)
    target = dict(images.all_records(iso))[record]
    image = images.write_file(tmp_path / "cd.iso", iso)
    new = bytes(b ^ 0xFF for b in iso[target.lba * 2048:target.lba * 2048 + target.size])
    newfile = images.write_file(tmp_path / "new.bin", new)

    assert run(image, argument, newfile) == (success_stdout(0, False), 0)
    after = images.read_bytes(image)
    start, end = images.sector_range(target.lba, target.sectors)
    assert after[start:start + target.size] == new
    assert images.changes_outside(iso, after, [(start, end)]) == []


def test_the_listing_keeps_iso_9660_paths(patch, tmp_path):
    images.write_file(tmp_path / "cd.iso", master("genisoimage", True, True))
    out, err, status = patch("--list", "--csv", "cd.iso")
    assert status == 0
    rows = [line.split(",")[0] for line in out.splitlines()[1:]]
    assert "/DOCS/TRANSLAT.TXT" in rows and "/RR_MOVED/H/I/J/DEEP_FIL.TXT" in rows
    assert not any("Translation" in row for row in rows)
