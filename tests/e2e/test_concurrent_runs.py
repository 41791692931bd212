"""Runs that meet: two resizes sharing one working directory, and two runs
changing one image. Whatever the timing, a run that says "Done" has its
change in its image, a refused run leaves its image as it was, and no image
is ever a mix of two runs. Each round starts two real processes, the second
after a random delay within one run's duration, in a random order. Last,
another program renames or removes the image or korvane.$ under a rebuild."""

import fcntl
import os
import random
import time
from typing import NamedTuple

import pytest

from conftest import RUN_TIMEOUT
from fixtures import BANNER, failure_stdout, phase_lines, success_stdout
from fixtures.images import read_bytes, write_file
from fixtures.isobuild import File, build, rebuild_problems, sectors_for
from fixtures.platform import RUNNER, WINDOWS, ToolRun, console_text, windows_skip

ROUNDS = 30
# Rounds started at once, only while the random ones never met: on a loaded
# machine start-up jitter can keep every random delay apart.
EXTRA_ROUNDS = 30
REFUSALS = ("CD image in use by another run",
            "Temporal image in use by another run",
            "Temporal image changed by another program")


def data(n, seed):
    return random.Random(seed).randbytes(n)


class Change(NamedTuple):
    path: str
    new_data: bytes
    old_size: int

    @property
    def delta(self):
        return sectors_for(len(self.new_data)) - sectors_for(self.old_size)

    @property
    def size_changed(self):
        return len(self.new_data) != self.old_size


def old_image(seed):
    """B.BIN between A.BIN and C.BIN is large, so a rebuild takes long
    enough for a second run to meet it."""
    return build([File("A.BIN", data(3000, seed)), File("B.BIN", data(6_000_000, seed + 1)),
                  File("C.BIN", data(5000, seed + 2))]).data


GROW_A = Change("/A.BIN", data(100_000, 21), 3000)     # resize
GROW_C = Change("/C.BIN", data(300_000, 22), 5000)     # resize
SAME_C = Change("/C.BIN", data(4500, 23), 5000)        # in place: 3 sectors stay 3
# In place over all of B.BIN, long enough for another run to meet it; the
# length stays, so either may run first.
SAME_B1 = Change("/B.BIN", data(6_000_000, 24), 6_000_000)
SAME_B2 = Change("/B.BIN", data(6_000_000, 25), 6_000_000)


def start(korvane_bin, image, change_file, change, cwd):
    return ToolRun([*RUNNER, korvane_bin, str(image), change.path, str(change_file)], cwd=str(cwd))


def finish(run):
    out, _, status = run.result(RUN_TIMEOUT)
    return console_text(out), status


def reference(korvane_bin, tmp_path, before, change):
    """The image a run alone makes of `before`, checked by an independent
    reader, and how long that run took."""
    where = tmp_path / ("ref-%d" % len(list(tmp_path.glob("ref-*"))))
    where.mkdir()
    image = write_file(where / "cd.img", before)
    newfile = write_file(where / "new.dat", change.new_data)
    began = time.monotonic()
    out, rc = finish(start(korvane_bin, image, newfile, change, where))
    took = time.monotonic() - began
    assert (out, rc) == (success_stdout(change.delta, change.size_changed), 0)
    after = read_bytes(image)
    assert rebuild_problems(before, after, change.path, change.new_data) == []
    return after, took


def said_done(out, rc, change, context):
    """True for a run that succeeded, False for one refused because of the
    other run; anything else fails the test."""
    if rc == 0:
        assert out == success_stdout(change.delta, change.size_changed), context
        return True
    assert rc == 1, context
    assert out.startswith(BANNER), context
    lines = out[len(BANNER):].splitlines()
    assert lines and lines[-1] in REFUSALS, context
    progress = lines[:-1]
    assert progress == phase_lines(change.delta, change.size_changed)[:len(progress)], context
    return False


def state_of(image, states, allowed=None):
    """The name of the state the image's bytes are in, among the allowed
    names first (two states may hold the same bytes)."""
    content = read_bytes(image)
    names = list(allowed or []) + list(states)
    return next((name for name in names if states[name] == content), "none of the expected images")


def stray_files(directory, expected):
    return sorted(set(os.listdir(directory)) - set(expected) - {"korvane.$"})


