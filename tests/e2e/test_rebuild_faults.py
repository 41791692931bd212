"""The rebuild when the world gets in the way: a full disk, a working
directory on another file system, and whatever already carries the name of
the temporary image (an old file, a symbolic link, the image itself)."""

import os
import random
import shutil
import subprocess
import tempfile

import pytest

from fixtures import failure_stdout, success_stdout
from fixtures.images import read_bytes, write_file
from fixtures.isobuild import RAW_SECTOR, SECTOR, File, build, rebuild_problems
from fixtures.platform import WINDOWS, windows_skip
from fixtures.raw import iso_to_raw

TEMP_NAME = "korvane.$"
SAME_FILE_REFUSED = "Temporal image is the CD image"
WRITE_FAILURES = ("File write error", "File close error")


def data(n, seed):
    return random.Random(seed).randbytes(n)


def small_image(kind="iso"):
    """A.BIN in front of a larger B.BIN; growing A moves B."""
    built = build([File("A.BIN", data(3000, 1)), File("B.BIN", data(200_000, 2)),
                   File("C.BIN", data(10, 3))])
    return built, (built.data if kind == "iso" else iso_to_raw(built.data))


GROWN = data(100_000, 4)        # A.BIN: 2 sectors -> 49, delta 47
GROWN_DELTA = 47


def place(tmp_path, image_bytes, name="cd.img"):
    image_dir = tmp_path / "images"
    image_dir.mkdir(exist_ok=True)
    new_dir = tmp_path / "new"
    new_dir.mkdir(exist_ok=True)
    return (write_file(image_dir / name, image_bytes),
            write_file(new_dir / "new.dat", GROWN))


def assert_rebuilt(result, old, image, kind):
    assert result.returncode == 0, result.stdout
    assert result.stdout == success_stdout(GROWN_DELTA, True)
    size = SECTOR if kind == "iso" else RAW_SECTOR
    assert rebuild_problems(old, read_bytes(image), "/A.BIN", GROWN, sector_size=size) == []


# ---------------------------------------------------------------------------
# Disk full: the temporary image cannot grow, the image stays as it was

