"""What only a Windows build meets: drive letters and backslashes, names
beyond one UTF-16 unit, wildcards expanded by the start-up code, another
program holding the image or korvane.$ (through its sharing mode), a
read-only leftover korvane.$, a leftover korvane.$ that is a link (wine
shows a Unix symbolic link as the file it names), an image with another
hard link, and a closed standard output. These run against the MinGW build
under wine, whose drive Z: is the Unix root."""

import os
import subprocess
from pathlib import Path

import pytest

from conftest import RUN_TIMEOUT
from fixtures import BANNER, failure_stdout, phase_lines, success_stdout, summary_lines
from fixtures.images import build_iso, read_bytes, write_file
from fixtures.isobuild import rebuild_problems
from fixtures.platform import RUNNER, START_ATTEMPTS, ToolRun, never_started, windows_only

pytestmark = windows_only("Win32 paths, sharing modes and start-up code")

TEMP_NAME = "korvane.$"
FILES = {"A.BIN": bytes(range(256)) * 12, "Z.BIN": b"z" * 2000}   # A.BIN: 2 sectors
GROWN = bytes(reversed(range(256))) * 40                           # 5 sectors
SAME = b"s" * 4000                                                 # still 2 sectors


def drive_path(path):
    """The Windows name of a Unix path: drive Z: and backslashes."""
    return "Z:" + str(path).replace("/", "\\")


def placed(tmp_path, new_data):
    old = build_iso(FILES)
    image = write_file(tmp_path / "cd.iso", old)
    newfile = write_file(tmp_path / "new.dat", new_data)
    return old, image, newfile


def check_replaced(old, image, new_data):
    assert rebuild_problems(old, read_bytes(image), "/A.BIN", new_data) == []


