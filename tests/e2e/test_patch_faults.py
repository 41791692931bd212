"""korvane-patch with several entries when the world gets in the way, held
to what a korvane run guarantees: another run on the image meanwhile, a
kill or an interrupt at chosen moments of the rebuild (given by strace at
the entry to one call), a full disk, an image's owner, ACL and attributes, and
standard descriptors that are closed or lead nowhere. Where korvane itself
decides what is left (a partial korvane.$, how an interrupt ends the run),
the same fault is given to a korvane run and the two must agree. Real
processes on real file systems; mounts and strace need root."""

import os
import platform
import random
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import RUN_TIMEOUT
from fixtures import failure_stdout
from fixtures.images import read_bytes, write_file
from fixtures.isobuild import File, build
from fixtures.mounts import loop_file_system, need_root, need_tools, tmpfs
from fixtures.platform import LINUX_CALLS, RUNNER, WINDOWS
from test_surroundings import USER, attributes, dress

pytestmark = pytest.mark.skipif(WINDOWS, reason="not on Windows: POSIX signals, locks, descriptors and mounts")

TEMP_NAME = "korvane.$"
IN_USE = "CD image in use by another run"
WRITE_ERROR = "File write error"
NOT_KEPT = "the new image could not keep the old one's owner or extended attributes"


def data(n, seed):
    return random.Random(seed).randbytes(n)


# B.BIN is large, so a rebuild lasts long enough to be stopped in; the
# entries grow A.BIN and C.BIN (both move what follows) and shorten D.BIN
# within its sectors.
OLD = build([File("A.BIN", data(3000, 1)), File("B.BIN", data(6_000_000, 2)),
             File("C.BIN", data(5000, 3)), File("D.BIN", data(4000, 4))]).data
ENTRIES = [("/A.BIN", data(100_000, 11)), ("/C.BIN", data(300_000, 12)), ("/D.BIN", data(3000, 13))]
# In place only: every entry keeps its sector count.
IN_PLACE = [("/D.BIN", data(3500, 14)), ("/A.BIN", data(2500, 15))]


def write_entries(directory, entries=ENTRIES):
    """The entries' new data as files in directory: [PATH, NEWFILE, ...]."""
    directory.mkdir(parents=True, exist_ok=True)
    args = []
    for k, (path, new_data) in enumerate(entries):
        args += [path, str(write_file(directory / ("new%d.dat" % k), new_data))]
    return args