@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("where", ["previous-sectors", "file-data", "next-sectors", "last-block"])
def test_disk_full_during_the_rebuild_leaves_the_image(run, tmp_path, kind, where):
    built, old = small_image(kind)
    size = SECTOR if kind == "iso" else RAW_SECTOR
    file_lba = built.files["/A.BIN"].lba
    before = file_lba * size
    new_end = before + -(-len(GROWN) // SECTOR) * size
    total = len(old) + GROWN_DELTA * size
    limit = {"previous-sectors": before // 2,
             "file-data": (before + new_end) // 2,
             "next-sectors": (new_end + total) // 2,
             "last-block": total - 1024}[where]
    image, newfile = place(tmp_path, old)

    result = run(image, "/A.BIN", newfile, fsize_blocks=limit // 1024)

    assert result.returncode == 1, result.stdout
    lines = result.stdout.splitlines()
    assert lines[-1] in WRITE_FAILURES
    assert lines[-2] == {"previous-sectors": "- updating previous data sectors",
                         "file-data": "- updating file data"}.get(where, "- updating next data sectors")
    assert read_bytes(image) == old


# ---------------------------------------------------------------------------
# Installing the new image under the image's name

@pytest.mark.parametrize("spelled", ["absolute", "relative", "bare-name"])
def test_the_new_image_takes_the_name_as_given(run, tmp_path, spelled):
    _, old = small_image()
    cwd = tmp_path / "images" if spelled == "bare-name" else tmp_path
    image, newfile = place(tmp_path, old)
    arg = {"absolute": image, "relative": "images/cd.img", "bare-name": "cd.img"}[spelled]
    os.chmod(image, 0o640)

    result = run(arg, "/A.BIN", newfile, cwd=cwd)

    assert_rebuilt(result, old, image, "iso")
    assert os.listdir(tmp_path / "images") == ["cd.img"]
    if not WINDOWS:  # no POSIX mode bits there
        assert os.stat(image).st_mode & 0o7777 == 0o640


@windows_skip("Unix symbolic links (wine hides them)")
@pytest.mark.parametrize("mode", ["in-place", "resize"])
def test_an_image_named_through_a_symbolic_link(run, tmp_path, workdir, mode):
    # In place writes through the link; a resize puts the new image where
    # the link was, and the file it named keeps the old contents.
    built, old = small_image()
    image, newfile = place(tmp_path, old)
    link = tmp_path / "images" / "link.img"
    os.symlink("cd.img", link)
    new_data = GROWN if mode == "resize" else data(4000, 7)     # 2 sectors stay 2
    write_file(newfile, new_data)

    result = run(link, "/A.BIN", newfile, cwd=workdir)

    if mode == "resize":
        assert_rebuilt(result, old, str(link), "iso")
        assert not os.path.islink(link)
        assert read_bytes(image) == old
    else:
        assert result == (success_stdout(0, True), 0)
        assert os.path.islink(link)
        assert rebuild_problems(old, read_bytes(image), "/A.BIN", new_data) == []
    assert sorted(os.listdir(tmp_path / "images")) == ["cd.img", "link.img"]
    assert os.listdir(workdir) == []


@pytest.fixture
def shm_dir():
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no /dev/shm")
    path = tempfile.mkdtemp(prefix="korvane-cwd-", dir="/dev/shm")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.mark.parametrize("spelled", ["absolute", "relative"])
@pytest.mark.parametrize("kind", ["iso", "raw"])
def test_install_across_file_systems(run, tmp_path, shm_dir, kind, spelled):
    _, old = small_image(kind)
    image, newfile = place(tmp_path, old)
    if os.stat(shm_dir).st_dev == os.stat(image).st_dev:
        pytest.skip("/dev/shm is on the image's file system here")
    arg = image if spelled == "absolute" else os.path.relpath(image, shm_dir)
    os.chmod(image, 0o640)

    result = run(arg, "/A.BIN", newfile, cwd=shm_dir)

    assert_rebuilt(result, old, image, kind)
    assert os.listdir(os.path.dirname(image)) == ["cd.img"]
    assert os.listdir(shm_dir) == []
    if not WINDOWS:  # no POSIX mode bits there
        assert os.stat(image).st_mode & 0o7777 == 0o640


@pytest.fixture
def small_fs(tmp_path):
    """A 400 KiB tmpfs of its own (needs the right to mount)."""
    mount_point = tmp_path / "small-fs"
    mount_point.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=400k", "tmpfs", str(mount_point)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    yield mount_point
    subprocess.run(["umount", str(mount_point)], check=True)


def test_copy_into_a_full_image_directory_keeps_both_images(run, tmp_path, small_fs, workdir):
    # The working directory has room for the new image, the image's own file
    # system has not: the copy fails, its partial file goes, both images stay.
    built = build([File("A.BIN", data(3000, 1)), File("B.BIN", data(300_000, 2))])
    image = write_file(small_fs / "cd.img", built.data)
    newfile = write_file(tmp_path / "new.dat", GROWN)

    result = run(image, "/A.BIN", newfile, cwd=workdir)

    assert result.returncode == 1, result.stdout
    assert result.stdout.splitlines()[-1] in WRITE_FAILURES
    assert read_bytes(image) == built.data
    assert os.listdir(small_fs) == ["cd.img"]
    assert rebuild_problems(built.data, read_bytes(workdir / TEMP_NAME), "/A.BIN", GROWN) == []


# ---------------------------------------------------------------------------
# What already carries the temporary image's name

def test_an_existing_temporary_file_is_replaced(run, tmp_path, workdir):
    _, old = small_image()
    image, newfile = place(tmp_path, old)
    write_file(workdir / TEMP_NAME, data(3_000_000, 5))     # longer than the result

    result = run(image, "/A.BIN", newfile, cwd=workdir)

    assert_rebuilt(result, old, image, "iso")
    assert not os.path.lexists(workdir / TEMP_NAME)


@windows_skip("a name stays taken while a file under it is open, so korvane.$ cannot be made anew "
              "while it is the new data (the run refuses it)")
def test_new_data_named_like_the_temporary_image(run, tmp_path, workdir):
    # The new data file is open before its name is taken for the new image:
    # the data still comes from the file the user named.
    _, old = small_image()
    image, _ = place(tmp_path, old)
    write_file(workdir / TEMP_NAME, GROWN)

    result = run(image, "/A.BIN", TEMP_NAME, cwd=workdir)

    assert_rebuilt(result, old, image, "iso")
    assert os.listdir(workdir) == []


@windows_skip("Unix symbolic links (wine hides them)")
@pytest.mark.parametrize("target", ["victim-file", "missing-file", "directory"])
def test_a_symlink_named_like_the_temporary_image_is_not_followed(run, tmp_path, workdir, target):
    _, old = small_image()
    image, newfile = place(tmp_path, old)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    victim = elsewhere / "victim"
    if target == "victim-file":
        write_file(victim, b"precious")
    elif target == "directory":
        victim.mkdir()
    os.symlink(victim, workdir / TEMP_NAME)

    result = run(image, "/A.BIN", newfile, cwd=workdir)

    assert_rebuilt(result, old, image, "iso")
    assert not os.path.lexists(workdir / TEMP_NAME)
    if target == "victim-file":
        assert read_bytes(victim) == b"precious"
    elif target == "directory":
        assert os.listdir(victim) == []
    else:
        assert not os.path.lexists(victim)


def test_a_symlink_to_the_image_itself_does_not_destroy_it(run, tmp_path, workdir):
    # Either refusing or rebuilding is sound; emptying the image is not.
    _, old = small_image()
    image, newfile = place(tmp_path, old)
    os.symlink(image, workdir / TEMP_NAME)

    result = run(image, "/A.BIN", newfile, cwd=workdir)

    if result.returncode == 0:
        assert_rebuilt(result, old, image, "iso")
    else:
        assert result.stdout == failure_stdout(SAME_FILE_REFUSED)
        assert read_bytes(image) == old


@pytest.mark.parametrize("how", ["image-named-so", "hard-link"])
def test_the_image_as_the_temporary_file_is_refused(run, tmp_path, workdir, how):
    _, old = small_image()
    newfile = write_file(tmp_path / "new.dat", GROWN)
    if how == "image-named-so":
        image = write_file(workdir / TEMP_NAME, old)
        arg = TEMP_NAME
    else:
        image = write_file(tmp_path / "cd.img", old)
        os.link(image, workdir / TEMP_NAME)
        arg = image

    result = run(arg, "/A.BIN", newfile, cwd=workdir)

    assert result.returncode == 1
    assert result.stdout == failure_stdout(SAME_FILE_REFUSED)
    assert read_bytes(image) == old
    if how == "hard-link":
        assert os.path.samefile(workdir / TEMP_NAME, image)


def test_an_image_named_like_the_temporary_file_elsewhere_is_rebuilt(run, tmp_path, workdir):
    _, old = small_image()
    image, newfile = place(tmp_path, old, name=TEMP_NAME)

    result = run(image, "/A.BIN", newfile, cwd=workdir)

    assert_rebuilt(result, old, image, "iso")
    assert os.listdir(workdir) == []


def test_same_sector_count_on_an_image_named_like_the_temporary_file(run, workdir):
    built, old = small_image()
    write_file(workdir / TEMP_NAME, old)
    new_data = data(4000, 6)            # 2 sectors, like the old A.BIN
    write_file(workdir / "new.dat", new_data)

    result = run(TEMP_NAME, "/A.BIN", "new.dat", cwd=workdir)

    assert result.returncode == 0, result.stdout
    assert result.stdout == success_stdout(0, True)
    after = read_bytes(workdir / TEMP_NAME)
    lba = built.files["/A.BIN"].lba
    assert after[lba * SECTOR:lba * SECTOR + len(new_data)] == new_data
    assert len(after) == len(old)