@pytest.fixture
def holder(korvane_bin):
    """Starts korvane_hold_file on a path, for reading or reading and
    writing, with a sharing mode, and waits until it has the file; the
    holders are stopped at the end of the test."""
    program = Path(korvane_bin).parent / "tests" / "korvane_hold_file.exe"
    if not program.exists():
        pytest.fail("%s is missing: build the tests of the Windows build" % program)
    started = []

    def hold(path, access, sharing):
        # A holder wine never started is started again, as the tool's runs are.
        for attempt in range(1, START_ATTEMPTS + 1):
            proc = subprocess.Popen([*RUNNER, str(program), drive_path(path), access, sharing],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            started.append(proc)
            if proc.stdout.readline().strip() == b"held":
                return proc
            _, err = proc.communicate(timeout=60)
            if attempt == START_ATTEMPTS or not never_started(proc.returncode, err):
                pytest.fail("korvane_hold_file never held %s: %s" % (path, err.decode("latin-1")))
        return None

    yield hold
    for proc in started:
        proc.stdin.close()
        proc.wait(timeout=60)


@pytest.mark.parametrize("new_data,delta", [(SAME, 0), (GROWN, 3)], ids=["in-place", "resize"])
def test_paths_with_a_drive_letter_and_backslashes(run, tmp_path, workdir, new_data, delta):
    old, image, newfile = placed(tmp_path, new_data)

    result = run(drive_path(image), "\\A.BIN", drive_path(newfile), cwd=workdir)

    assert result == (success_stdout(delta, True), 0)
    check_replaced(old, image, new_data)
    assert os.listdir(workdir) == []
    assert sorted(os.listdir(tmp_path)) == ["cd.iso", "new.dat"]


def test_install_across_volumes_beside_an_image_named_with_backslashes(run, tmp_path, other_fs_dir):
    # The working directory is on another volume: the new image is copied
    # next to the image first, found by the backslash path's directory.
    old, image, newfile = placed(tmp_path, GROWN)
    os.chmod(image, 0o444)

    result = run(drive_path(image), "/A.BIN", drive_path(newfile), cwd=other_fs_dir)

    assert result == (success_stdout(3, True), 0)
    check_replaced(old, image, GROWN)
    assert os.stat(image).st_mode & 0o222 == 0
    assert sorted(n for n in os.listdir(tmp_path) if n != other_fs_dir.name) == ["cd.iso", "new.dat"]
    assert os.listdir(other_fs_dir) == []


@pytest.mark.parametrize("image_name,new_name", [
    ("日本語のイメージ.iso", "新しい.bin"),
    ("disc \U0001F4BF.iso", "data \U0001F600.bin"),      # two UTF-16 units each
], ids=["cjk", "beyond-the-bmp"])
def test_names_beyond_latin_letters(run, workdir, image_name, new_name):
    old = build_iso(FILES)
    write_file(workdir / image_name, old)
    write_file(workdir / new_name, GROWN)

    result = run(image_name, "/A.BIN", new_name, cwd=workdir)

    assert result == (success_stdout(3, True), 0)
    check_replaced(old, workdir / image_name, GROWN)
    assert sorted(os.listdir(workdir)) == sorted([image_name, new_name])


def test_wildcards_are_expanded_by_the_start_up_code(run, workdir):
    old = build_iso(FILES)
    write_file(workdir / "cd.iso", old)
    write_file(workdir / "new-data.bin", GROWN)

    result = run("c?.iso", "/A.BIN", "new*.bin", cwd=workdir)

    assert result == (success_stdout(3, True), 0)
    check_replaced(old, workdir / "cd.iso", GROWN)


@pytest.mark.parametrize("sharing", ["none", "read"])
@pytest.mark.parametrize("new_data", [SAME, GROWN], ids=["in-place", "resize"])
def test_an_image_another_program_holds_is_refused(run, holder, tmp_path, workdir, sharing, new_data):
    # The holder may write to it: the run cannot have it to itself.
    old, image, newfile = placed(tmp_path, new_data)
    holder(image, "read-write", sharing)

    result = run(image, "/A.BIN", newfile, cwd=workdir)

    assert result == (failure_stdout("CD image in use by another run"), 1)
    assert read_bytes(image) == old
    assert os.listdir(workdir) == []


def test_an_image_opened_elsewhere_during_the_rebuild_is_not_replaced(run, holder, tmp_path, workdir):
    # A reader that lets others write and delete, as a viewer might: the run
    # goes ahead, but Windows replaces no file that is open, so the install
    # waits for it briefly and then gives up, leaving the old image.
    old, image, newfile = placed(tmp_path, GROWN)
    holder(image, "read", "all")

    result = run(image, "/A.BIN", newfile, cwd=workdir)

    assert result == (failure_stdout("CD image in use by another run", phase_lines(3, True)), 1)
    assert read_bytes(image) == old


def test_a_korvane_file_another_program_holds_is_left_alone(run, holder, tmp_path, workdir):
    old, image, newfile = placed(tmp_path, GROWN)
    leftover = write_file(workdir / TEMP_NAME, b"someone else's")
    holder(leftover, "read-write", "read")

    result = run(image, "/A.BIN", newfile, cwd=workdir)

    assert result == (failure_stdout("Temporal image in use by another run", phase_lines(3, True)[:1]), 1)
    assert read_bytes(image) == old
    assert read_bytes(leftover) == b"someone else's"


def test_a_read_only_leftover_korvane_file_is_replaced(run, tmp_path, workdir):
    old, image, newfile = placed(tmp_path, GROWN)
    leftover = write_file(workdir / TEMP_NAME, b"x" * 5000)
    os.chmod(leftover, 0o444)            # wine shows it as FILE_ATTRIBUTE_READONLY

    result = run(image, "/A.BIN", newfile, cwd=workdir)

    assert result == (success_stdout(3, True), 0)
    check_replaced(old, image, GROWN)
    assert os.listdir(workdir) == []


@pytest.mark.parametrize("workdir_on", ["same-volume", "other-volume"])
def test_an_image_with_another_name_is_said_to_keep_the_old_image_there(run, tmp_path, workdir, other_fs_dir,
                                                                       workdir_on):
    # The new image is a new file: the image's other hard link keeps the old one.
    old, image, newfile = placed(tmp_path, GROWN)
    twin = tmp_path / "twin.iso"
    os.link(image, twin)
    cwd = workdir if workdir_on == "same-volume" else other_fs_dir
    lines = phase_lines(3, True)
    lines.insert(lines.index("- removing old image"), "- the image's other names keep the old image")

    result = run(drive_path(image), "/A.BIN", newfile, cwd=cwd)

    assert result == (BANNER + "".join(line + "\n" for line in lines + summary_lines(3) + ["", "Done"]), 0)
    check_replaced(old, image, GROWN)
    assert read_bytes(twin) == old
    assert os.listdir(cwd) == []


def test_a_read_only_image_stays_read_only_after_a_resize(run, tmp_path, workdir):
    old, image, newfile = placed(tmp_path, GROWN)
    os.chmod(image, 0o444)

    result = run(image, "/A.BIN", newfile, cwd=workdir)

    assert result == (success_stdout(3, True), 0)
    check_replaced(old, image, GROWN)
    assert os.stat(image).st_mode & 0o222 == 0


@pytest.mark.parametrize("target", ["user-file", "same-name-elsewhere", "missing-file", "directory"])
def test_a_leftover_korvane_link_refuses_the_rebuild(run, tmp_path, workdir, target):
    # Under wine the link looks like the file it names, so only the name its
    # handle reports gives it away; removing it would remove that file.
    old, image, newfile = placed(tmp_path, GROWN)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    victim = elsewhere / ("korvane.$" if target == "same-name-elsewhere" else "victim")
    if target == "directory":
        victim.mkdir()
        write_file(victim / "kept", b"kept")
    elif target != "missing-file":
        write_file(victim, b"the user's own data")
    os.symlink(victim, workdir / TEMP_NAME)

    result = run(image, "/A.BIN", newfile, cwd=workdir)

    assert result == (failure_stdout("File create error", phase_lines(3, True)[:1]), 1)
    assert read_bytes(image) == old
    assert os.readlink(workdir / TEMP_NAME) == str(victim)
    if target == "directory":
        assert os.listdir(victim) == ["kept"]
    elif target == "missing-file":
        assert not os.path.lexists(victim)
    else:
        assert read_bytes(victim) == b"the user's own data"
    assert os.listdir(workdir) == [TEMP_NAME]
    assert sorted(os.listdir(elsewhere)) == ([] if target == "missing-file" else [victim.name])


def test_a_leftover_korvane_hard_link_goes_and_its_other_name_keeps_the_data(run, tmp_path, workdir):
    # A hard link carries the name itself: removing it takes no data away.
    old, image, newfile = placed(tmp_path, GROWN)
    other = write_file(tmp_path / "other.dat", b"the user's own data")
    os.link(other, workdir / TEMP_NAME)

    result = run(image, "/A.BIN", newfile, cwd=workdir)

    assert result == (success_stdout(3, True), 0)
    check_replaced(old, image, GROWN)
    assert read_bytes(other) == b"the user's own data"
    assert os.listdir(workdir) == []


@pytest.mark.parametrize("path,new_data", [("/NO/SUCH.FILE", GROWN), ("/A.BIN", SAME), ("/A.BIN", GROWN)],
                         ids=["refusal", "in-place", "resize"])
def test_a_closed_standard_output_changes_nothing(korvane_cmd, tmp_path, workdir, path, new_data):
    # The banner cannot be written, so the run stops before it opens a file;
    # no file of the run ever receives the lines meant for the console.
    old, image, newfile = placed(tmp_path, new_data)
    cmd = ["sh", "-c", 'exec "$@" >&-', "sh", *korvane_cmd, str(image), path, str(newfile)]

    out, _, status = ToolRun(cmd, cwd=str(workdir)).result(RUN_TIMEOUT)

    assert (out, status) == (b"", 1)
    assert read_bytes(image) == old
    assert read_bytes(newfile) == new_data
    assert os.listdir(workdir) == []
