"""A run stopped from outside: a file size limit whose signal nobody ignored,
SIGINT, SIGTERM or SIGHUP during the copy of a new image to another file
system, and kills at random moments of a rebuild. The image is always whole:
the old one or the new one."""

import os
import platform
import random
import re
import signal
import subprocess
import time

import pytest

from conftest import RUN_TIMEOUT
from fixtures import DATA_PHASE, REBUILD_PHASES_BEFORE_DATA, failure_stdout, phase_lines, success_stdout
from fixtures.images import read_bytes, write_file
from fixtures.isobuild import SECTOR, File, build, rebuild_problems
from fixtures.platform import RUNNER, console_text, windows_skip
from fixtures.raw import RAW_SECTOR, iso_to_raw
from test_patch_faults import STRACE, held_run, traced_calls


def data(n, seed):
    return random.Random(seed).randbytes(n)


GROWN = data(100_000, 4)        # A.BIN: 2 sectors -> 49
GROWN_DELTA = 47


def start(korvane_bin, image, path, newfile, cwd):
    return subprocess.Popen([*RUNNER, korvane_bin, str(image), path, str(newfile)], cwd=str(cwd),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


# ---------------------------------------------------------------------------
# `ulimit -f` with SIGXFSZ left at its default action, which kills

@windows_skip("ulimit (Windows has no file size limit; under wine SIGXFSZ ends the process)")
@pytest.mark.parametrize("layout", ["iso", "raw"])
@pytest.mark.parametrize("mode", ["in-place", "rebuild"])
def test_file_size_limit_ends_in_a_write_error(run, tmp_path, layout, mode):
    built = build([File("A.BIN", data(3000, 1)), File("B.BIN", data(200_000, 2))])
    old = built.data if layout == "iso" else iso_to_raw(built.data)
    size = SECTOR if layout == "iso" else RAW_SECTOR
    image = write_file(tmp_path / "cd.img", old)
    if mode == "in-place":
        newfile = write_file(tmp_path / "new.dat", data(4000, 3))   # still 2 sectors
        progress = [DATA_PHASE]
    else:
        newfile = write_file(tmp_path / "new.dat", GROWN)
        progress = REBUILD_PHASES_BEFORE_DATA
    # In place the file's data lies past the limit; a rebuild reaches it
    # while copying the sectors in front of the file.
    limit = built.files["/A.BIN"].lba * size // 1024 if mode == "in-place" else 8

    result = run(image, "/A.BIN", newfile, fsize_blocks=limit, xfsz_ignored=False)

    assert result == (failure_stdout("File write error", progress), 1)
    assert result.stderr == ""
    assert read_bytes(image) == old


# ---------------------------------------------------------------------------
# Interrupted while the new image is copied beside an image on another
# file system

def copy_call(trace_file, calls, directory):
    """The first call that writes into the copy beside the image (an
    unnamed file in directory, or a hidden one there): (name, nth, (field,
    value) telling it apart)."""
    fd = None
    with open(trace_file) as f:
        for line in f:
            opened = re.match(r'^\d+\s+openat\(AT_FDCWD, "([^"]*)", ([^,)]*).*\)\s+=\s+(\d+)', line)
            if opened and (opened.group(1).startswith(str(directory) + "/.") or
                           (opened.group(1) == str(directory) and "O_TMPFILE" in opened.group(2))):
                fd = int(opened.group(3))
    assert fd is not None, "no copy opened in %s" % directory
    for name, nth, args, _ in calls:
        if name == "pwrite64" and args[0] == fd:
            return name, nth, (1, fd)
        if name == "copy_file_range" and args[2] == fd:
            return name, nth, (3, fd)
    raise AssertionError("nothing written into the copy")


@windows_skip("POSIX signals (Ctrl-C and console close stand for them; wine turns no signal into "
              "a console event for a process without a console)")
@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_signal_during_the_copy_to_another_file_system(korvane_bin, tmp_path, other_fs_dir, signo):
    # strace gives the signal at the first write into the copy, before it
    # runs: the copy has begun and cannot end before the signal comes.
    if RUNNER:
        pytest.skip("strace would trace the runner's calls, not the tool's")
    if not os.access(STRACE, os.X_OK) or platform.machine() != "x86_64":
        pytest.skip("needs strace at %s and the x86_64 call numbers" % STRACE)
    image_dir = tmp_path / "images"
    image_dir.mkdir()
    old = build([File("A.BIN", data(3000, 1)), File("B.BIN", data(3_000_000, 2))]).data
    image = write_file(image_dir / "cd.img", old)
    newfile = write_file(tmp_path / "new.dat", GROWN)
    cmd = [korvane_bin, str(image), "/A.BIN", str(newfile)]
    calls, _ = traced_calls(cmd, other_fs_dir, tmp_path / "clean.trace")
    name, nth, arg = copy_call(tmp_path / "clean.trace", calls, image_dir)
    write_file(image, old)

    out, err, status = held_run(cmd, other_fs_dir, name, nth, arg, signo, tmp_path / "held.trace")

    assert (console_text(out.encode("latin-1")), status) == (
        failure_stdout("Interrupted", phase_lines(GROWN_DELTA, True)), 1)
    assert err == ""
    assert os.listdir(image_dir) == ["cd.img"]
    assert read_bytes(image) == old


# ---------------------------------------------------------------------------
# Killed at any moment of a rebuild on one file system

@pytest.mark.parametrize("signo", [signal.SIGKILL, signal.SIGTERM], ids=lambda s: s.name)
def test_killed_rebuild_leaves_the_old_or_the_new_image(korvane_bin, tmp_path, signo):
    old = build([File("A.BIN", data(3000, 1)), File("B.BIN", data(6_000_000, 2))]).data
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    newfile = write_file(tmp_path / "new.dat", GROWN)
    image = tmp_path / "cd.img"
    write_file(image, old)
    durations = []
    for _ in range(3):          # the quickest of three, so most kills land
        write_file(image, old)
        began = time.monotonic()
        proc = start(korvane_bin, image, "/A.BIN", newfile, cwd)
        out, _ = proc.communicate(timeout=RUN_TIMEOUT)
        durations.append(time.monotonic() - began)
        assert (console_text(out), proc.returncode) == (success_stdout(GROWN_DELTA, True), 0)
    duration = min(durations)
    new = read_bytes(image)
    assert rebuild_problems(old, new, "/A.BIN", GROWN) == []
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    outcomes = set()

    for round_no in range(12):
        write_file(image, old)
        proc = start(korvane_bin, image, "/A.BIN", newfile, cwd)
        delay = rng.uniform(0, duration)
        time.sleep(delay)
        proc.send_signal(signo)
        out, _ = proc.communicate(timeout=RUN_TIMEOUT)
        after = read_bytes(image)
        context = "seed %d, round %d, delay %.3fs, status %d" % (seed, round_no, delay, proc.returncode)
        assert after in (old, new), context
        if console_text(out).endswith("\nDone\n"):
            assert after == new, context
        outcomes.add(proc.returncode)
        assert sorted(os.listdir(tmp_path)) == ["cd.img", "cwd", "new.dat"], context

    assert outcomes != {0}, "no kill landed before the run ended (seed %d)" % seed