def rounds(refused):
    """Round numbers: ROUNDS of them, then more while refused() is 0."""
    for round_no in range(ROUNDS + EXTRA_ROUNDS):
        if round_no >= ROUNDS and refused():
            return
        yield round_no


def race(korvane_bin, rng, duration, jobs, round_no):
    """Starts the jobs (image, newfile, change, cwd) in a random order, the
    second after a random delay (none in the extra rounds); returns
    [(stdout, status)] in job order."""
    order = list(range(len(jobs)))
    rng.shuffle(order)
    delay = duration * rng.random() ** 2      # more often early, when runs meet
    if round_no >= ROUNDS:
        delay = 0.0
    runs = {}
    for k, j in enumerate(order):
        if k:
            time.sleep(delay)
        runs[j] = start(korvane_bin, *jobs[j])
    return [finish(runs[j]) for j in range(len(jobs))], "order %s, delay %.3fs" % (order, delay)


def test_two_resizes_in_one_working_directory(korvane_bin, tmp_path):
    # Both runs build their new image as korvane.$ in the same directory.
    changes = [GROW_A, GROW_C]
    olds = [old_image(1), old_image(101)]
    refs = []
    for old, change in zip(olds, changes):
        ref, duration = reference(korvane_bin, tmp_path, old, change)
        refs.append(ref)
    shared = tmp_path / "shared"
    shared.mkdir()
    names = ["one.img", "two.img", "new1.dat", "new2.dat"]
    images = [shared / names[0], shared / names[1]]
    newfiles = [write_file(shared / names[2], GROW_A.new_data),
                write_file(shared / names[3], GROW_C.new_data)]
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    refused = 0

    for round_no in rounds(lambda: refused):
        for image, old in zip(images, olds):
            write_file(image, old)
        jobs = [(images[k], newfiles[k], changes[k], shared) for k in range(2)]
        results, timing = race(korvane_bin, rng, duration, jobs, round_no)
        for k, (out, rc) in enumerate(results):
            context = "seed %d, round %d, %s, run %d:\n%s" % (seed, round_no, timing, k, out)
            done = said_done(out, rc, changes[k], context)
            refused += not done
            states = {"old": olds[k], "changed": refs[k]}
            assert state_of(images[k], states) == ("changed" if done else "old"), context
        assert stray_files(shared, names) == [], "seed %d, round %d" % (seed, round_no)

    # A Windows run waits briefly for a file another process holds (sharing
    # violations are retried), so there two short runs may only queue up.
    assert refused or WINDOWS, "the runs never met in %d rounds (seed %d)" % (ROUNDS + EXTRA_ROUNDS, seed)


@pytest.mark.parametrize("first,second,across", [
    (GROW_A, GROW_C, False),
    (GROW_A, GROW_C, True),
    (GROW_A, SAME_C, False),
    (SAME_B1, SAME_B2, False),
], ids=["two-resizes", "two-resizes-across-file-systems", "resize-and-in-place", "two-in-place"])
def test_two_runs_on_one_image(korvane_bin, tmp_path, request, first, second, across):
    # Each from its own working directory, so only the image's lock stands
    # between them; across: those directories are on another file system,
    # so each new image comes in as a copy. Both may finish, one after the
    # other; then the image carries both changes in the order they ran.
    changes = [first, second]
    old = old_image(1)
    after_first, duration = reference(korvane_bin, tmp_path, old, first)
    after_second, _ = reference(korvane_bin, tmp_path, old, second)
    states = {"old": old, "first": after_first, "second": after_second,
              "first, then second": reference(korvane_bin, tmp_path, after_first, second)[0],
              "second, then first": reference(korvane_bin, tmp_path, after_second, first)[0]}
    allowed = {(False, False): ["old"], (True, False): ["first"], (False, True): ["second"],
               (True, True): ["first, then second", "second, then first"]}
    image_dir = tmp_path / "images"
    image_dir.mkdir()
    image = image_dir / "cd.img"
    base = request.getfixturevalue("other_fs_dir") if across else tmp_path
    cwds = [base / "cwd1", base / "cwd2"]
    newfiles = []
    for k, cwd in enumerate(cwds):
        cwd.mkdir()
        newfiles.append(write_file(cwd / "new.dat", changes[k].new_data))
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    refused = 0

    for round_no in rounds(lambda: refused):
        write_file(image, old)
        jobs = [(image, newfiles[k], changes[k], cwds[k]) for k in range(2)]
        results, timing = race(korvane_bin, rng, duration, jobs, round_no)
        context = "seed %d, round %d, %s:\n%s" % (seed, round_no, timing,
                                                   "\n".join(out for out, _ in results))
        done = tuple(said_done(out, rc, changes[k], context) for k, (out, rc) in enumerate(results))
        refused += done.count(False)
        assert state_of(image, states, allowed[done]) in allowed[done], context
        assert os.listdir(image_dir) == ["cd.img"], context
        for cwd in cwds:
            assert stray_files(cwd, ["new.dat"]) == [], context

    # A Windows run waits briefly for a file another process holds (sharing
    # violations are retried), so there two short runs may only queue up.
    assert refused or WINDOWS, "the runs never met in %d rounds (seed %d)" % (ROUNDS + EXTRA_ROUNDS, seed)


