"""A power cut right after "Done": the image's file system, a loop-mounted
XFS or ext4 (noauto_da_alloc, so nothing is flushed on a rename for us) is
shut down the moment the run ends, with its log flushed or not, then mounted
again. A run that said "Done" must find its new image there, in place, after
a rebuild in the working directory and after a copy from another file
system. A file system lost in the middle of a rebuild leaves the old image
or the new one, never a part, and a flush that fails is a write error, never
"Done" (after a rebuild, with the old image left). Root only."""

import contextlib
import os
import random
import shutil
import subprocess
import time

import pytest

from conftest import RUN_TIMEOUT
from fixtures import BANNER, failure_stdout, phase_lines, success_stdout
from fixtures.images import find_record, read_bytes, write_file
from fixtures.isobuild import SECTOR, File, build, rebuild_problems
from fixtures.mounts import loop_file_system, need_tools, thin_file_system
from fixtures.platform import RUNNER, console_text, windows_skip
from fixtures.raw import RAW_SECTOR, iso_to_raw


def data(n, seed):
    return random.Random(seed).randbytes(n)


OLD = build([File("A.BIN", data(3000, 1)), File("B.BIN", data(2_000_000, 2)),
             File("C.BIN", data(5000, 3))]).data
CHANGES = {           # file, new data, change in sectors
    "in-place": ("/C.BIN", data(4500, 4), 0),
    "rebuild": ("/A.BIN", data(100_000, 5), 47),
    "cross-device": ("/A.BIN", data(100_000, 5), 47),
}
FILE_ERRORS = ("File write error", "File read error", "File close error", "File create error",
               "Rename file error", "Remove file error")
# Written without a flush just before each shutdown: when it survives, the
# kernel wrote everything back in time and the round proves nothing.
CONTROL = data(256 * 1024, 6)


@pytest.fixture(params=["xfs", "ext4"])
def crash_fs(request, tmp_path):
    need_tools("xfs_io")
    options = "noauto_da_alloc" if request.param == "ext4" else ""
    where = tmp_path / "fs"
    where.mkdir()
    with loop_file_system(where, request.param, options, size_mib=300) as fs:
        yield fs


def sync_file_system(path):
    # That file system only: a global sync from one test would write back
    # another test's data just before its shutdown.
    subprocess.run(["sync", "-f", str(path)], check=True, timeout=120)