def run_tool(cmd, cwd, user=None):
    done = subprocess.run(cmd if user is None else
                          ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", *cmd],
                          cwd=str(cwd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    return done.stdout.decode("latin-1"), done.stderr.decode("latin-1"), done.returncode


_expected = {}


def expected_image(korvane_cmd, tmp_path, entries=ENTRIES):
    """The image korvane gives, run once per entry in order."""
    key = tuple(path for path, _ in entries)
    if key not in _expected:
        where = tmp_path / "expected"
        args = write_entries(where, entries)
        image = write_file(where / "cd.img", OLD)
        for k in range(0, len(args), 2):
            out, _, status = run_tool([*korvane_cmd, str(image), args[k], args[k + 1]], where)
            assert status == 0, out
        _expected[key] = read_bytes(image)
        shutil.rmtree(where)
    return _expected[key]


def state_of(image, new):
    content = read_bytes(image)
    return "old" if content == OLD else "new" if content == new else "neither old nor new"


def error_line(text):
    """korvane-patch's error line with text: `korvane-patch: [PATH: ]text`."""
    return re.compile(r"korvane-patch: (/\S+: )?%s" % re.escape(text))


# ---------------------------------------------------------------------------
# Another run while a patch holds the image

def stopped_in_rebuild(cmd, cwd, image, tmp_path):
    """The patch stopped while it writes korvane.$, its lock on the image
    held: strace gives it SIGSTOP at its first write into korvane.$, and it
    stays stopped until SIGCONT. (strace's process, the patch's pid)."""
    write_file(image, OLD)
    calls, temp_fd = traced_calls(cmd, cwd, tmp_path / "clean.trace")
    name, nth, _, _ = next(c for c in calls if (c[0] == "pwrite64" and c[2][0] == temp_fd) or
                           (c[0] == "copy_file_range" and c[2][2] == temp_fd))
    arg = (1, temp_fd) if name == "pwrite64" else (3, temp_fd)
    write_file(image, OLD)
    for leftover in os.listdir(cwd):
        os.unlink(cwd / leftover)
    trace_file = tmp_path / "stopped.trace"
    proc = subprocess.Popen([STRACE, "-qq", "-o", str(trace_file), "-e", "signal=SIGSTOP", "-e", "trace=" + name,
                             "-e", "inject=%s:signal=SIGSTOP:when=%d" % (name, nth), *cmd],
                            cwd=str(cwd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=traced_env())
    # Waiting for a state it keeps until SIGCONT, not racing it.
    deadline = time.monotonic() + RUN_TIMEOUT
    while proc.poll() is None and time.monotonic() < deadline and \
            not (trace_file.exists() and "--- stopped by SIGSTOP ---" in trace_file.read_text(errors="replace")):
        time.sleep(0.01)
    assert proc.poll() is None and signalled_at(trace_file, name, nth, arg, signal.SIGSTOP), \
        "the patch was never stopped at %s #%d" % (name, nth)
    with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
        tracee = int(f.read().split()[0])
    return proc, tracee


SECOND_RUNS = {
    # name: (korvane-patch or korvane, options, entries; refused?)
    "patch": ("patch", [], ENTRIES, True),
    "patch-in-place": ("patch", [], IN_PLACE, True),
    "korvane": ("korvane", [], ENTRIES[:1], True),
    "korvane-in-place": ("korvane", [], IN_PLACE[:1], True),
    "dry-run": ("patch", ["--dry-run"], ENTRIES, False),
    "list": ("patch", ["--list"], [], False),
}


@pytest.mark.parametrize("second", list(SECOND_RUNS))
def test_another_run_while_a_patch_holds_the_image(korvane_cmd, patch_cmd, tmp_path, second):
    tool, options, entries, refused = SECOND_RUNS[second]
    expected = expected_image(korvane_cmd, tmp_path)
    image_dir, cwd1, cwd2 = tmp_path / "images", tmp_path / "cwd1", tmp_path / "cwd2"
    for d in (image_dir, cwd1, cwd2):
        d.mkdir()
    image = image_dir / "cd.img"
    first_args = write_entries(tmp_path / "new1")
    second_args = write_entries(tmp_path / "new2", entries)
    cmd2 = [*(patch_cmd if tool == "patch" else korvane_cmd), *options, str(image), *second_args]
    # What the second run says of the untouched image when nobody else runs.
    write_file(image, OLD)
    alone = run_tool(cmd2, cwd2) if not refused else None

    need_strace()
    first, tracee = stopped_in_rebuild([*patch_cmd, str(image), *first_args], cwd1, image, tmp_path)
    try:
        assert os.path.exists(cwd1 / TEMP_NAME) and read_bytes(image) == OLD
        out, err, status = run_tool(cmd2, cwd2)
        left = os.listdir(cwd2)
        during = read_bytes(image)
    finally:
        os.kill(tracee, signal.SIGCONT)
        _, first_err = first.communicate(timeout=RUN_TIMEOUT)

    if refused:
        assert status == 1, (out, err)
        if tool == "patch":
            assert (out, err.count("\n")) == ("", 1), err
            assert error_line(IN_USE).fullmatch(err.rstrip("\n")), err
        else:
            assert (out, err) == (failure_stdout(IN_USE), "")
    else:
        assert (out, err, status) == alone
    assert during == OLD
    assert left == []
    assert first.returncode == 0, first_err.decode("latin-1")
    assert read_bytes(image) == expected
    assert os.listdir(image_dir) == ["cd.img"]
    assert os.listdir(cwd1) == []


# ---------------------------------------------------------------------------
# Killed or interrupted at a chosen moment of the rebuild: strace gives the
# signal at the entry to one call, before the call runs, as a signal that
# came while the run was held there would be. Nothing is timed: the signal
# is pending before the run can go on, however loaded the machine.

STRACE = "/usr/bin/strace"
SYSCALL_NUMBERS = {"copy_file_range": 326, "pwrite64": 18, "fsync": 74, "rename": 82}   # x86_64
CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")


def need_strace():
    if RUNNER:
        pytest.skip("strace would trace the runner's calls, not the tool's")
    need_root()
    if not os.access(STRACE, os.X_OK):
        pytest.skip("strace is not installed at %s" % STRACE)
    if platform.machine() != "x86_64":
        pytest.skip("the calls are told by their x86_64 numbers")


def traced_env():
    """The environment of a traced run: LeakSanitizer cannot work under ptrace."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    return env


def traced_calls(cmd, cwd, trace_file):
    """A clean traced run: [(name, nth of that name, its arguments as
    numbers, result)] of its first thread (a written buffer counts as 0),
    and the descriptor korvane.$ was opened as."""
    names = ["openat", *SYSCALL_NUMBERS]
    done = subprocess.run([STRACE, "-f", "-qq", "-o", str(trace_file), "-e", "signal=none",
                           "-e", "trace=" + ",".join(names), *cmd], cwd=str(cwd), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT, env=traced_env())
    assert done.returncode == 0, done.stderr.decode("latin-1")
    calls, counts, main, temp_fd = [], {}, None, None
    with open(trace_file) as f:
        for line in f:
            found = CALL.match(line)
            if not found:
                continue
            pid, name, args, result = found.groups()
            main = main or pid
            if pid != main:
                continue
            counts[name] = counts.get(name, 0) + 1
            if name == "openat" and '"%s"' % TEMP_NAME in args:
                temp_fd = int(result)
            # Buffers and names are quoted (and may hold commas): each one stands as 0.
            plain = re.sub(r'"(?:[^"\\]|\\.)*"(?:\.\.\.)?', "0", args)
            numbers = [int(a) if re.fullmatch(r"\d+", a) else 0
                       for a in (x.strip(" []") for x in plain.split(","))]
            calls.append((name, counts[name], numbers, int(result)))
    return calls, temp_fd


def pick(calls, temp_fd, moment):
    """The call a moment holds: (name, nth, (argument number, value) that
    tells it apart from the name's other calls)."""
    def into_temp(call):
        name, _, args, _ = call
        return (name == "pwrite64" and args[0] == temp_fd) or (name == "copy_file_range" and args[2] == temp_fd)

    def length(call):
        return call[2][4] if call[0] == "copy_file_range" else call[2][2]

    if moment == "copying":
        # The longest write into korvane.$: the old sectors between the entries.
        name, nth, args, _ = max((c for c in calls if into_temp(c)), key=length)
        return name, nth, (5, args[4]) if name == "copy_file_range" else (3, args[2])
    if moment == "descriptors":
        # The first write of the volume descriptors: every data sector is in.
        name, nth, _, _ = next(c for c in calls if c[0] == "pwrite64" and into_temp(c) and c[2][3] == 32768)
        return name, nth, (4, 32768)
    if moment == "flush":
        return "fsync", 1, (1, temp_fd)
    if moment == "copy-flushed":
        # The copy beside the image, filled from korvane.$ and flushed first.
        return "fsync", 1, None
    if moment == "rename":
        return "rename", 1, None
    raise ValueError(moment)


# A call of the untraced-pid trace (no -f): name, arguments, result ("?"
# when the run ended inside it).
HELD_CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+|\?)")


def numbers_of(args):
    # Buffers and names are quoted (and may hold commas): each one stands as 0.
    plain = re.sub(r'"(?:[^"\\]|\\.)*"(?:\.\.\.)?', "0", args)
    return [int(a) if re.fullmatch(r"\d+", a) else 0 for a in (x.strip(" []") for x in plain.split(","))]


def signalled_at(trace_file, name, nth, arg, signo):
    """The nth call of name in the trace, if the signal came at it: the
    call, told apart by its argument (field, value), then the signal
    delivered (or the run killed) before anything else."""
    with open(trace_file) as f:
        lines = f.read().splitlines()
    calls = [i for i, line in enumerate(lines) if HELD_CALL.match(line) and line.startswith(name + "(")]
    if len(calls) < nth:
        return None
    at = calls[nth - 1]
    found = HELD_CALL.match(lines[at])
    if arg is not None and numbers_of(found.group(2))[arg[0] - 1] != arg[1]:
        return None
    after = lines[at + 1] if at + 1 < len(lines) else ""
    told = ("+++ killed by %s " % signo.name) if signo == signal.SIGKILL else ("--- %s {" % signo.name)
    return lines[at] if after.startswith(told) else None


def held_run(cmd, cwd, name, nth, arg, signo, trace_file):
    """The run given signo at the entry to the nth call of name (arg: the
    (field, value) that tells that call apart), before the call runs:
    SIGKILL ends it there, a caught signal is handled once the call
    returns, as for a signal sent while strace held the run in the call.
    (stdout, stderr, status)."""
    done = subprocess.run([STRACE, "-qq", "-o", str(trace_file), "-e", "signal=" + signo.name, "-e", "trace=" + name,
                           "-e", "inject=%s:signal=%s:when=%d" % (name, signo.name, nth), *cmd],
                          cwd=str(cwd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=RUN_TIMEOUT, env=traced_env())
    out, err = done.stdout.decode("latin-1"), done.stderr.decode("latin-1")
    assert signalled_at(trace_file, name, nth, arg, signo), "no %s at %s #%d (%s)\n%s%s" % (
        signo.name, name, nth, arg, out, err)
    return out, err, done.returncode


# moment: where the image must be after the signal, and how the run ends:
# killed (the signal's default action) or having said "Interrupted"
MOMENTS = [
    ("copying", {signal.SIGKILL: ("old", "killed"), signal.SIGINT: ("old", "killed")}),
    ("descriptors", {signal.SIGKILL: ("old", "killed"), signal.SIGINT: ("old", "killed")}),
    ("flush", {signal.SIGKILL: ("old", "killed"), signal.SIGINT: ("old", "killed")}),
    # Interrupts wait from the last check to the rename: the new image, whole.
    ("rename", {signal.SIGKILL: ("old", "killed"), signal.SIGINT: ("new", "killed")}),
    # The copy beside an image on another file system, flushed, not yet
    # renamed: an interrupt removes it.
    ("copy-flushed", {signal.SIGKILL: ("old", "killed"), signal.SIGINT: ("old", "said")}),
]


def interrupted_said(out, err, tool):
    """Whether the run said "Interrupted": korvane on standard output,
    korvane-patch as its own line on standard error, nothing on its output."""
    if tool == "korvane":
        return out.endswith("\nInterrupted\n")
    return out == "" and err.endswith("korvane-patch: Interrupted\n")


@pytest.mark.parametrize("signo", [signal.SIGKILL, signal.SIGINT], ids=lambda s: s.name)
@pytest.mark.parametrize("moment,expect", MOMENTS, ids=[m for m, _ in MOMENTS])
def test_a_signal_at_a_moment_of_the_rebuild(korvane_cmd, patch_cmd, tmp_path, request, moment, expect, signo):
    if moment == "copy-flushed" and not LINUX_CALLS:
        pytest.skip("the unnamed cross-device copy is the Linux build's")
    need_strace()
    expected = {"patch": expected_image(korvane_cmd, tmp_path),
                "korvane": expected_image(korvane_cmd, tmp_path, ENTRIES[:1])}
    image_dir = tmp_path / "images"
    image_dir.mkdir()
    image = image_dir / "cd.img"
    cwd = request.getfixturevalue("other_fs_dir") if moment == "copy-flushed" else image_dir
    args = write_entries(tmp_path / "new")
    commands = {"patch": [*patch_cmd, str(image), *args], "korvane": [*korvane_cmd, str(image), *args[:2]]}
    outcomes = {}
    for tool, cmd in commands.items():
        write_file(image, OLD)
        calls, temp_fd = traced_calls(cmd, cwd, tmp_path / "clean.trace")
        assert read_bytes(image) == expected[tool]
        name, nth, arg = pick(calls, temp_fd, moment)
        for leftover in os.listdir(cwd):
            os.unlink(cwd / leftover)
        write_file(image, OLD)

        out, err, status = held_run(cmd, cwd, name, nth, arg, signo, tmp_path / "held.trace")

        context = "%s, held at %s #%d: status %d\n%s%s" % (tool, name, nth, status, out, err)
        assert state_of(image, expected[tool]) == expect[signo][0], context
        if cwd == image_dir:
            assert set(os.listdir(image_dir)) <= {"cd.img", TEMP_NAME}, context
        else:
            assert os.listdir(image_dir) == ["cd.img"], context
        outcomes[tool] = {"status": status, "interrupted": interrupted_said(out, err, tool),
                          "left": sorted(os.listdir(cwd))}
    # Whatever korvane leaves (korvane.$, how it ends), the patch leaves too.
    assert outcomes["patch"] == outcomes["korvane"]
    ended = (outcomes["patch"]["status"], outcomes["patch"]["interrupted"])
    assert ended == ((-signo, False) if expect[signo][1] == "killed" else (1, True))


# ---------------------------------------------------------------------------
# A full disk: image and working directory on one small tmpfs

def free_kib(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize // 1024


@pytest.mark.parametrize("room_kib", [16, 80, 3000, 6150], ids=["previous-sectors", "entry-data",
                                                                  "between-entries", "last-entry"])
def test_a_full_disk_during_the_rebuild(korvane_cmd, patch_cmd, tmp_path, room_kib):
    need_root()
    expected = expected_image(korvane_cmd, tmp_path)
    assert room_kib * 1024 < len(expected_image(korvane_cmd, tmp_path, ENTRIES[1:2])) < len(expected)
    clean_dir = tmp_path / "clean"
    clean_args = write_entries(clean_dir)
    write_file(clean_dir / "cd.img", OLD)
    _, clean_err, status = run_tool([*patch_cmd, "cd.img", *clean_args], clean_dir)
    assert status == 0, clean_err
    clean_lines = clean_err.splitlines()

    size_kib = (len(OLD) + sum(len(d) for _, d in ENTRIES)) // 1024 + room_kib + 64
    with tmpfs(tmp_path / "small", size="%dk" % size_kib) as small:
        small = Path(small)
        results = {}
        for tool in ("korvane", "patch"):
            for name in os.listdir(small):
                os.unlink(small / name)
            args = write_entries(small)
            write_file(small / "cd.img", OLD)
            # The disk holds what the test left free, whatever tmpfs rounds.
            filler = max(0, free_kib(small) - room_kib)
            write_file(small / "filler", bytes(filler * 1024))
            # korvane alone grows C.BIN, the patch's last data: it too runs out of room.
            cmd = [*patch_cmd, "cd.img", *args] if tool == "patch" else [*korvane_cmd, "cd.img", *args[2:4]]
            out, err, status = run_tool(cmd, small)
            assert read_bytes(small / "cd.img") == OLD, tool
            results[tool] = (out, err, status, sorted(os.listdir(small)))

    out, err, status, left = results["patch"]
    assert (out, status) == ("", 1), err
    lines = err.splitlines()
    assert error_line(WRITE_ERROR).fullmatch(lines[-1]), err
    assert lines[:-1] == clean_lines[:len(lines) - 1], err
    k_out, k_err, k_status, k_left = results["korvane"]
    assert (k_status, k_err) == (1, "") and k_out.splitlines()[-1] == WRITE_ERROR, k_out
    # A partial korvane.$ stays, or goes, as korvane leaves it.
    assert left == k_left


# ---------------------------------------------------------------------------
# Owner, group, mode bits, an ACL and a user xattr of a rebuilt image


@pytest.mark.skipif(not LINUX_CALLS, reason="ACLs and extended attributes are kept by the Linux-only calls")
@pytest.mark.parametrize("cwd_on,user", [("same-fs", None), ("other-fs", None), ("same-fs", USER)],
                         ids=["same-fs", "other-fs", "owner-not-in-group"])
def test_a_rebuilt_image_keeps_what_korvane_keeps(korvane_cmd, patch_cmd, tmp_path, request, cwd_on, user):
    need_tools("setfacl", "getfacl", "setfattr", "getfattr", "setpriv")
    expected = {"patch": expected_image(korvane_cmd, tmp_path),
                "korvane": expected_image(korvane_cmd, tmp_path, ENTRIES[:1])}
    with loop_file_system(tmp_path, "ext4", size_mib=64) as fs:
        root = Path(fs.path)
        new_dir = root / "new"
        args = write_entries(new_dir)
        for name in os.listdir(new_dir):
            os.chmod(new_dir / name, 0o644)
        cwd = root / "work" if cwd_on == "same-fs" else request.getfixturevalue("other_fs_dir")
        cwd.mkdir(exist_ok=True)
        results = {}
        for tool in ("korvane", "patch"):
            images = root / ("images-" + tool)
            images.mkdir()
            image = write_file(images / "cd.img", OLD)
            dress(image)
            before = attributes(image)
            if user is not None:
                # The user owns the image but is not in its group: fchown fails for real.
                os.chown(images, user, user)
                os.chown(cwd, user, user)
            rel = lambda p: os.path.relpath(p, cwd)  # noqa: E731
            entry_args = [a if i % 2 == 0 else rel(a) for i, a in enumerate(args)]
            cmd = ([*patch_cmd, rel(image), *entry_args] if tool == "patch"
                   else [*korvane_cmd, rel(image), *entry_args[:2]])
            out, err, status = run_tool(cmd, cwd, user=user)
            assert status == 0, out + err
            assert read_bytes(image) == expected[tool]
            assert os.listdir(images) == ["cd.img"]
            assert os.listdir(cwd) == []
            results[tool] = (before, attributes(image), NOT_KEPT in (out if tool == "korvane" else err))

    k_before, k_after, k_warned = results["korvane"]
    p_before, p_after, p_warned = results["patch"]
    assert p_before == k_before
    assert p_after == k_after
    assert p_warned == k_warned == (user is not None)
    if user is None:
        assert p_after == p_before
    else:
        assert (p_after["uid"], p_after["gid"]) == (USER, USER)
        assert p_after["xattrs"] == p_before["xattrs"]


# ---------------------------------------------------------------------------
# Standard descriptors closed or leading nowhere

def shell(cmd, cwd, redirections):
    script = '"$0" "$@" %s; exit "${PIPESTATUS[0]}"' % redirections
    done = subprocess.run(["bash", "-c", script, *cmd], cwd=str(cwd), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    return done.stdout.decode("latin-1"), done.stderr.decode("latin-1"), done.returncode


def run_into_closed_pipe(cmd, cwd, which):
    """which (1 or 2) a pipe whose reader is gone before the run starts."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        streams = {"stdout": write_end if which == 1 else subprocess.DEVNULL,
                   "stderr": write_end if which == 2 else subprocess.DEVNULL}
        proc = subprocess.Popen(cmd, cwd=str(cwd), stdin=subprocess.DEVNULL, **streams)
    finally:
        os.close(write_end)
    return proc.wait(timeout=RUN_TIMEOUT)


PROGRESS_SINKS = {
    "stderr-closed": "2>&-",
    "stderr-full": "2>/dev/full",
    "stderr-closed-pipe": None,
    # The reader takes the first line and goes: later lines meet EPIPE.
    "stderr-reader-gone": "2> >(head -c 10 >/dev/null)",
    "stdout-closed": ">&-",
    "all-closed": "<&- >&- 2>&-",
}


@pytest.mark.parametrize("sink", list(PROGRESS_SINKS))
@pytest.mark.parametrize("entries", ["rebuild", "in-place"])
def test_progress_nobody_reads_never_stops_the_patch(korvane_cmd, patch_cmd, tmp_path, workdir, sink, entries):
    chosen = ENTRIES if entries == "rebuild" else IN_PLACE
    expected = expected_image(korvane_cmd, tmp_path, chosen)
    (tmp_path / "images").mkdir()
    image = write_file(tmp_path / "images" / "cd.img", OLD)
    cmd = [*patch_cmd, str(image), *write_entries(tmp_path / "new", chosen)]

    if PROGRESS_SINKS[sink] is None:
        status = run_into_closed_pipe(cmd, workdir, 2)
    else:
        _, _, status = shell(cmd, workdir, PROGRESS_SINKS[sink])

    # Never ended by SIGPIPE (141 through bash, -13 directly).
    assert status == 0, status
    assert read_bytes(image) == expected
    assert os.listdir(workdir) == []
    assert os.listdir(os.path.dirname(image)) == ["cd.img"]


DATA_RUNS = {"dry-run": ["--dry-run"], "list": ["--list"], "list-csv": ["--list", "--csv"]}
DATA_SINKS = {"stdout-full": ">/dev/full", "stdout-closed-pipe": None, "stdout-closed": ">&-"}


@pytest.mark.parametrize("sink", list(DATA_SINKS))
@pytest.mark.parametrize("what", list(DATA_RUNS))
def test_data_that_cannot_be_written_fails_the_run(patch_cmd, tmp_path, workdir, what, sink):
    (tmp_path / "images").mkdir()
    image = write_file(tmp_path / "images" / "cd.img", OLD)
    entries = write_entries(tmp_path / "new") if what == "dry-run" else []
    cmd = [*patch_cmd, *DATA_RUNS[what], str(image), *entries]

    if DATA_SINKS[sink] is None:
        status, err = run_into_closed_pipe(cmd, workdir, 1), None
    else:
        _, err, status = shell(cmd, workdir, DATA_SINKS[sink])

    assert status == 1
    if err is not None:
        assert err == "korvane-patch: %s\n" % WRITE_ERROR
    assert read_bytes(image) == OLD
    assert os.listdir(workdir) == []
    assert os.listdir(os.path.dirname(image)) == ["cd.img"]
