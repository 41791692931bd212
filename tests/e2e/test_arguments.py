"""Awkward command lines: file names that look like options or hold spaces,
quotes and non-ASCII bytes, the image given as its own new data, and files
or a working directory that the user may not read or write. (A directory
given as the image or the new data is covered in test_file_errors.py.)"""

import functools
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from fixtures import DATA_PHASE, failure_stdout, images, raw, success_stdout
from fixtures.hostile import patched, text
from fixtures.isobuild import pycdlib_contents, rebuild_problems
from fixtures.platform import RUNNER, WINDOWS, windows_skip

TEMP_NAME = "korvane.$"
OPEN_ERROR = "File open error"
CREATE_ERROR = "File create error"
DATA_PAST_END = "File data past the end of the CD image"
SECTOR = images.SECTOR

A_LEN = 3000
SAME_SECTORS = A_LEN - 1          # replaced in place
RESIZED = A_LEN + 3 * SECTOR      # rebuilt, three sectors more


@functools.lru_cache(maxsize=None)
def master():
    return images.build_iso({"A.BIN": text(A_LEN, 1), "Z.BIN": text(100, 2)})


def delta_for(new_len):
    return -(-new_len // SECTOR) - -(-A_LEN // SECTOR)


def check_replaced(old, after, new_data):
    if delta_for(len(new_data)):
        assert rebuild_problems(old, after, "/A.BIN", new_data) == []
    else:
        assert len(after) == len(old)
    contents = pycdlib_contents(after)
    assert contents["/A.BIN;1"] == new_data
    assert contents["/Z.BIN;1"] == text(100, 2)


# ---------------------------------------------------------------------------
# File names are taken as they come: no option parsing, no quoting rules

NAMES = [
    pytest.param("my cd image.iso", "new data.bin", id="spaces"),
    pytest.param("it's a \"cd\".iso", "'new'\".bin", id="quotes",
                 marks=windows_skip("names Windows forbids (double quotes)")),
    pytest.param(os.fsdecode(b"caf\xe9.iso"), os.fsdecode(b"\xff\xfe.bin"), id="bytes-not-utf8",
                 marks=windows_skip("names Windows cannot hold (bytes that are no UTF-16 text)")),
    pytest.param("Größe ü.iso", "données.bin", id="utf8"),
    pytest.param("-x.iso", "-n.bin", id="leading-dash"),
    pytest.param("--", "--help", id="double-dash-and-help"),
    pytest.param("-", "-v", id="single-dash"),
    pytest.param("a\\b$c*.iso", "$HOME?.bin", id="backslash-dollar-wildcards",
                 marks=windows_skip("names Windows forbids (a backslash is a separator, * and ? wildcards)")),
]


@pytest.mark.parametrize("new_len", [SAME_SECTORS, RESIZED], ids=["in-place", "resize"])
@pytest.mark.parametrize("image_name,new_name", NAMES)
def test_odd_file_names_relative_to_the_working_directory(run, workdir, image_name, new_name,
                                                           new_len):
    old = master()
    images.write_file(workdir / image_name, old)
    new_data = text(new_len, 3)
    images.write_file(workdir / new_name, new_data)

    result = run(image_name, "/A.BIN", new_name, cwd=workdir)

    assert result == (success_stdout(delta_for(new_len), True), 0)
    assert sorted(os.listdir(workdir)) == sorted([image_name, new_name])
    check_replaced(old, images.read_bytes(workdir / image_name), new_data)


@windows_skip("names Windows forbids (double quotes, bytes that are no UTF-16 text)")
@pytest.mark.parametrize("new_len", [SAME_SECTORS, RESIZED], ids=["in-place", "resize"])
def test_odd_absolute_paths(run, tmp_path, workdir, new_len):
    folder = tmp_path / "a folder with 'quotes', \"more\" and -dashes"
    folder.mkdir()
    old = master()
    image = images.write_file(folder / "-cd image.iso", old)
    new_data = text(new_len, 4)
    newfile = images.write_file(folder / os.fsdecode(b"-n\xe9w.bin"), new_data)

    result = run(image, "/A.BIN", newfile, cwd=workdir)

    assert result == (success_stdout(delta_for(new_len), True), 0)
    assert os.listdir(workdir) == []
    assert sorted(p.name for p in folder.iterdir()) == sorted([Path(image).name, Path(newfile).name])
    check_replaced(old, images.read_bytes(image), new_data)


# ---------------------------------------------------------------------------
# The image given as its own new data

@pytest.mark.parametrize("kind", ["iso", "raw"])
def test_image_as_its_own_new_data_in_a_resize(run, tmp_path, kind):
    """The rebuild reads the new data from the old image, which stays as it
    was until the new one takes its place."""
    old = master() if kind == "iso" else raw.iso_to_raw(master())
    image = images.write_file(tmp_path / "cd.img", old)

    result = run(image, "/Z.BIN", image)

    delta = -(-len(old) // SECTOR) - 1
    assert result == (success_stdout(delta, True), 0)
    size = SECTOR if kind == "iso" else raw.RAW_SECTOR
    assert rebuild_problems(old, images.read_bytes(image), "/Z.BIN", old, sector_size=size) == []


@pytest.mark.parametrize("kind", ["iso", "raw"])
def test_image_as_its_own_new_data_in_place(run, tmp_path, kind):
    """A.BIN's record is made to cover the whole image from LBA 0, so the
    image is written over itself: the 2048-byte image must come out as it
    went in; in the raw one the same byte count needs more user-data sectors
    than the image has."""
    iso = master()
    stored_len = len(iso) if kind == "iso" else len(iso) // SECTOR * raw.RAW_SECTOR
    rec = images.find_record(iso, "/A.BIN;1")
    bad = patched(iso, (rec.pos + 2, 0), (rec.pos + 10, stored_len))
    old = bad if kind == "iso" else raw.iso_to_raw(bad)
    image = images.write_file(tmp_path / "cd.img", old)

    result = run(image, "/A.BIN", image)

    if kind == "iso":
        assert result == (success_stdout(0, False), 0)
    else:
        assert result == (failure_stdout(DATA_PAST_END), 1)
    assert images.read_bytes(image) == old
    assert list(result.cwd.iterdir()) == []


# ---------------------------------------------------------------------------
# Permissions. Root is never refused by them, so these runs drop to an
# unprivileged user, on a copy of the binary in a directory it can reach.

NOBODY = 65534


@pytest.fixture
def as_nobody(korvane_bin):
    if WINDOWS:
        pytest.skip("not on Windows: runs the tool as another POSIX user, on POSIX mode bits")
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user with setpriv; "
                    "as root itself the permissions under test would not apply")
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv (util-linux) is not installed")
    base = Path(tempfile.mkdtemp(prefix="korvane-nobody-", dir="/tmp"))
    os.chmod(base, 0o755)
    binary = base / "korvane"
    shutil.copy(korvane_bin, binary)
    os.chmod(binary, 0o755)

    def run(args, cwd):
        done = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                               "--clear-groups", *RUNNER, str(binary), *map(str, args)],
                              cwd=str(cwd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        return done.stdout.decode("latin-1"), done.returncode

    run.base = base
    yield run
    shutil.rmtree(base, ignore_errors=True)


def owned_file(path, content, mode):
    images.write_file(path, content)
    os.chown(path, NOBODY, NOBODY)
    os.chmod(path, mode)
    return path


REBUILD_PHASES = [
    "- creating temporal image",
    "- updating previous data sectors",
    DATA_PHASE,
    "- updating next data sectors",
    "- updating file size",
    "- updating primary volume descriptor",
    "- updating path tables",
    "- updating entire TOCs",
    "- removing old image",
    "- renaming temporal image",
]

PERMISSION_CASES = [
    # (image mode, new data mode, image's directory and working directory
    #  writable, new length, stdout)
    pytest.param(0o644, 0o644, True, True, RESIZED, success_stdout(3, True), id="all-allowed-resize"),
    pytest.param(0o200, 0o644, True, True, SAME_SECTORS, failure_stdout(OPEN_ERROR),
                 id="image-unreadable"),
    pytest.param(0o444, 0o644, True, True, SAME_SECTORS, failure_stdout(OPEN_ERROR, [DATA_PHASE]),
                 id="image-read-only-in-place"),
    pytest.param(0o644, 0o200, True, True, SAME_SECTORS, failure_stdout(OPEN_ERROR),
                 id="new-data-unreadable"),
    pytest.param(0o644, 0o644, True, False, RESIZED,
                 failure_stdout(CREATE_ERROR, REBUILD_PHASES[:1]),
                 id="working-directory-read-only-resize"),
    # The new image could not take the old one's place: refused before the rebuild.
    pytest.param(0o644, 0o644, False, True, RESIZED, failure_stdout("Rename file error"),
                 id="image-directory-read-only-resize"),
]


@pytest.mark.parametrize("image_mode,new_mode,files_writable,cwd_writable,new_len,stdout",
                         PERMISSION_CASES)
def test_permissions(as_nobody, image_mode, new_mode, files_writable, cwd_writable, new_len,
                     stdout):
    old = master()
    files = as_nobody.base / "files"
    cwd = as_nobody.base / "cwd"
    for folder, writable in ((files, files_writable), (cwd, cwd_writable)):
        folder.mkdir()
        os.chmod(folder, 0o777 if writable else 0o755)      # owned by root
    image = owned_file(files / "cd.iso", old, image_mode)
    new_data = text(new_len, 5)
    newfile = owned_file(files / "new.bin", new_data, new_mode)
    done = "Done" in stdout

    assert as_nobody([image, "/A.BIN", newfile], cwd) == (stdout, 0 if done else 1)

    after = images.read_bytes(image)
    assert os.stat(image).st_mode & 0o7777 == image_mode
    assert sorted(os.listdir(files)) == ["cd.iso", "new.bin"]
    if done:
        check_replaced(old, after, new_data)
    else:
        assert after == old
    assert os.listdir(cwd) == []
