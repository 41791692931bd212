"""korvane-patch with several entries: the image afterwards is the one that
running korvane once per entry gives, a refusal leaves it untouched, the
dry run tells what the run then does and the map lists every record before
and after.

The lists of entries are random, drawn from a seed printed with every
failure; KORVANE_SEED adds a seed of one's own to the fixed ones."""

import csv
import fcntl
import functools
import io
import os
import random
import re
import shutil
import struct

import pycdlib
import pytest

from fixtures import images
from fixtures.isobuild import Dir, File, build, read_path_table
from fixtures.raw import iso_to_raw, raw_to_iso

SECTOR = images.SECTOR
TWICE = "File named twice in the patch"
IS_IMAGE = "New data is the CD image or the temporal image"
LINE_NOT_UNDERSTOOD = "Patch list line not understood (expected PATH, a tab, NEWFILE)"
NOT_FOUND = "File not found in the CD image"
TOO_BIG = "CD image greater as 100 minutes"
MAP_NOT_WRITTEN = "New image in place, but the map could not be written"
DRY_HEADER = "path\tlba\tnew_lba\told_length\tnew_length\told_sectors\tnew_sectors\tchange"
MAP_HEADER = ["path", "type", "old_lba", "new_lba", "old_length", "new_length",
              "rock_ridge_name", "joliet_name"]
MAX_VOLUME_SECTORS = 449849     # the most korvane lets a volume have

SEEDS = [1, 2, 3] + ([os.environ["KORVANE_SEED"]] if os.environ.get("KORVANE_SEED") else [])
COMMA_QUOTE = 'quote "q", x.bin'


def sectors(length):
    return (length + SECTOR - 1) // SECTOR


def data(n, seed):
    return random.Random(seed).randbytes(n)


# ---- Images --------------------------------------------------------------------

def source_files():
    """Thirty-odd files for the mastering tools: empty ones (sharing
    locations), one and several sectors, exact sector multiples, Rock Ridge
    names the ISO 9660 names cut short, and one hard link."""
    sizes = [1, 100, 600, 2047, 2048, 2049, 3000, 4095, 4096, 4097, 5000, 6143, 6144,
             7000, 8192, 9000, 10001, 12000, 300, 1500, 2500, 3500, 4500, 5500, 6500, 11000]
    places = ["", "DATA/", "DATA/LEVELS/", "MOVIE/", "sub dir/", "sub dir/deeper/"]
    files = {}
    for i, size in enumerate(sizes):
        name = ("F%02d.BIN" % i) if i % 3 else ("Mixed Case file %d.dat" % i)
        files[places[i % len(places)] + name] = data(size, 100 + i)
    for i, where in enumerate(["", "", "DATA/", "sub dir/", "sub dir/deeper/", "MOVIE/", "", "DATA/LEVELS/"]):
        files[where + ("empty number %d.txt" % i if i % 2 else "E%d.DAT" % i)] = b""
    files[COMMA_QUOTE] = b"q" * 2049
    files["DATA/SHARED.BIN"] = data(5000, 99)
    return files


LINKS = (("DATA/SHARED.BIN", "MOVIE/shared link.bin"),)


def linked_tree():
    """A hand-made tree: a file recorded three times (H.BIN, SUB/H2.BIN and
    LATE/H3.BIN, one extent), LATE a directory after the file data (a
    rebuild moves it), empty files at the next file's location."""
    shared = data(7000, 50)

    def tree(lba, late_lba):
        return [*(File("A%02d.BIN" % i, data(700 * i + 1, 51 + i)) for i in range(10)),
                File("E1.TXT"), File("E2.TXT"), File("H.BIN", shared, lba=lba),
                Dir("D", [*(File("X%02d.BIN" % i, data(2048 * (i % 3) + 500 * i + 1, 70 + i)) for i in range(8)),
                          File("E3.TXT")]),
                Dir("SUB", [*(File("S%02d.BIN" % i, data(1000 * i + 2048, 90 + i)) for i in range(8)),
                            File("E4.TXT"), File("H2.BIN", shared, lba=lba)]),
                Dir("LATE", [File("H3.BIN", shared, lba=lba), File("L.BIN", data(3000, 49))],
                    late=True, lba=late_lba)]

    first = build(tree(None, None))
    return build(tree(first.volume_sectors, first.volume_sectors + 4)).data


# name -> (builder, Rock Ridge, Joliet)
KINDS = {
    "genisoimage-R-J": (lambda: images.build_iso(source_files(), rock_ridge=True, joliet=True, links=LINKS),
                        True, True),
    "genisoimage-R": (lambda: images.build_iso(source_files(), rock_ridge=True, links=LINKS), True, False),
    "xorriso-R-J": (lambda: images.build_iso(source_files(), tool="xorriso", rock_ridge=True, joliet=True,
                                             links=LINKS), True, True),
    "xorriso-R": (lambda: images.build_iso(source_files(), tool="xorriso", rock_ridge=True, links=LINKS),
                  True, False),
    "isobuild-links": (linked_tree, False, False),
}


@functools.lru_cache(maxsize=None)
def master(kind):
    tool = kind.split("-")[0]
    if tool in ("genisoimage", "xorriso") and shutil.which(tool) is None:
        pytest.skip("%s is not installed" % tool)
    return KINDS[kind][0]()