# ---------------------------------------------------------------------------
# A lock another process holds (the manual promises flock(2) locks)

@pytest.mark.parametrize("held,change,message,progress", [
    ("image", SAME_C, "CD image in use by another run", []),
    ("image", GROW_A, "CD image in use by another run", []),
    ("korvane.$", GROW_A, "Temporal image in use by another run", ["- creating temporal image"]),
], ids=["image-in-place", "image-resize", "temporary"])
@windows_skip("a POSIX flock another program holds (Windows programs meet the run's sharing modes "
              "and LockFileEx lock instead, see test_windows.py)")
def test_a_lock_held_elsewhere_refuses_the_run(korvane_bin, tmp_path, held, change, message, progress):
    old = old_image(1)
    image = tmp_path / "cd.img"
    write_file(image, old)
    newfile = write_file(tmp_path / "new.dat", change.new_data)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    stale = data(1000, 9)
    locked = image if held == "image" else write_file(cwd / held, stale)
    with open(locked, "rb") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        out, rc = finish(start(korvane_bin, image, newfile, change, cwd))

    assert (out, rc) == (failure_stdout(message, progress), 1)
    assert read_bytes(image) == old
    assert os.listdir(cwd) == ([] if held == "image" else ["korvane.$"])
    if held != "image":
        assert read_bytes(cwd / held) == stale


# ---------------------------------------------------------------------------
# Another program renames or removes a name under a rebuild

INTRUDER = b"another program's file\n"


def wait_for_data(path, proc):
    """Whether path received data while proc still ran."""
    deadline = time.monotonic() + RUN_TIMEOUT
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            if os.path.getsize(path):
                return True
        except FileNotFoundError:
            pass
        time.sleep(0.001)
    return False


@pytest.mark.parametrize("target,action,message", [
    ("image", "replace", "CD image in use by another run"),
    ("image", "remove", "CD image in use by another run"),
    ("temporary", "replace", "Temporal image changed by another program"),
    ("temporary", "remove", "Temporal image changed by another program"),
])
def test_a_name_changed_under_a_rebuild(korvane_bin, tmp_path, large_image, target, action, message):
    # The run holds the files it opened; whatever the names lead to now is
    # another program's and is left alone, and the image is never replaced.
    image_dir, cwd = tmp_path / "images", tmp_path / "cwd"
    image_dir.mkdir()
    cwd.mkdir()
    image = image_dir / "cd.img"
    write_file(image, large_image)
    newfile = write_file(tmp_path / "new.dat", GROW_A.new_data)
    temporary = cwd / "korvane.$"
    victim = image if target == "image" else temporary

    run = start(korvane_bin, image, newfile, GROW_A, cwd)
    try:
        assert wait_for_data(temporary, run.proc), "the rebuild ended before it could be disturbed"
        if action == "replace":
            os.rename(write_file(victim.parent / "other", INTRUDER), victim)
        else:
            os.unlink(victim)
    finally:
        out, rc = finish(run)

    assert (out, rc) == (failure_stdout(message, phase_lines(GROW_A.delta, True)), 1)
    if target == "image":
        assert os.listdir(image_dir) == (["cd.img"] if action == "replace" else [])
        if action == "replace":
            assert read_bytes(image) == INTRUDER
    else:
        assert os.listdir(image_dir) == ["cd.img"]
        assert read_bytes(image) == large_image
        if action == "replace":
            assert read_bytes(temporary) == INTRUDER
