"""korvane-patch: the companion's command line and its listing.

The binary is KORVANE_PATCH_BIN, or korvane-patch beside KORVANE_BIN. The
listing is judged by pycdlib, walking the same trees on its own, and by
korvane itself taking the paths it prints."""

import csv
import fcntl
import io
import os
import re
import shutil
import subprocess
from pathlib import Path

import pycdlib
import pytest

from fixtures import phase_lines, summary_lines
from fixtures.images import build_iso, read_bytes, read_file, write_file
from fixtures.isobuild import Alias, Dir, File, build
from fixtures.platform import ToolRun, windows_skip
from fixtures.raw import iso_to_raw, raw_to_iso

ROOT = Path(__file__).resolve().parents[2]
VERSION = re.search(r"project\(korvane VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
HEADER = ["path", "type", "lba", "sectors", "length", "rock_ridge_name", "joliet_name", "form", "udf_name"]


# ---- Command line -------------------------------------------------------------

def test_help_and_version(patch):
    out, err, status = patch("--help")
    assert (status, err) == (0, "")
    assert out.startswith("Usage: korvane-patch [OPTIONS] [--] IMAGE PATH NEWFILE [PATH NEWFILE]...\n"
                          "       korvane-patch [OPTIONS] --from LIST [--] IMAGE\n"
                          "       korvane-patch --list [--csv] [--] IMAGE\n")
    assert ",".join(HEADER) in out
    out, err, status = patch("--version")
    assert (out, err, status) == ("korvane-patch %s\n" % VERSION, "", 0)


@pytest.mark.parametrize("args, text", [
    ((), "expected IMAGE PATH NEWFILE [PATH NEWFILE]..., or --list IMAGE"),
    (("cd.iso", "A.TXT"), "expected IMAGE PATH NEWFILE [PATH NEWFILE]..., or --list IMAGE"),
    (("cd.iso", "A.TXT", "new.bin", "B.TXT"), "expected IMAGE PATH NEWFILE [PATH NEWFILE]..., or --list IMAGE"),
    (("--from", "list.txt", "cd.iso", "A.TXT", "new.bin"), "--from LIST takes one operand, the image"),
    (("--map",), "option '--map' needs a value"),
    (("--cue=", "cd.iso", "A.TXT", "new.bin"), "option '--cue=' needs a value"),
    (("--list", "--dry-run", "cd.iso"), "--list takes no other option but --csv"),
    (("--bogus", "cd.iso"), "unknown option '--bogus'"),
    (("--list",), "--list takes one operand, the image"),
    (("--list", "a.iso", "b.iso"), "--list takes one operand, the image"),
    (("--csv", "cd.iso"), "--csv goes with --list"),
    # Options after the operands are operands.
    (("--list", "cd.iso", "--csv"), "--list takes one operand, the image"),
    # After "--" nothing is an option, not even --help.
    (("--list", "--", "--help"), "--help: File open error"),
])
def test_command_line_errors(patch, args, text):
    out, err, status = patch(*args)
    assert (out, status) == ("", 1)
    assert err.splitlines()[0] == "korvane-patch: " + text


def test_double_dash_ends_options(patch, tmp_path):
    write_file(tmp_path / "-cd.iso", build_iso({"A.TXT": b"a"}))
    out, err, status = patch("--list", "--csv", "--", "-cd.iso")
    assert (err, status) == ("", 0)
    assert [row[0] for row in csv.reader(io.StringIO(out))] == ["path", "/", "/A.TXT"]


# ---- The listing against pycdlib ------------------------------------------------

FILES = {
    "README.TXT": b"r" * 600,
    "EMPTY.DAT": b"",
    "ALSO_EMPTY": b"",
    # Empty files share one extent, and their ISO 9660 names are cut short.
    "empty number one.txt": b"",
    "empty number two.txt": b"",
    "Mixed Case, with comma.txt": b"c" * 5000,
    'quote "q".bin': b"q" * 2049,
    "DATA/LEVELS/LEVEL1.DAT": b"l" * 4000,
    "DATA/BIN/DEMO.BIN": b"d" * 10000,
    "DATA/nested/deeper/name_longer_than_eight.extension": b"n" * 3,
    "MOVIE/1.MOV": b"m" * 6000,
}
LINKS = (("README.TXT", "DATA/README_LINK.TXT"),)


def pycdlib_tree(path):
    """(path as korvane takes it, type, lba, sectors, length, Rock Ridge name)
    for the root and every record below it, depth first in stored order."""
    iso = pycdlib.PyCdlib()
    iso.open(str(path))
    rows = []

    def visit(record, iso_path, name_path):
        length = record.data_length
        rr = record.rock_ridge.name().decode() if record.rock_ridge and record.rock_ridge.name() else ""
        rows.append([name_path or "/", "directory" if record.is_dir() else "file",
                     str(record.extent_location()), str((length + 2047) // 2048), str(length), rr])
        if not record.is_dir():
            return
        for child in iso.list_children(iso_path=iso_path):
            ident = child.file_identifier()
            if ident in (b".", b".."):
                continue
            ident = ident.decode()
            name = ident[:-2] if re.search(r";\d$", ident) else ident
            visit(child, iso_path.rstrip("/") + "/" + ident, name_path + "/" + name)

    visit(iso.get_record(iso_path="/"), "/", "")
    joliet = iso.has_joliet()
    if joliet:
        joliet_extents = {}
        for parent, dirs, files in iso.walk(joliet_path="/"):
            for name in files:
                rec = iso.get_record(joliet_path=parent.rstrip("/") + "/" + name)
                joliet_extents[parent.rstrip("/") + "/" + name.split(";")[0]] = rec.extent_location()
    iso.close()
    return rows, (joliet_extents if joliet else None)


@pytest.mark.parametrize("tool", ["genisoimage", "xorriso"])
@pytest.mark.parametrize("raw", [False, True], ids=["iso", "raw"])
def test_listing_matches_pycdlib(patch, tmp_path, tool, raw):
    iso = build_iso(FILES, tool=tool, rock_ridge=True, joliet=True, links=LINKS, dirs=["EMPTYDIR"])
    write_file(tmp_path / "cd.iso", iso)
    write_file(tmp_path / "cd.img", iso_to_raw(iso) if raw else iso)
    out, err, status = patch("--list", "--csv", "cd.img")
    assert (err, status) == ("", 0)
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == HEADER
    listed = rows[1:]
    expected, joliet_extents = pycdlib_tree(tmp_path / "cd.iso")
    assert [row[:6] for row in listed] == expected
    # Every record below the root carries its source name in both name columns.
    by_rr_path = {}
    for row in listed:
        parent = os.path.dirname(row[0]) if row[0] != "/" else None
        by_rr_path[row[0]] = (by_rr_path.get(parent, "") + "/" + row[5]) if parent else ""
    sources = {"/" + p for p in FILES} | {"/" + new for _, new in LINKS} | {"/EMPTYDIR"}
    sources |= {"/" + "/".join(p.split("/")[:i]) for p in FILES for i in range(1, p.count("/") + 1)}
    assert sorted(by_rr_path[row[0]] for row in listed[1:]) == sorted(sources)
    # The Joliet path built from the Joliet column names the same data.
    joliet_path = {}
    for row in listed:
        parent = os.path.dirname(row[0]) if row[0] != "/" else None
        joliet_path[row[0]] = (joliet_path.get(parent, "") + "/" + row[6]) if parent else ""
        if row[0] != "/":
            assert row[6] == row[5]
        if row[1] == "file":
            assert joliet_extents[joliet_path[row[0]]] == int(row[2])


@pytest.mark.parametrize("size", [2352, 2336])
def test_listing_of_mode2_images(patch, tmp_path, size):
    from fixtures.xa import playstation_image, to_2336
    image, view = playstation_image({"SYSTEM.CNF": b"BOOT = cdrom:\\MAIN.EXE;1\r\n", "DATA/LEVEL.BIN": b"v" * 9000})
    write_file(tmp_path / "cd.bin", image if size == 2352 else to_2336(image))
    write_file(tmp_path / "view.iso", view)
    out, err, status = patch("--list", "--csv", "cd.bin")
    assert (err, status) == ("", 0)
    rows = list(csv.reader(io.StringIO(out)))
    assert [row[:6] for row in rows[1:]] == pycdlib_tree(tmp_path / "view.iso")[0]
    assert {"/SYSTEM.CNF", "/DATA/LEVEL.BIN", "/MOVIE/INTRO.STR"} <= {row[0] for row in rows}


def expected_forms(view, mode2):
    """{path as listed: form} of every file, from the CD-XA entries the
    tests read themselves: 2 where the attributes mark Form 2 or
    interleaved, 1 for every other file of a Mode 2 image."""
    from fixtures.images import all_records
    from fixtures.xa import xa_entries
    entries = xa_entries(view)
    forms = {}
    for path, rec in all_records(view):
        if rec.is_dir:
            continue
        attributes = int.from_bytes(entries[path][4:6], "big") if path in entries else 0
        forms[re.sub(r";\d$", "", path)] = "2" if attributes & 0x3000 else "1" if mode2 else ""
    return forms


@pytest.mark.parametrize("kind", ["playstation-2352", "playstation-2336", "video-cd", "iso", "raw-mode1"])
def test_listing_form_column(patch, tmp_path, kind):
    from fixtures.xa import playstation_image, to_2336, user_view
    if kind.startswith("playstation"):
        image, view = playstation_image({"SYSTEM.CNF": b"BOOT = cdrom:\\MAIN.EXE;1\r\n", "DATA/LEVEL.BIN": b"v" * 9000})
        if kind.endswith("2336"):
            image = to_2336(image)
    elif kind == "video-cd":
        for tool in ("ffmpeg", "vcdimager"):
            if shutil.which(tool) is None:
                pytest.skip("%s is not installed" % tool)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=352x240:rate=29.97",
                        "-target", "ntsc-vcd", "clip.mpg"], cwd=tmp_path, check=True, timeout=120)
        write_file(tmp_path / "readme.txt", b"r" * 3000)
        subprocess.run(["vcdimager", "-t", "vcd2", "--add-file=readme.txt,EXTRA/README.TXT", "-c", "v.cue",
                        "-b", "v.bin", "clip.mpg"], cwd=tmp_path, check=True, capture_output=True, timeout=120)
        image = read_bytes(tmp_path / "v.bin")
        view = user_view(image)
    else:
        view = build_iso(FILES, rock_ridge=True)
        image = iso_to_raw(view) if kind == "raw-mode1" else view
    write_file(tmp_path / "cd.bin", image)
    out, err, status = patch("--list", "--csv", "cd.bin")
    assert (err, status) == ("", 0)
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == HEADER
    listed = {row[0]: row[7] for row in rows[1:] if row[1] == "file"}
    assert listed == expected_forms(view, kind.startswith(("playstation", "video")))
    assert all(row[7] == "" for row in rows[1:] if row[1] == "directory")
    if kind != "iso" and kind != "raw-mode1":
        assert "2" in listed.values() and "1" in listed.values()


UDF_FILES = {"README.TXT": b"r" * 600, "EMPTY.DAT": b"", "café crème.txt": b"c" * 3000,
             "日本語.txt": b"j" * 100, "DATA/BIN/DEMO.BIN": b"d" * 10000}


@pytest.mark.parametrize("options", [dict(rock_ridge=True, joliet=True), dict()], ids=["R-J", "plain"])
def test_listing_udf_names(patch, tmp_path, options):
    iso = build_iso(UDF_FILES, extra_args=("-udf", "-input-charset", "utf-8"), links=LINKS, **options)
    write_file(tmp_path / "cd.iso", iso)
    out, err, status = patch("--list", "--csv", "cd.iso")
    assert (err, status) == ("", 0)
    # The listing is UTF-8.
    rows = list(csv.reader(io.StringIO(out.encode("latin-1").decode("utf-8"))))
    assert rows[0] == HEADER
    # The UDF path of each file, from its parents' source names.
    sources = {"/" + p for p in UDF_FILES} | {"/" + new for _, new in LINKS}
    reader = pycdlib.PyCdlib()
    reader.open(str(tmp_path / "cd.iso"))
    named, source_path = {}, {"/": ""}
    for row in rows[2:]:
        # The parents' source names: Rock Ridge's, or the ISO 9660 ones, which are the same here.
        parent = source_path[os.path.dirname(row[0])]
        if row[1] == "directory":
            assert row[8] == ""
            source_path[row[0]] = parent + "/" + (row[5] or os.path.basename(row[0]))
            continue
        if row[4] == "0":
            assert row[8] == "", row  # an empty file records no data
            continue
        # The name is one UDF gives the file's data: pycdlib reads the same bytes there.
        udf_path = parent + "/" + row[8]
        if row[5]:
            assert row[8] == row[5]
        got, want = io.BytesIO(), io.BytesIO()
        reader.get_file_from_iso_fp(got, udf_path=udf_path)
        reader.get_file_from_iso_fp(want, iso_path=row[0] + ";1")
        assert got.getvalue() == want.getvalue() and len(got.getvalue()) == int(row[4])
        named[udf_path] = row[8]
    reader.close()
    # Every file with data is named, each of the hard links by its own name.
    assert sorted(named) == sorted(p for p in sources if p != "/EMPTY.DAT")


def test_listing_of_an_image_without_udf_names_none(patch, tmp_path):
    write_file(tmp_path / "cd.iso", build_iso(FILES, rock_ridge=True, joliet=True, links=LINKS))
    out, err, status = patch("--list", "--csv", "cd.iso")
    assert (err, status) == ("", 0)
    assert [row[8] for row in csv.reader(io.StringIO(out))][1:] == [""] * (len(out.splitlines()) - 1)


def test_listing_without_extensions_and_korvane_takes_its_paths(patch, tmp_path, korvane_cmd):
    write_file(tmp_path / "cd.iso", build_iso(FILES))
    out, err, status = patch("--list", "--csv", "cd.iso")
    assert (err, status) == ("", 0)
    rows = list(csv.reader(io.StringIO(out)))[1:]
    assert all(row[5] == row[6] == "" for row in rows)
    files = [row for row in rows if row[1] == "file"]
    assert all(";" not in row[0] for row in files)
    for row in files:
        # Same sector count: in place, so each run keeps the listing true.
        new = tmp_path / "new.bin"
        new.write_bytes(b"x" * max(int(row[4]), 1) if int(row[3]) else b"")
        done = ToolRun([*korvane_cmd, "cd.iso", row[0], str(new)], cwd=str(tmp_path)).result(120)
        assert done[2] == 0, (row, done)
    out_after, _, _ = patch("--list", "--csv", "cd.iso")
    assert out_after == out


def test_text_listing_is_the_csv_aligned(patch, tmp_path):
    write_file(tmp_path / "cd.iso", build_iso({k: v for k, v in FILES.items() if " " not in k},
                                              rock_ridge=True, joliet=True))
    text, err, status = patch("--list", "cd.iso")
    assert (err, status) == ("", 0)
    csv_rows = list(csv.reader(io.StringIO(patch("--list", "--csv", "cd.iso")[0])))
    lines = text.splitlines()
    assert [re.split(r" {2,}", line) for line in lines] == [
        [field for field in row if field] for row in csv_rows]
    # Each column starts where the header's does; numbers end where theirs does.
    header = lines[0]
    for line in lines[1:]:
        for name in ("type", "rock_ridge_name", "joliet_name"):
            at = header.index(name)
            # The root has no names: its line ends after its length.
            if len(line) > at or name == "type":
                assert line[at - 2:at] == "  " and line[at] != " "
        for name in ("lba", "sectors", "length"):
            end = header.index(name) + len(name)
            assert line[end - 1] != " " and line[end:end + 2] in ("", "  ")


@windows_skip("flock locks")
def test_listing_takes_no_lock(patch, tmp_path):
    write_file(tmp_path / "cd.iso", build_iso({"A.TXT": b"a"}))
    with open(tmp_path / "cd.iso", "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        out, err, status = patch("--list", "cd.iso")
    assert (err, status) == ("", 0)
    assert "/A.TXT" in out


# ---- Failures ------------------------------------------------------------------

def looping_image():
    return build(Dir("/", [Dir("A", [Alias("LOOP", "/"), File("F.TXT", b"f")])])).data


@pytest.mark.parametrize("name, data, text", [
    ("missing.iso", None, "File open error"),
    ("text.iso", b"not an image" * 4000, "File is not a valid supported image"),
    ("loop.iso", looping_image(), "Directory loop in the CD image"),
], ids=["missing", "not-an-image", "loop"])
def test_listing_failures(patch, tmp_path, name, data, text):
    if data is not None:
        write_file(tmp_path / name, data)
    out, err, status = patch("--list", name)
    assert (out, err, status) == ("", "korvane-patch: %s: %s\n" % (name, text), 1)


@windows_skip("/dev/full")
def test_listing_that_cannot_be_written_fails(patch, tmp_path):
    write_file(tmp_path / "cd.iso", build_iso(FILES))
    with open("/dev/full", "wb") as full:
        _, err, status = patch("--list", "cd.iso", stdout=full)
    assert (err, status) == ("korvane-patch: File write error\n", 1)


# ---- One file replaced, as korvane replaces it -------------------------------

def progress_lines(path, delta, size_changed):
    return "".join("korvane-patch: %s: %s\n" % (path, line[2:])
                   for line in phase_lines(delta, size_changed) + summary_lines(delta))


@pytest.mark.parametrize("raw", [False, True], ids=["iso", "raw"])
@pytest.mark.parametrize("new_length, delta", [
    (4000, 0),       # same sectors, same length
    (3000, 0),       # same sectors, new length
    (9000, 3),       # grown
    (100, -1),       # shrunk
    (0, -2),         # emptied
], ids=["same", "new-length", "grown", "shrunk", "emptied"])
def test_replacement_gives_korvanes_bytes(patch, tmp_path, korvane_cmd, raw, new_length, delta):
    iso = build_iso(FILES, rock_ridge=True, joliet=True, links=LINKS)
    image = iso_to_raw(iso) if raw else iso
    write_file(tmp_path / "by-korvane.img", image)
    write_file(tmp_path / "cd.img", image)
    new = bytes(range(256)) * (new_length // 256) + b"e" * (new_length % 256)
    write_file(tmp_path / "new.bin", new)
    path = "data\\levels/level1.dat"
    single = ToolRun([*korvane_cmd, "by-korvane.img", path, "new.bin"], cwd=str(tmp_path)).result(120)
    assert single[2] == 0
    out, err, status = patch("--", "cd.img", path, "new.bin")
    assert (out, err, status) == ("", progress_lines(path, delta, new_length != 4000), 0)
    assert read_bytes(tmp_path / "cd.img") == read_bytes(tmp_path / "by-korvane.img")
    assert not (tmp_path / "korvane.$").exists()
    result = read_bytes(tmp_path / "cd.img")
    assert read_file(raw_to_iso(result) if raw else result, "/DATA/LEVELS/LEVEL1.DAT;1") == new


@pytest.mark.parametrize("path, newfile, data, text", [
    ("NOPE.TXT", "new.bin", None, "File not found in the CD image"),
    ("README.TXT", "missing.bin", None, "File open error"),
    ("README.TXT", "new.bin", b"not an image" * 4000, "File is not a valid supported image"),
], ids=["not-found", "no-new-data", "not-an-image"])
def test_replacement_refusals_leave_the_image(patch, tmp_path, path, newfile, data, text):
    image = data if data is not None else build_iso(FILES)
    write_file(tmp_path / "cd.iso", image)
    write_file(tmp_path / "new.bin", b"n" * 5000)
    out, err, status = patch("cd.iso", path, newfile)
    assert (out, err, status) == ("", "korvane-patch: %s: %s\n" % (path, text), 1)
    assert read_bytes(tmp_path / "cd.iso") == image
    assert not (tmp_path / "korvane.$").exists()


# ---- The manual page -----------------------------------------------------------

@pytest.mark.parametrize("lint", [
    ["groff", "-man", "-Tutf8", "-ww", "-z"],
    ["mandoc", "-Tlint", "-Wwarning"],
], ids=["groff", "mandoc"])
def test_manual_page_formats_without_warnings(lint, tmp_path):
    if shutil.which(lint[0]) is None:
        pytest.skip("%s is not installed" % lint[0])
    page = tmp_path / "korvane-patch.1"
    page.write_text((ROOT / "doc" / "korvane-patch.1.in").read_text().replace("@PROJECT_VERSION@", VERSION))
    done = subprocess.run(lint + [str(page)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert done.returncode == 0 and done.stdout == "", done.stdout


def test_help_and_manual_page_name_the_columns_and_values(patch):
    page = (ROOT / "doc" / "korvane-patch.1.in").read_text()
    out, _, _ = patch("--help")
    for text in (out, page):
        for word in ("filled", "emptied", "grown", "shrunk", "same", "form", "UDF name"):
            assert word in text, word
    assert ",".join(HEADER) in page.replace("\\-", "-")
    # Each option is an item of the list once.
    items = re.findall(r"^\.TP\n\.BI? (\S+)", page, re.M)
    assert len(items) == len(set(items)) and "\\-\\-list" in items


@pytest.mark.parametrize("tool", ["genisoimage", "xorriso"])
def test_long_rock_ridge_names_from_continuation_areas(patch, tmp_path, tool):
    # Names this long do not fit the record: their NM entries go on in a
    # continuation area (CE); Joliet cuts them short, or leaves a file out
    # whose Joliet path grows too long.
    names = ["%d," % i + "n" * 180 + ".txt" for i in range(3)] + ["d" * 150 + "/" + "f" * 200]
    write_file(tmp_path / "cd.iso", build_iso({name: name.encode() for name in names}, tool=tool,
                                              rock_ridge=True, joliet=True))
    out, err, status = patch("--list", "--csv", "cd.iso")
    assert (err, status) == ("", 0)
    rows = list(csv.reader(io.StringIO(out)))[1:]
    assert sorted(row[5] for row in rows[1:]) == sorted(["d" * 150, "f" * 200] + names[:3])
    _, joliet_extents = pycdlib_tree(tmp_path / "cd.iso")
    joliet_path = {"/": ""}
    listed = {}
    for row in rows[1:]:
        joliet_path[row[0]] = joliet_path[os.path.dirname(row[0])] + "/" + row[6]
        if row[1] == "file" and row[6]:
            listed[joliet_path[row[0]]] = int(row[2])
    assert listed == joliet_extents and len(listed) >= 3