def stored(iso, layout):
    return iso_to_raw(iso) if layout == "raw" else iso


def user(image, layout):
    return raw_to_iso(image) if layout == "raw" else image


class Name:
    """One record of a file: its ISO 9660 path (with the version), and the
    Rock Ridge and Joliet paths that reach it (None without them)."""

    def __init__(self, iso_path, rr_path, joliet_path):
        self.iso_path, self.rr_path, self.joliet_path = iso_path, rr_path, joliet_path

    @property
    def path(self):
        return re.sub(r";\d+$", "", self.iso_path)


@functools.lru_cache(maxsize=None)
def files_of(kind):
    """The files of the image, each [names, extent, length], the names of
    one file (hard links) together."""
    _, rock_ridge, joliet = KINDS[kind]
    reader = pycdlib.PyCdlib()
    reader.open_fp(io.BytesIO(master(kind)))
    groups = {}
    for here, _, names in reader.walk(iso_path="/"):
        for name in names:
            iso_path = here.rstrip("/") + "/" + name
            rec = reader.get_record(iso_path=iso_path)
            rr = reader.full_path_from_dirrecord(rec, rockridge=True) if rock_ridge else None
            # The sources' names are short enough for Joliet to keep whole.
            key = ("data", rec.extent_location()) if rec.data_length else ("empty", iso_path)
            group = groups.setdefault(key, [[], rec.extent_location(), rec.data_length])
            group[0].append(Name(iso_path, rr, rr if joliet else None))
    reader.close()
    return sorted(groups.values(), key=lambda g: g[0][0].iso_path)


def name_keys(name):
    """Every way pycdlib reaches a record: (keyword, path)."""
    return [(key, path) for key, path in (("iso_path", name.iso_path), ("rr_path", name.rr_path),
                                          ("joliet_path", name.joliet_path)) if path is not None]


def read_names(iso, names):
    """What pycdlib reads through every name given, each through its ISO
    9660, Rock Ridge and Joliet path: {(keyword, path): bytes}."""
    reader = pycdlib.PyCdlib()
    reader.open_fp(io.BytesIO(iso))
    out = {}
    try:
        for name in names:
            for key, path in name_keys(name):
                buf = io.BytesIO()
                reader.get_file_from_iso_fp(buf, **{key: path})
                out[(key, path)] = buf.getvalue()
    finally:
        reader.close()
    return out


# ---- Random patches -------------------------------------------------------------

def spelled(rng, path):
    """The path as a user may type it: korvane takes any case, either slash
    and no leading one."""
    if rng.random() < 0.3:
        path = path.lower()
    if rng.random() < 0.3:
        path = path.replace("/", "\\")
    if rng.random() < 0.3:
        path = path.lstrip("/\\")
    return path


def new_length(rng, old):
    """Grown, shrunk, the same length, a new length in the same sectors, or
    emptied (an empty file: given data or left empty)."""
    if old == 0:
        return rng.choice([0, rng.randint(1, 2048), rng.randint(2049, 9000)])
    choices = [old + rng.randint(1, 3) * SECTOR + rng.randint(0, 100), old, 0,
               (sectors(old) - 1) * SECTOR + rng.randint(1, SECTOR)]
    if old > SECTOR:
        choices.append(rng.randint(1, (sectors(old) - 1) * SECTOR))
    return rng.choice(choices)


def random_patch(rng, kind):
    """2 to 30 entries on distinct files, each (path as typed, names of the
    file, new data). Half the lists leave empty files empty: a tree with
    Joliet refuses to give an empty file data, so those lists get far."""
    groups = files_of(kind)
    fill_empties = rng.random() < 0.5
    usable = [g for g in groups if fill_empties or g[2]]
    count = rng.randint(2, min(30, len(usable)))
    entries = []
    for names, _, old in rng.sample(usable, count):
        name = rng.choice(names)
        length = new_length(rng, old)
        if old == 0 and not fill_empties:
            length = 0
        entries.append((spelled(rng, name.path), names, rng.randbytes(length)))
    return entries


def describe(seed, kind, layout, entries):
    return "seed %s, %s %s: %s" % (seed, kind, layout,
                                   ", ".join("%s=%d" % (p, len(d)) for p, _, d in entries))


def last_line(text):
    return text.rstrip("\n").split("\n")[-1]


def list_text(entries, newfiles, rng):
    """A patch list of the entries: a BOM, comments and empty lines between
    them, some lines ended by CRLF. Returns the bytes and each entry's line
    number."""
    lines = ["# made for one test\n"]
    numbers = []
    for (path, _, _), newfile in zip(entries, newfiles):
        if rng.random() < 0.2:
            lines.append("#%s\tnot an entry\n" % path)
        if rng.random() < 0.2:
            lines.append("\n")
        lines.append("%s\t%s%s" % (path, newfile, "\r\n" if rng.random() < 0.4 else "\n"))
        numbers.append(len(lines))
    return ("\ufeff" + "".join(lines)).encode("utf-8"), numbers


# ---- One patch against korvane run once per entry -------------------------------