def shut_down(mount_point, log):
    # The same ioctl shuts ext4 down; -f flushes the log first.
    command = "shutdown -f" if log == "log-flushed" else "shutdown"
    done = subprocess.run(["xfs_io", "-x", "-c", command, str(mount_point)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    assert done.returncode == 0 and not done.stdout, done.stdout


def reference(run, tmp_path, old, iso_path, new_data, delta, size):
    """The new image made on a file system nobody crashes."""
    where = tmp_path / "reference"
    where.mkdir()
    image = write_file(where / "cd.img", old)
    result = run(image, iso_path, write_file(where / "new.dat", new_data))
    assert result == (success_stdout(delta, True), 0)
    expected = read_bytes(image)
    assert rebuild_problems(old, expected, iso_path, new_data, sector_size=size) == []
    return expected


def difference(got, expected, size):
    """None when equal, else where the first difference lies."""
    if got == expected:
        return None
    at = next((i for i in range(0, min(len(got), len(expected)), size)
               if got[i:i + size] != expected[i:i + size]), min(len(got), len(expected)))
    return "%d bytes, expected %d; first different sector: %d" % (len(got), len(expected), at // size)


@pytest.mark.parametrize("log", ["log-flushed", "log-lost"])
@pytest.mark.parametrize("layout", ["iso", "raw"])
@pytest.mark.parametrize("mode", ["in-place", "rebuild", "cross-device"])
def test_done_survives_a_crash(run, tmp_path, crash_fs, mode, layout, log):
    old = OLD if layout == "iso" else iso_to_raw(OLD)
    size = SECTOR if layout == "iso" else RAW_SECTOR
    iso_path, new_data, delta = CHANGES[mode]
    expected = reference(run, tmp_path, old, iso_path, new_data, delta, size)
    newfile = write_file(tmp_path / "new.dat", new_data)
    image_dir = os.path.join(crash_fs.path, "images")
    image = os.path.join(image_dir, "cd.img")
    control = os.path.join(crash_fs.path, "control")

    # A round in which the kernel happened to write everything back shows
    # nothing; another follows a moment later, once that writeback is over.
    for attempt in range(4):
        time.sleep(0.5 * attempt)
        shutil.rmtree(image_dir, ignore_errors=True)
        os.mkdir(image_dir)
        write_file(image, old)
        sync_file_system(image)         # the old image is safe before the run
        cwd = tmp_path / "cwd" if mode == "cross-device" else image_dir
        os.makedirs(cwd, exist_ok=True)

        result = run(image, iso_path, newfile, cwd=cwd)
        assert result == (success_stdout(delta, True), 0)
        if os.path.exists(control):
            os.unlink(control)          # rewriting a truncated file is flushed on close
        write_file(control, CONTROL)
        shut_down(crash_fs.path, log)
        crash_fs.remount()

        assert difference(read_bytes(image), expected, size) is None
        assert os.listdir(image_dir) == ["cd.img"]
        if not os.path.exists(control) or read_bytes(control) != CONTROL:
            return
    pytest.skip("data nobody flushed survived every shutdown: no crash could be simulated")


def test_file_system_lost_during_a_rebuild(run, korvane_bin, tmp_path, crash_fs):
    # The disk goes away while korvane.$ is written beside the image: the
    # run fails with one line, and the image found afterwards is whole.
    old = build([File("A.BIN", data(3000, 1)), File("B.BIN", data(64 << 20, 7))]).data
    iso_path, new_data, delta = CHANGES["rebuild"]
    expected = reference(run, tmp_path, old, iso_path, new_data, delta, SECTOR)
    image_dir = os.path.join(crash_fs.path, "images")
    os.mkdir(image_dir)
    image = write_file(os.path.join(image_dir, "cd.img"), old)
    sync_file_system(image)
    newfile = write_file(tmp_path / "new.dat", new_data)
    temporary = os.path.join(image_dir, "korvane.$")

    proc = subprocess.Popen([*RUNNER, korvane_bin, image, iso_path, str(newfile)], cwd=image_dir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        while proc.poll() is None and not (os.path.exists(temporary) and os.path.getsize(temporary)):
            time.sleep(0.001)
        shut_down(crash_fs.path, "log-lost")
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    crash_fs.remount()

    out = console_text(out)
    assert proc.returncode == 1, "the run ended before the shutdown:\n" + out
    assert out.startswith(BANNER) and err == b""
    lines = out[len(BANNER):].splitlines()
    assert lines[:-1] == phase_lines(delta, True)[:len(lines) - 1]
    assert lines[-1] in FILE_ERRORS, out
    after = read_bytes(image)
    assert after == old or after == expected


THIN_OLD = build([File("A.BIN", data(3000, 1)), File("B.BIN", data(8 << 20, 8))]).data


@contextlib.contextmanager
def image_on_a_thin_disk(tmp_path, fs_type):
    """(thin file system, image directory, image) with THIN_OLD in the image,
    flushed; ext4 mounted noauto_da_alloc."""
    options = "noauto_da_alloc" if fs_type == "ext4" else ""
    with thin_file_system(tmp_path, fs_type, options) as fs:
        image_dir = os.path.join(fs.path, "images")
        os.mkdir(image_dir)
        image = write_file(os.path.join(image_dir, "cd.img"), THIN_OLD)
        sync_file_system(image)
        yield fs, image_dir, image


@pytest.mark.parametrize("fs_type", ["xfs", "ext4"])
@pytest.mark.parametrize("mode", ["rebuild", "cross-device"])
def test_a_failed_flush_is_a_write_error(run, tmp_path, fs_type, mode):
    # The disk under the file system is full: every write of the run lands
    # in memory, and only flushing the new image reveals that it cannot
    # reach the disk. The old image must stay, with nothing beside it.
    iso_path, new_data, delta = CHANGES[mode]
    newfile = write_file(tmp_path / "new.dat", new_data)
    with image_on_a_thin_disk(tmp_path, fs_type) as (fs, image_dir, image):
        cwd = tmp_path / "cwd" if mode == "cross-device" else image_dir
        os.makedirs(cwd, exist_ok=True)
        fs.starve(1024)
        try:
            result = run(image, iso_path, newfile, cwd=cwd)
        finally:
            fs.feed()
        fs.remount()

        assert result == (failure_stdout("File write error", phase_lines(delta, True)), 1)
        assert read_bytes(image) == THIN_OLD
        assert sorted(set(os.listdir(image_dir)) - {"korvane.$"}) == ["cd.img"]


def physical_ranges(path, start, length):
    """(offset, length) in bytes on the file system's device of the part of
    the file at path from start for length bytes, from filefrag's map."""
    done = subprocess.run(["filefrag", "-v", "-b1024", str(path)], stdout=subprocess.PIPE, check=True,
                          text=True, timeout=60)
    ranges = []
    for line in done.stdout.splitlines():
        fields = line.replace(":", " ").replace("..", " ").split()
        if len(fields) < 6 or not fields[0].isdigit():
            continue
        logical, physical, count = int(fields[1]) << 10, int(fields[3]) << 10, int(fields[5]) << 10
        lo, hi = max(logical, start), min(logical + count, start + length)
        if lo < hi:
            ranges.append((physical + lo - logical, hi - lo))
    assert sum(n for _, n in ranges) == length, done.stdout
    return ranges


@pytest.mark.parametrize("fs_type", ["xfs", "ext4"])
def test_a_failed_flush_in_place_is_a_write_error(run, tmp_path, fs_type):
    # The disk under the file system gave up the blocks that hold B.BIN's
    # data and has no room to take them back: the new data lands in memory
    # and only the flush finds that it cannot reach the disk. That run must
    # not say "Done".
    need_tools("filefrag", "fallocate")
    b = find_record(THIN_OLD, "/B.BIN;1")
    newfile = write_file(tmp_path / "new.dat", data(b.size, 9))
    with image_on_a_thin_disk(tmp_path, fs_type) as (fs, image_dir, image):
        backing = os.path.join(fs.backing_mount, "%s.fs" % fs_type)
        for offset, length in physical_ranges(image, b.lba * SECTOR, b.size):
            subprocess.run(["fallocate", "--punch-hole", "--offset", str(offset), "--length", str(length),
                            backing], check=True, timeout=60)
        fs.starve(256)
        try:
            result = run(image, "/B.BIN", newfile, cwd=image_dir)
        finally:
            fs.feed()

        assert result == (failure_stdout("File write error", phase_lines(0, False)), 1)
        assert os.listdir(image_dir) == ["cd.img"]
