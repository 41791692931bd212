"""A run stopped from outside: a file size limit whose signal nobody ignored,
SIGINT, SIGTERM or SIGHUP during the copy of a new image to another file
system, and kills at random moments of a rebuild. The image is always whole:
the old one or the new one."""

import os
import random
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

def copy_begun(directory, pid):
    """Whether the copy beside the image has received data: a hidden file in
    directory, or an unnamed file there that the run holds open."""
    for name in os.listdir(directory):
        try:
            if name.startswith(".") and os.path.getsize(directory / name):
                return True
        except FileNotFoundError:   # renamed or removed meanwhile
            pass
    fds = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(fds):
            target = os.readlink(os.path.join(fds, fd))
            if target.startswith(str(directory) + "/#") and os.stat(os.path.join(fds, fd)).st_size:
                return True
    except (FileNotFoundError, ProcessLookupError):   # the run ended meanwhile
        pass
    return False


@windows_skip("POSIX signals (Ctrl-C and console close stand for them; wine turns no signal into "
              "a console event for a process without a console)")
@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_signal_during_the_copy_to_another_file_system(korvane_bin, tmp_path, other_fs_dir,
                                                       large_image, signo):
    image_dir = tmp_path / "images"
    image_dir.mkdir()
    image = write_file(image_dir / "cd.img", large_image)
    newfile = write_file(tmp_path / "new.dat", GROWN)
    last_phase = phase_lines(GROWN_DELTA, True)[-1]

    proc = start(korvane_bin, image, "/A.BIN", newfile, other_fs_dir)
    seen = b""
    try:
        # The output is flushed just before the install begins.
        while not seen.endswith(last_phase.encode() + b"\n"):
            line = proc.stdout.readline()
            assert line, seen.decode("latin-1")
            seen += line
        # Signalled once the hidden copy beside the image exists and is
        # being filled, as a user pressing Ctrl-C during a long copy would.
        deadline = time.monotonic() + RUN_TIMEOUT
        while proc.poll() is None and time.monotonic() < deadline and not copy_begun(image_dir, proc.pid):
            time.sleep(0.001)
        proc.send_signal(signo)
        rest, err = proc.communicate(timeout=RUN_TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    out = console_text(seen + rest)

    assert out != success_stdout(GROWN_DELTA, True), "the copy ended before the signal came"
    assert (out, proc.returncode) == (failure_stdout("Interrupted", phase_lines(GROWN_DELTA, True)), 1)
    assert err == b""
    assert os.listdir(image_dir) == ["cd.img"]
    assert read_bytes(image) == large_image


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