@pytest.mark.parametrize("seed", SEEDS, ids=lambda s: "seed%s" % s)
@pytest.mark.parametrize("layout", ["iso", "raw"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_patch_is_korvane_run_once_per_entry(patch, run, tmp_path, kind, layout, seed):
    rng = random.Random("%s/%s/%s" % (seed, kind, layout))
    entries = random_patch(rng, kind)
    what = describe(seed, kind, layout, entries)
    print(what)
    expect_single_runs(patch, run, tmp_path, kind, layout, entries, what, rng)


def expect_single_runs(patch, run, tmp_path, kind, layout, entries, what, rng):
    """Runs korvane once per entry on one copy of the image, then the patch,
    from operands and from a list (rng draws its comments and line ends),
    on others: both patches give korvane's bytes, or refuse where korvane
    does and leave the image."""
    original = stored(master(kind), layout)
    (tmp_path / "lists" / "new").mkdir(parents=True)
    newfiles = []
    for i, (_, _, new) in enumerate(entries):
        newfiles.append("new/%02d.bin" % i)
        images.write_file(tmp_path / "lists" / newfiles[-1], new)

    singles = tmp_path / "single"
    singles.mkdir()
    images.write_file(singles / "cd.img", original)
    failed = None
    for (path, _, _), newfile in zip(entries, newfiles):
        done = run(singles / "cd.img", path, tmp_path / "lists" / newfile, cwd=singles)
        if done.returncode != 0:
            failed = (path, last_line(done.stdout))
            print("korvane refuses %s: %s" % failed)
            break
    expected = images.read_bytes(singles / "cd.img")

    list_bytes, line_numbers = list_text(entries, newfiles, rng)
    images.write_file(tmp_path / "lists" / "patch.txt", list_bytes)
    runs = {
        "operands": ["cd.img", *(a for (path, _, _), newfile in zip(entries, newfiles)
                                 for a in (path, "lists/" + newfile))],
        "list": ["--from", "lists/patch.txt", "cd.img"],
    }
    for how, args in runs.items():
        images.write_file(tmp_path / "cd.img", original)
        out, err, status = patch(*args)
        if failed:
            path, message = failed
            where = "" if how == "operands" else "lists/patch.txt:%d: " % line_numbers[
                [p for p, _, _ in entries].index(path)]
            assert (out, status) == ("", 1), "%s (%s): %s" % (what, how, err)
            assert last_line(err) == "korvane-patch: %s%s: %s" % (where, path, message), (what, how)
            assert images.read_bytes(tmp_path / "cd.img") == original, (what, how)
        else:
            assert (out, status) == ("", 0), "%s (%s): %s" % (what, how, err)
            result = images.read_bytes(tmp_path / "cd.img")
            assert result == expected, "%s (%s): first difference at byte %s" % (
                what, how, images.diff_ranges(result, expected)[:1])
        assert not (tmp_path / "korvane.$").exists(), (what, how)
    if not failed:
        names = [name for _, group, _ in entries for name in group]
        want = {key: new for _, group, new in entries for name in group for key in name_keys(name)}
        assert read_names(user(expected, layout), names) == want, what


# (id, image, [(ISO 9660 path, new length)]) that random lists meet now and then
FIXED_PATCHES = [
    # Emptied, then the file whose data came right after it.
    ("emptied-then-the-next-file", "xorriso-R", [("/MOVIE/MIXED_C3.DAT", 0), ("/QUOTE__Q.BIN", 706)]),
    ("emptied-then-the-next-file-emptied", "xorriso-R", [("/MOVIE/MIXED_C3.DAT", 0), ("/QUOTE__Q.BIN", 0)]),
    ("emptied-then-the-empty-file-at-the-next-location", "isobuild-links", [("/D/X07.BIN", 0), ("/E1.TXT", 5593)]),
    ("hard-link-emptied-then-the-next-file", "genisoimage-R-J", [("/DATA/SHARED.BIN", 0), ("/DATA/F01.BIN", 6319)]),
]


@pytest.mark.parametrize("layout", ["iso", "raw"])
@pytest.mark.parametrize("kind, changes", [pytest.param(*case[1:], id=case[0]) for case in FIXED_PATCHES])
def test_fixed_patches_are_korvane_run_once_per_entry(patch, run, tmp_path, kind, layout, changes):
    groups = {name.path: names for names, _, _ in files_of(kind) for name in names}
    entries = [(path, groups[path], data(length, i)) for i, (path, length) in enumerate(changes)]
    expect_single_runs(patch, run, tmp_path, kind, layout, entries, describe("-", kind, layout, entries),
                       random.Random(0))


def empty_file_at_the_previous_files_location(a_length):
    """A.BIN, then E.TXT, an empty file recorded after it at A.BIN's
    location (as a fuzzed record had it), then B.BIN."""
    def tree(lba):
        return [File("A.BIN", data(a_length, 31), lba=lba), File("B.BIN", data(5000, 32)),
                File("E.TXT", lba=lba)]

    first = build(tree(None))
    return build(tree(first.files["/A.BIN"].lba))


@pytest.mark.parametrize("layout", ["iso", "raw"])
@pytest.mark.parametrize("old_length,new_length", [(40, 2281), (3000, 9000)], ids=["1-to-2", "2-to-5"])
def test_an_empty_file_at_a_grown_files_location_filled(patch, run, tmp_path, layout, old_length, new_length):
    # The grown file's run moves the empty record on by its difference,
    # into the file's new sectors; the next run inserts the empty file's
    # data there, and the grown file's record (which starts before it)
    # keeps its place: the patch lays the data out as those two runs do.
    built = empty_file_at_the_previous_files_location(old_length)
    a_lba = built.files["/A.BIN"].lba
    assert built.files["/E.TXT"].lba == a_lba
    delta = sectors(new_length) - sectors(old_length)
    original = stored(built.data, layout)
    grown, filled = data(new_length, 33), data(4106, 34)
    images.write_file(tmp_path / "a.new", grown)
    images.write_file(tmp_path / "e.new", filled)
    singles = tmp_path / "single"
    singles.mkdir()
    images.write_file(singles / "cd.img", original)
    for path, newfile in (("/A.BIN", "a.new"), ("/E.TXT", "e.new")):
        done = run(singles / "cd.img", path, tmp_path / newfile, cwd=singles)
        assert done.returncode == 0, done.stdout
    expected = images.read_bytes(singles / "cd.img")
    iso = pycdlib.PyCdlib()
    iso.open_fp(io.BytesIO(user(expected, layout)))
    assert [iso.get_record(iso_path=p).extent_location() for p in ("/A.BIN;1", "/E.TXT;1")] == [a_lba,
                                                                                               a_lba + delta]
    got = io.BytesIO()
    iso.get_file_from_iso_fp(got, iso_path="/E.TXT;1")
    assert got.getvalue() == filled
    iso.close()
    # A.BIN's sectors from the inserted data's place on follow that data.
    rest = (a_lba + delta + sectors(len(filled))) * SECTOR
    assert user(expected, layout)[rest:rest + len(grown) - delta * SECTOR] == grown[delta * SECTOR:]

    images.write_file(tmp_path / "cd.img", original)
    out, err, status = patch("cd.img", "/A.BIN", "a.new", "/E.TXT", "e.new")
    assert (out, status) == ("", 0), err
    result = images.read_bytes(tmp_path / "cd.img")
    assert result == expected, "first difference at byte %s" % images.diff_ranges(result, expected)[:1]
    # A.BIN's record now reads E.TXT's first sector: the verify pass says so.
    images.write_file(tmp_path / "cd.img", original)
    out, err, status = patch("--verify", "cd.img", "/A.BIN", "a.new", "/E.TXT", "e.new")
    assert (out, status, last_line(err)) == ("", 1, "korvane-patch: /A.BIN: New image does not read back as expected")
    assert images.read_bytes(tmp_path / "cd.img") == original


# ---- Refusals -------------------------------------------------------------------

REFUSAL_FILES = {"A.BIN": data(3000, 1), "B.BIN": data(5000, 2), "C.BIN": data(100, 3),
                 "DIR/D.BIN": data(7000, 4), "DIR/LINK.BIN": data(4000, 5), "BIG.BIN": data(20000, 6)}


@functools.lru_cache(maxsize=None)
def refusal_image(name):
    if name == "linked":
        return images.build_iso(REFUSAL_FILES, rock_ridge=True, joliet=True,
                                links=(("DIR/LINK.BIN", "OTHER.BIN"),))
    if name == "overlap":
        # Q.BIN's extent starts in P.BIN's second sector.
        return build([File("A.BIN", data(3000, 6)), File("P.BIN", data(5000, 7), lba=40),
                      File("Q.BIN", data(3000, 8), lba=41)]).data
    # Five sectors short of the limit: the first two entries take them all
    # (3 + 2), the third goes past it; the fourth would bring it back under.
    return images.with_volume_space_size(images.build_iso(REFUSAL_FILES), MAX_VOLUME_SECTORS - 5)


GROW = "grow.bin"     # 9000 bytes: more sectors than any file has
SHRINK = "shrink.bin"  # 10 bytes

REFUSALS = [
    # (id, image, args after the image or list lines, expected line after "korvane-patch: ")
    ("same-path-twice", "linked", ["/A.BIN", GROW, "/B.BIN", SHRINK, "/A.BIN", SHRINK], "/A.BIN: " + TWICE),
    ("a-and-/a", "linked", ["a.bin", GROW, "/A.BIN", SHRINK], "/A.BIN: " + TWICE),
    ("spelled-otherwise", "linked", ["/DIR/D.BIN", SHRINK, "dir\\d.bin", GROW], "dir\\d.bin: " + TWICE),
    ("hard-link", "linked", ["/DIR/LINK.BIN", GROW, "/C.BIN", GROW, "/OTHER.BIN", SHRINK],
     "/OTHER.BIN: " + TWICE),
    # Each alone in place (P.BIN at its own length), as korvane takes them.
    ("overlapping-data", "overlap", ["/P.BIN", "p.bin", "/Q.BIN", "q.bin"], "/Q.BIN: " + TWICE),
    ("new-data-is-the-image", "linked", ["/A.BIN", GROW, "/B.BIN", "@image"], "/B.BIN: " + IS_IMAGE),
    ("new-data-is-a-link-of-the-image", "linked", ["/A.BIN", GROW, "/B.BIN", "again.img"],
     "/B.BIN: " + IS_IMAGE),
    ("new-data-is-the-temporal-image", "linked", ["/A.BIN", GROW, "/B.BIN", "korvane.$"],
     "/B.BIN: " + IS_IMAGE),
    ("missing-path", "linked", ["/A.BIN", GROW, "/NOPE.BIN", SHRINK, "/B.BIN", GROW], "/NOPE.BIN: " + NOT_FOUND),
    ("past-100-minutes-at-the-third", "limit", ["/A.BIN", GROW, "/B.BIN", "grow2.bin", "/DIR/D.BIN", "grow3.bin",
                                                 "/BIG.BIN", SHRINK], "/DIR/D.BIN: " + TOO_BIG),
    # A list: the line numbers count the comment lines, the empty ones and the
    # line the BOM starts.
    ("list-line-without-tab", "linked", "\ufeff# c\r\n/A.BIN\tnew/grow.bin\n\n/B.BIN new/shrink.bin\n/C.BIN\tnew/grow.bin\n",
     "lists/p.txt:4: " + LINE_NOT_UNDERSTOOD),
    ("list-line-of-the-bom", "linked", "\ufeff/A.BIN new/grow.bin\n", "lists/p.txt:1: " + LINE_NOT_UNDERSTOOD),
    ("list-missing-path", "linked", "\ufeff# c\n/A.BIN\tnew/grow.bin\n#\n/NOPE.BIN\tnew/shrink.bin\r\n/B.BIN\tnew/grow.bin\n",
     "lists/p.txt:4: /NOPE.BIN: " + NOT_FOUND),
    ("list-entry-twice", "linked", "/OTHER.BIN\tnew/grow.bin\n\n/DIR/LINK.BIN\tnew/shrink.bin\n",
     "lists/p.txt:3: /DIR/LINK.BIN: " + TWICE),
]


@pytest.mark.parametrize("layout", ["iso", "raw"])
@pytest.mark.parametrize("image_name, args, line", [pytest.param(*case[1:], id=case[0]) for case in REFUSALS])
def test_refusals_leave_the_image(patch, run, tmp_path, layout, image_name, args, line):
    if image_name != "overlap" and shutil.which("genisoimage") is None:
        pytest.skip("genisoimage is not installed")
    original = stored(refusal_image(image_name), layout)
    image = tmp_path / "cd.img"
    images.write_file(image, original)
    news = {GROW: data(9000, 8), SHRINK: data(10, 9), "grow2.bin": data(9000, 10), "grow3.bin": data(13000, 11),
            "p.bin": data(5000, 12), "q.bin": data(3500, 13)}
    for name, new in news.items():
        images.write_file(tmp_path / name, new)
    (tmp_path / "lists" / "new").mkdir(parents=True)
    for name, new in news.items():
        images.write_file(tmp_path / "lists" / "new" / name, new)
    os.link(image, tmp_path / "again.img")
    temporal = "korvane.$" in args
    if temporal:
        images.write_file(tmp_path / "korvane.$", b"left by an earlier run")

    if image_name == "limit":
        # Each of the first two entries alone fits; the third only fails after them.
        singles = tmp_path / "single"
        singles.mkdir()
        for path, newfile in zip(args[0:6:2], args[1:6:2]):
            images.write_file(singles / "cd.img", original)
            assert run(singles / "cd.img", path, tmp_path / newfile, cwd=singles).returncode == 0
        images.write_file(singles / "cd.img", original)
        for path, newfile in zip(args[0:4:2], args[1:4:2]):
            assert run(singles / "cd.img", path, tmp_path / newfile, cwd=singles).returncode == 0
        assert last_line(run(singles / "cd.img", args[4], tmp_path / args[5], cwd=singles).stdout) == TOO_BIG
    if isinstance(args, str):
        images.write_file(tmp_path / "lists" / "p.txt", args.encode("utf-8"))
        command = ["--from", "lists/p.txt", "cd.img"]
    else:
        command = ["cd.img", *(str(image) if a == "@image" else a for a in args)]
    out, err, status = patch(*command)
    assert (out, err, status) == ("", "korvane-patch: %s\n" % line, 1)
    assert images.read_bytes(image) == original
    if temporal:
        assert images.read_bytes(tmp_path / "korvane.$") == b"left by an earlier run"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["cd.img", "again.img", "lists", *news] + (["korvane.$"] if temporal else [])
        + (["single"] if image_name == "limit" else []))


# ---- The dry run and the map ------------------------------------------------------

def dry_run_entries():
    """(path as typed, new data) on the genisoimage -R -J image: grown, one
    of two hard links grown, a new length in the same sectors, shrunk,
    emptied, and the same length for the name the map must quote."""
    return [("DATA/F01.BIN", data(9000, 20)),            # 100 bytes
            ("movie\\shared_l.bin", data(12000, 21)),    # 5000 bytes, also /DATA/SHARED.BIN
            ("/DATA/LEVELS/F02.BIN", data(10, 22)),      # 600 bytes
            ("/DATA/F13.BIN", data(100, 23)),            # 7000 bytes
            ("/SUB_DIR/DEEPER/F11.BIN", b""),            # 6143 bytes
            ("/QUOTE__Q.BIN", data(2049, 24))]           # 2049 bytes


def in_place_entries():
    return [("/DATA/LEVELS/F02.BIN", data(2000, 25)), ("/DATA/F13.BIN", data(7000, 26)),
            ("/SUB_DIR/DEEPER/F11.BIN", data(6143, 27))]


def late_directory_entries():
    """On the hand-made tree: LATE, after the data, moves with its records
    and its path-table entries."""
    return [("/A00.BIN", data(5000, 30)), ("sub/h2.bin", data(9000, 31)), ("/D/X01.BIN", b""),
            ("/LATE/L.BIN", data(2100, 32))]


# (id, image, entries, whether directory records and path-table entries
# move, each entry's change: by its lengths and sector counts alone, so the
# rebuild's QUOTE__Q.BIN is "same" while its data moves)
DRY_RUNS = [("rebuild", "genisoimage-R-J", dry_run_entries(), (True, False),
             ["grown", "grown", "same", "shrunk", "emptied", "same"]),
            ("in-place", "genisoimage-R-J", in_place_entries(), (False, False), ["same", "same", "same"]),
            ("late-directory", "isobuild-links", late_directory_entries(), (True, True),
             ["grown", "grown", "emptied", "same"])]


def descriptors(iso):
    """(type, sector bytes) of the primary and supplementary volume
    descriptors."""
    out = []
    lba = 16
    while iso[lba * SECTOR] != 255:
        if iso[lba * SECTOR] in (1, 2):
            out.append(iso[lba * SECTOR:(lba + 1) * SECTOR])
        lba += 1
    return out


def tree_records(iso, lba, size, prefix, out):
    """Every directory record of one tree, '.' and '..' included, as
    {(path, identifier): extent}, in the order of the tree."""
    for s in range(sectors(size)):
        base = (lba + s) * SECTOR
        at = 0
        while at < SECTOR and iso[base + at]:
            length = iso[base + at]
            ident = bytes(iso[base + at + 33:base + at + 33 + iso[base + at + 32]])
            extent, rec_size = struct.unpack_from("<I4xI", iso, base + at + 2)
            out[(prefix, ident)] = extent
            if iso[base + at + 25] & 2 and ident not in (b"\0", b"\1"):
                tree_records(iso, extent, rec_size, prefix + "/" + ident.hex(), out)
            at += length
    return out


def moved_counts(old, new):
    """Directory records of every tree ('.' and '..' included) whose extent
    differs between old and new, and path-table records of every table
    whose location differs."""
    records = tables = 0
    seen = set()
    for d_old, d_new in zip(descriptors(old), descriptors(new)):
        before = tree_records(old, *struct.unpack_from("<I4xI", d_old, 158), "", {})
        after = tree_records(new, *struct.unpack_from("<I4xI", d_new, 158), "", {})
        assert before.keys() == after.keys()
        records += sum(before[k] != after[k] for k in before)
        size = struct.unpack_from("<I", d_old, 132)[0]
        for at, big in ((140, False), (144, False), (148, True), (152, True)):
            fmt = ">I" if big else "<I"
            lba_old, lba_new = (struct.unpack_from(fmt, d, at)[0] for d in (d_old, d_new))
            if lba_old and (lba_old, big) not in seen:
                seen.add((lba_old, big))
                pairs = zip(read_path_table(old, lba_old, size, big), read_path_table(new, lba_new, size, big))
                tables += sum(a[1] != b[1] for a, b in pairs)
    return records, tables


def moved_sectors(old_sectors, extents):
    """Old sectors outside the replaced extents [(lba, old sectors, new
    sectors)] that a rebuild puts elsewhere: those after an extent whose
    sector count changed, until the changes cancel out."""
    outside = [lba for lba in range(old_sectors) if not any(s <= lba < s + n for s, n, _ in extents)]
    return sum(1 for lba in outside if sum(m - n for s, n, m in extents if s + n <= lba) != 0)


def listing(patch, image):
    out, err, status = patch("--list", "--csv", image)
    assert (err, status) == ("", 0)
    return list(csv.reader(io.StringIO(out)))


@pytest.mark.parametrize("layout", ["iso", "raw"])
@pytest.mark.parametrize("kind, entries, moves, changes",
                         [pytest.param(*case[1:], id=case[0]) for case in DRY_RUNS])
def test_dry_run_and_map_tell_what_the_run_does(patch, tmp_path, layout, kind, entries, moves, changes):
    iso = master(kind)
    original = stored(iso, layout)
    image = tmp_path / "cd.img"
    images.write_file(image, original)
    os.utime(image, ns=(10 ** 18, 10 ** 18))
    args = []
    for i, (path, new) in enumerate(entries):
        args += [path, images.write_file(tmp_path / ("%d.new" % i), new)]
    before = sorted(os.listdir(tmp_path))

    # Another run's lock does not stop it: it takes none.
    with open(image, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        out, err, status = patch("--dry-run", "--map", "dry.csv", "--", "cd.img", *args)
    assert (err, status) == ("", 0)
    assert images.read_bytes(image) == original
    assert os.stat(image).st_mtime_ns == 10 ** 18
    assert sorted(os.listdir(tmp_path)) == sorted(before + ["dry.csv"])

    _, err, status = patch("--map", "run.csv", "--", "cd.img", *args)
    assert status == 0, err
    new_image = images.read_bytes(image)
    new_iso = user(new_image, layout)
    assert images.read_bytes(tmp_path / "dry.csv") == images.read_bytes(tmp_path / "run.csv")

    lines = out.split("\n")
    assert lines[0] == DRY_HEADER and lines[-1] == ""
    rows = [line.split("\t") for line in lines[1:-1]]
    assert len(rows) == len(entries) + 4
    reader = pycdlib.PyCdlib()
    reader.open_fp(io.BytesIO(iso))
    old_records = {}
    for (path, _), row in zip(entries, rows):
        rec = reader.get_record(iso_path="/" + path.replace("\\", "/").lstrip("/").upper() + ";1")
        old_records[path] = (rec.extent_location(), rec.data_length)
    reader.close()
    reader.open_fp(io.BytesIO(new_iso))
    rows_seen = []
    for (path, new), row in zip(entries, rows):
        rec = reader.get_record(iso_path="/" + path.replace("\\", "/").lstrip("/").upper() + ";1")
        new_lba, length = rec.extent_location(), rec.data_length
        old_lba, old_length = old_records[path]
        assert length == len(new)
        assert row == [path, str(old_lba), str(new_lba), str(old_length), str(len(new)),
                       str(sectors(old_length)), str(sectors(len(new))), changes[len(rows_seen)]]
        rows_seen.append(row)
    reader.close()
    records, tables = moved_counts(iso, new_iso)
    extents = [(lba, sectors(length), sectors(len(new)))
               for (path, new), (lba, length) in zip(entries, old_records.values())]
    assert rows[len(entries):] == [["moved_sectors", str(moved_sectors(len(iso) // SECTOR, extents))],
                                   ["moved_records", str(records)],
                                   ["moved_path_table_entries", str(tables)],
                                   ["volume_sectors", str(images.volume_space_size(new_iso))]]
    assert (records > 0, tables > 0) == moves

    # The map: the listing's rows, its old columns from the old image and its
    # new ones from the new image; fields quoted as RFC 4180 has them.
    text = images.read_bytes(tmp_path / "run.csv").decode("utf-8")
    assert "\r" not in text and text.endswith("\n")
    images.write_file(tmp_path / "old.img", original)
    old_list, new_list = listing(patch, "old.img"), listing(patch, "cd.img")
    mapped = list(csv.reader(io.StringIO(text)))
    assert mapped[0] == MAP_HEADER
    assert len(mapped) == len(old_list) == len(new_list)
    for row, old, new in zip(mapped[1:], old_list[1:], new_list[1:]):
        path, record_type, old_lba, new_lba, old_length, new_length, rr, joliet = row
        assert [path, record_type, old_lba, old_length, rr, joliet] == [old[0], old[1], old[2], old[4], old[5], old[6]]
        assert [path, record_type, new_lba, new_length, rr, joliet] == [new[0], new[1], new[2], new[4], new[5], new[6]]
    if KINDS[kind][1]:
        quoted = '"%s"' % COMMA_QUOTE.replace('"', '""')
        assert ",%s,%s\n" % (quoted, quoted) in text


# (path, old length, new length, change): the first of filled, emptied,
# grown, shrunk that holds, else same, whether the data moves or not.
CHANGE_CASES = [("/B.BIN", 5000, 1, "shrunk"),        # 3 sectors to 1
                ("/A.DAT", 0, 10, "filled"),          # 0 sectors to 1: filled, not grown
                ("/C.BIN", 3000, 4096, "same"),       # 2 sectors, a new length, moved by B's shrink
                ("/D.BIN", 600, 0, "emptied"),        # 1 sector to 0: emptied, not shrunk
                ("/E.BIN", 9000, 9001, "same"),       # 5 sectors, moved by the two before
                ("/F.BIN", 2048, 2049, "grown")]


def test_dry_run_change_column(patch, tmp_path):
    files = {path[1:]: data(old, i) for i, (path, old, _, _) in enumerate(CHANGE_CASES)}
    # Each file's data in the order of the cases.
    iso = images.build_iso(files, sort_weights={path[1:]: 10 - i for i, (path, *_) in enumerate(CHANGE_CASES)})
    images.write_file(tmp_path / "cd.iso", iso)
    args = []
    for i, (path, _, new, _) in enumerate(CHANGE_CASES):
        args += [path, images.write_file(tmp_path / ("%d.new" % i), data(new, 50 + i))]
    out, err, status = patch("--dry-run", "cd.iso", *args)
    assert (err, status) == ("", 0)
    rows = [line.split("\t") for line in out.splitlines()[1:len(CHANGE_CASES) + 1]]
    assert [(row[0], row[3], row[4], row[7]) for row in rows] == [
        (path, str(old), str(new), change) for path, old, new, change in CHANGE_CASES]

    _, err, status = patch("cd.iso", *args)
    assert status == 0, err
    new_iso = images.read_bytes(tmp_path / "cd.iso")
    for i, (row, (path, _, new, _)) in enumerate(zip(rows, CHANGE_CASES)):
        record = images.find_record(new_iso, path + ";1")
        assert (str(record.lba), record.size) == (row[2], new)
        assert images.read_file(new_iso, path + ";1") == data(new, 50 + i)
    # "same" whether the data stays or moves: here both files moved.
    assert all(row[1] != row[2] for row in rows if row[7] == "same")


# ---- A map that cannot be written -------------------------------------------------

@pytest.mark.parametrize("where", ["under-a-file", "folder-removed", "read-only-folder"])
def test_map_not_written_after_the_install(patch, tmp_path, where):
    if where == "read-only-folder" and os.geteuid() == 0:
        pytest.skip("root writes into a read-only folder")
    iso = master("genisoimage-R-J")
    entries = dry_run_entries()[:3]
    args = []
    for i, (path, new) in enumerate(entries):
        args += [path, images.write_file(tmp_path / ("%d.new" % i), new)]
    images.write_file(tmp_path / "cd.img", iso)
    _, err, status = patch("cd.img", *args)
    assert status == 0, err
    expected = images.read_bytes(tmp_path / "cd.img")

    images.write_file(tmp_path / "cd.img", iso)
    if where == "under-a-file":
        images.write_file(tmp_path / "notadir", b"")
        map_path = "notadir/map.csv"
    elif where == "folder-removed":
        map_path = "gone/map.csv"
    else:
        (tmp_path / "ro").mkdir(mode=0o555)
        map_path = "ro/map.csv"
    _, err, status = patch("--map", map_path, "cd.img", *args)
    assert status == 1
    assert re.fullmatch(r"korvane-patch: (.*: )?%s" % re.escape(MAP_NOT_WRITTEN), last_line(err)), err
    assert images.read_bytes(tmp_path / "cd.img") == expected
    assert not (tmp_path / "korvane.$").exists()


# ---- The progress lines, in order -------------------------------------------

REBUILD_BEFORE_DATA = ["creating temporal image", "updating previous data sectors"]
REBUILD_AFTER_DATA = ["updating primary volume descriptor", "updating path tables", "updating entire TOCs"]
# Only when old sectors follow the last data written.
NEXT = ["updating next data sectors"]
REBUILD_INSTALL = ["removing old image", "renaming temporal image"]
HAND_UPDATE = "maybe you need to hand update the cuesheet file (if exist and needed)"


def about(path, lines):
    return ["%s: %s" % (path, line) for line in lines]


@pytest.mark.parametrize("options, entries, lines", [
    # A rebuild: each entry's data in LBA order, then every entry's size once
    # the trees are written.
    ([], [("A.BIN", 9000), ("B.BIN", 50)],
     REBUILD_BEFORE_DATA + about("A.BIN", ["updating file data"]) + about("B.BIN", ["updating file data"])
     + NEXT + REBUILD_AFTER_DATA + about("A.BIN", ["updating file size"]) + about("B.BIN", ["updating file size"])
     + REBUILD_INSTALL + ["the new image has 1 more sector than the original image", HAND_UPDATE]),
    # An entry that keeps its sectors is written into the rebuild all the
    # same; the last file's data ends the image, so no sectors follow it.
    (["--verify"], [("B.BIN", 9000), ("C.BIN", 1000)],
     REBUILD_BEFORE_DATA + about("B.BIN", ["updating file data"]) + about("C.BIN", ["updating file data"])
     + REBUILD_AFTER_DATA + about("B.BIN", ["updating file size"]) + about("C.BIN", ["updating file size"])
     + ["verifying the new image"] + REBUILD_INSTALL + ["the new image has 3 more sectors than the original image",
                                                        HAND_UPDATE]),
    # In place: each entry whole before the next.
    (["--verify"], [("A.BIN", 4500), ("B.BIN", 2100), ("C.BIN", 50)],
     about("A.BIN", ["updating file data", "updating file size"])
     + about("B.BIN", ["updating file data", "updating file size"])
     + about("C.BIN", ["updating file data", "updating file size"])
     + ["verifying the new image", "the new image has the same sectors as the original image"]),
    # Data in LBA order, sizes in the order of the entries; the moves cancel
    # out, and the cue sheet is the patch's to mend.
    (["--cue", "cd.cue"], [("C.BIN", 4097), ("A.BIN", 100)],
     REBUILD_BEFORE_DATA + about("A.BIN", ["updating file data"]) + about("C.BIN", ["updating file data"])
     + REBUILD_AFTER_DATA + about("C.BIN", ["updating file size"]) + about("A.BIN", ["updating file size"])
     + REBUILD_INSTALL + ["the new image has the same sectors as the original image"]),
], ids=["rebuild", "rebuild-verify", "in-place-verify", "rebuild-cue"])
def test_progress_lines_of_several_entries(patch, tmp_path, options, entries, lines):
    iso = images.build_iso({"A.BIN": data(5000, 1), "B.BIN": data(3000, 2), "C.BIN": data(100, 3)})
    images.write_file(tmp_path / "cd.iso", iso)
    (tmp_path / "cd.cue").write_text('FILE "cd.iso" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n')
    args = []
    for k, (path, length) in enumerate(entries):
        images.write_file(tmp_path / ("new%d.bin" % k), data(length, 10 + k))
        args += [path, "new%d.bin" % k]
    out, err, status = patch(*options, "--", "cd.iso", *args)
    assert (out, err, status) == ("", "".join("korvane-patch: %s\n" % line for line in lines), 0)
