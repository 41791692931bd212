"""What surrounds a run as users' scripts and systems really start it: closed
standard descriptors, output nobody reads, an image's owner, ACL and
extended attributes, calls that fail around the install, what the install
cannot do, new data still being written, hard links, and the copy beside an
image on another file system. Real processes on real file systems; the
loop-mounted ones need root. Failures are injected with strace, each call
named and found in a first, clean run of the same command."""

import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from fixtures import BANNER, failure_stdout, success_stdout
from fixtures.images import read_bytes, write_file
from fixtures.isobuild import RAW_SECTOR, SECTOR, File, build, read_volume, rebuild_problems, user_view
from fixtures.mounts import loop_file_system, need_tools
from fixtures.platform import LINUX_CALLS, WINDOWS
from fixtures.raw import iso_to_raw

pytestmark = pytest.mark.skipif(WINDOWS, reason="not on Windows: POSIX descriptors, users, ACLs and strace")
# What only the Linux calls give: extended attributes and ACLs, the
# immutable and append-only flags, the unnamed copy.
linux_calls = pytest.mark.skipif(not LINUX_CALLS, reason="a build without the Linux-only calls")

TEMP_NAME = "korvane.$"
NOT_SAFE = "New image in place, but not yet safe on disk"
NOT_KEPT = "- the new image could not keep the old one's owner or extended attributes"
OTHER_NAMES = "- the image's other names keep the old image"
CHANGED = "New data changed during the run"
REMOVE_FAILED = "Remove file error"
RUN_TIMEOUT = 120
KINDS = ["iso", "raw"]
USER = 1234            # a user with no other groups
OTHER_USER = 4321
OTHER_GROUP = 5678


def data(n, seed):
    return random.Random(seed).randbytes(n)


BUILT = build([File("A.BIN", data(3000, 1)), File("B.BIN", data(200_000, 2)), File("C.BIN", data(10, 3))])
IMAGES = {"iso": BUILT.data, "raw": iso_to_raw(BUILT.data)}
GROWN = data(100_000, 4)        # A.BIN: 2 sectors -> 49
GROWN_DELTA = 47
SAME_SECTORS = data(4000, 6)    # A.BIN stays 2 sectors, in place


def sector_size(kind):
    return SECTOR if kind == "iso" else RAW_SECTOR


def rebuilt_stdout(*inserted):
    """A resize's whole output, with lines printed before the install."""
    lines = "".join(line + "\n" for line in inserted)
    return success_stdout(GROWN_DELTA, True).replace("- removing old image\n", lines + "- removing old image\n")


def problems(kind, path, new_data=GROWN):
    return rebuild_problems(IMAGES[kind], read_bytes(path), "/A.BIN", new_data, sector_size=sector_size(kind))


def place(where, kind, name="cd.img", mode=None):
    """The image in where/images, the new data in where/new."""
    images, new = Path(where) / "images", Path(where) / "new"
    images.mkdir(exist_ok=True)
    new.mkdir(exist_ok=True)
    image = images / name
    write_file(image, IMAGES[kind])
    if mode is not None:
        os.chmod(image, mode)
    return image, Path(write_file(new / "new.dat", GROWN))


def shell(korvane_cmd, args, cwd, redirections="", user=None, timeout=RUN_TIMEOUT):
    """The tool started by bash with redirections after it (">&-", "| true"),
    as user (no other groups) when given: (stdout, its own exit status)."""
    script = '"$0" "$@" %s; exit "${PIPESTATUS[0]}"' % redirections
    cmd = ["bash", "-c", script, *korvane_cmd, *[str(a) for a in args]]
    if user is not None:
        cmd = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", *cmd]
    done = subprocess.run(cmd, cwd=str(cwd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    return done.stdout.decode("latin-1"), done.returncode


def need_root_for(what):
    if os.geteuid() != 0:
        pytest.skip("needs root: " + what)


# ---------------------------------------------------------------------------
# Closed standard descriptors: no file of the run may take their numbers

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("closed", ["stdout", "stdin", "stderr", "all"])
def test_closed_standard_descriptors_never_reach_the_image(korvane_cmd, tmp_path, workdir, kind, closed):
    image, newfile = place(tmp_path, kind)
    twin = tmp_path / "images" / "twin.img"
    os.link(image, twin)
    redirect = {"stdout": ">&-", "stdin": "<&-", "stderr": "2>&-", "all": "<&- >&- 2>&-"}[closed]
    # The refusal writes nothing, so any byte that lands in the image is output.
    out, status = shell(korvane_cmd, [image, "/NO/SUCH.FILE", newfile], workdir, redirect)
    assert status == 1, out
    assert read_bytes(image) == IMAGES[kind]
    assert read_bytes(twin) == IMAGES[kind]
    if "stdout" not in closed and closed != "all":
        assert out == failure_stdout("File not found in the CD image")

    out, status = shell(korvane_cmd, [image, "/A.BIN", newfile], workdir, redirect)
    assert status == 0, out
    assert problems(kind, image) == []
    assert read_bytes(twin) == IMAGES[kind]
    assert os.listdir(workdir) == []
    if "stdout" not in closed and closed != "all":
        assert out == rebuilt_stdout(OTHER_NAMES)


# ---------------------------------------------------------------------------
# Output nobody can read: the exit status tells what the image holds

def run_into_pipe_closed_before(korvane_cmd, args, cwd):
    """Standard output a pipe whose reader is gone before the run starts."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.Popen([*korvane_cmd, *[str(a) for a in args]], cwd=str(cwd), stdin=subprocess.DEVNULL,
                                stdout=write_end, stderr=subprocess.DEVNULL)
    finally:
        os.close(write_end)
    return proc.wait(timeout=RUN_TIMEOUT)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("mode", ["refusal", "in-place", "resize"])
@pytest.mark.parametrize("sink", ["/dev/full", "closed-pipe", "head -c 10", "true"])
def test_output_that_cannot_be_written(korvane_cmd, tmp_path, workdir, kind, mode, sink):
    image, newfile = place(tmp_path, kind)
    path, new_data = {"refusal": ("/NO/SUCH.FILE", GROWN), "in-place": ("/A.BIN", SAME_SECTORS),
                      "resize": ("/A.BIN", GROWN)}[mode]
    write_file(newfile, new_data)
    args = [image, path, newfile]

    if sink == "closed-pipe":
        status = run_into_pipe_closed_before(korvane_cmd, args, workdir)
    else:
        redirect = ">/dev/full" if sink == "/dev/full" else "| %s >/dev/null" % sink
        _, status = shell(korvane_cmd, args, workdir, redirect)

    # Never ended by SIGPIPE (141 through bash, -13 directly).
    assert status in (0, 1), status
    if sink in ("/dev/full", "closed-pipe") or mode == "refusal":
        # The banner cannot be written, or the plan is refused: nothing changes.
        assert status == 1
    elif sink == "head -c 10":
        # head takes the banner, so the job runs to its end.
        assert status == 0
    if status == 0:
        assert problems(kind, image, new_data) == []
    else:
        assert read_bytes(image) == IMAGES[kind]
    if status == 0 or mode != "resize":
        assert os.listdir(workdir) == []


# ---------------------------------------------------------------------------
# Owner, group, ACL and extended attributes of a rebuilt image

@pytest.fixture
def ext4(tmp_path):
    """A loop-mounted ext4 (ACLs, user xattrs, chattr), its root at .path."""
    need_tools("setfacl", "getfacl", "setfattr", "getfattr", "chattr")
    with loop_file_system(tmp_path, "ext4", size_mib=256) as fs:
        yield Path(fs.path)


def dress(image):
    """The image as a user's file with an ACL and an extended attribute."""
    os.chmod(image, 0o640)
    os.chown(image, USER, OTHER_GROUP)
    subprocess.run(["setfacl", "-m", "u:%d:rw" % OTHER_USER, str(image)], check=True)
    subprocess.run(["setfattr", "-n", "user.origin", "-v", "disc one", str(image)], check=True)


def attributes(image):
    """Owner, group, mode bits, the ACL and the user.* attributes."""
    st = os.stat(image)
    acl = subprocess.run(["getfacl", "-n", "--omit-header", str(image)], check=True,
                         stdout=subprocess.PIPE).stdout.decode()
    xattrs = subprocess.run(["getfattr", "--absolute-names", "-d", "-m", r"^user\.", str(image)], check=True,
                            stdout=subprocess.PIPE).stdout.decode()
    xattrs = "".join(line + "\n" for line in xattrs.splitlines() if line and not line.startswith("#"))
    return {"uid": st.st_uid, "gid": st.st_gid, "mode": st.st_mode & 0o7777, "acl": acl, "xattrs": xattrs}


def open_paths_for(tmp_path, *dirs):
    """A user other than root reaches these through relative names: the
    temporary directories above tmp_path are root's alone."""
    os.chmod(tmp_path, 0o755)
    for d in dirs:
        os.chown(d, USER, USER)


@linux_calls
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("cwd_on", ["same-fs", "other-fs"])
def test_a_rebuilt_image_keeps_owner_acl_and_attributes(korvane_cmd, ext4, other_fs_dir, kind, cwd_on):
    image, newfile = place(ext4, kind)
    dress(image)
    before = attributes(image)
    # The ACL mask shows as the group's bits; the owning group may only read.
    assert before["mode"] == 0o660 and "group::r--" in before["acl"]
    cwd = ext4 / "work" if cwd_on == "same-fs" else other_fs_dir
    cwd.mkdir(exist_ok=True)

    out, status = shell(korvane_cmd, [image, "/A.BIN", newfile], cwd)

    assert (out, status) == (rebuilt_stdout(), 0)
    assert problems(kind, image) == []
    assert attributes(image) == before
    assert os.listdir(image.parent) == ["cd.img"]
    assert os.listdir(cwd) == []


@linux_calls
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("cwd_on", ["same-fs", "other-fs"])
@pytest.mark.parametrize("linked", [False, True], ids=["one-name", "hard-linked"])
def test_a_group_the_user_is_not_in_is_lost_and_said(korvane_cmd, tmp_path, ext4, other_fs_dir, kind, cwd_on,
                                                    linked):
    # The user owns the image but is not in its group, so the new file
    # cannot be given that group: a real EPERM from fchown.
    image, newfile = place(ext4, kind)
    dress(image)
    if linked:
        os.link(image, image.parent / "twin.img")
    before = attributes(image)
    cwd = ext4 / "work" if cwd_on == "same-fs" else other_fs_dir
    cwd.mkdir(exist_ok=True)
    open_paths_for(tmp_path, image.parent, cwd)

    out, status = shell(korvane_cmd, [os.path.relpath(image, cwd), "/A.BIN", os.path.relpath(newfile, cwd)], cwd,
                        user=USER)

    expected = [NOT_KEPT] + ([OTHER_NAMES] if linked else [])
    assert (out, status) == (rebuilt_stdout(*expected), 0)
    assert problems(kind, image) == []
    after = attributes(image)
    assert (after["uid"], after["gid"]) == (USER, USER)
    assert after["mode"] & ~before["mode"] == 0, oct(after["mode"])
    assert "user:%d:rw-" % OTHER_USER in after["acl"] and "group::r--" in after["acl"]
    assert after["xattrs"] == before["xattrs"]
    if linked:
        assert read_bytes(image.parent / "twin.img") == IMAGES[kind]
    assert sorted(os.listdir(image.parent)) == ["cd.img"] + (["twin.img"] if linked else [])
    assert os.listdir(cwd) == []


# ---------------------------------------------------------------------------
# A hard-linked image

@pytest.mark.parametrize("kind", KINDS)
def test_a_hard_linked_image_is_said_and_its_other_name_keeps_the_old_image(run, tmp_path, workdir, kind):
    image, newfile = place(tmp_path, kind)
    twin = tmp_path / "images" / "twin.img"
    os.link(image, twin)

    result = run(image, "/A.BIN", newfile, cwd=workdir)

    assert result == (rebuilt_stdout(OTHER_NAMES), 0)
    assert problems(kind, image) == []
    assert read_bytes(twin) == IMAGES[kind]
    assert os.stat(twin).st_nlink == 1 and os.stat(image).st_nlink == 1


# ---------------------------------------------------------------------------
# Calls that fail around the install, found by name in a clean run first

STRACE = "/usr/bin/strace"
CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)$")
FSTATS = ("newfstatat", "fstat", "statx")
RENAMES = ("rename", "renameat", "renameat2")
TRACED = ["execve", "openat", "open", "close", "fsync", "fdatasync", "fchmod", "fchown", "fsetxattr",
          "flistxattr", "fgetxattr", "linkat", "unlink", "unlinkat", "pwrite64", "write", "copy_file_range",
          *FSTATS, *RENAMES]


class Call:
    def __init__(self, name, args, nth):
        self.name, self.args, self.nth = name, args, nth   # nth: the main thread's nth call of name

    @property
    def first_arg(self):
        return re.split(r"[,)]", self.args, maxsplit=1)[0]

    @property
    def result(self):
        found = re.search(r"\)\s+=\s+(-?\d+)", self.args)
        return int(found.group(1)) if found else None


def main_thread_calls(trace_file):
    """The calls of the traced program's first thread, in order."""
    calls, counts, main = [], {}, None
    with open(trace_file) as f:
        for line in f:
            found = CALL.match(line)
            if not found:
                continue
            pid, name, args = found.groups()
            main = main or pid
            if pid != main:
                continue
            counts[name] = counts.get(name, 0) + 1
            calls.append(Call(name, args, counts[name]))
    return calls


def strace_run(korvane_cmd, args, cwd, trace_file, inject=None, umask=0):
    cmd = [STRACE, "-f", "-qq", "-o", str(trace_file), "-e", "signal=none", "-e", "trace=" + ",".join(TRACED)]
    if inject:
        cmd += ["-e", "inject=" + inject]
    script = 'umask %03o; exec "$@"' % umask
    # A sanitizer build's leak check stops the process with ptrace at exit,
    # which a traced process cannot: the trace is what counts here.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    done = subprocess.run(["bash", "-c", script, "-", *cmd, *korvane_cmd, *[str(a) for a in args]],
                          cwd=str(cwd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=RUN_TIMEOUT, env=env)
    return done.stdout.decode("latin-1"), done.returncode


def need_strace():
    need_root_for("tracing the tool to fail its calls")
    if not os.access(STRACE, os.X_OK):
        pytest.skip("strace is not installed at %s" % STRACE)


def the_rename(calls, image_name):
    """The rename that put a file under the image's name."""
    for i, call in enumerate(calls):
        if call.name in RENAMES and call.result == 0 and ('/%s"' % image_name) in call.args:
            return i
    raise AssertionError("no rename onto the image in the clean run")


def fd_opened(calls, fragment):
    for call in calls:
        if call.name in ("openat", "open") and fragment in call.args and (call.result or -1) >= 0:
            return str(call.result)
    raise AssertionError("nothing opened as %s" % fragment)


def injected(trace_file):
    return [c for c in main_thread_calls(trace_file) if "(INJECTED)" in c.args]


def select_same_fs(calls, which, image_name):
    """The call a case fails, from the clean run of a resize on one file
    system; None when the clean run made no such call."""
    r = the_rename(calls, image_name)
    before, after = calls[:r], calls[r + 1:]
    image_fd = fd_opened(calls, '/%s"' % image_name)
    temp_fd = fd_opened(calls, '"%s"' % TEMP_NAME)
    last = lambda seq: seq[-1] if seq else None         # noqa: E731
    first = lambda seq: seq[0] if seq else None         # noqa: E731
    on_temp = [c for c in before if c.first_arg == temp_fd]
    if which == "rename":
        return calls[r]
    if which in ("fchmod", "fchown", "fsetxattr", "fsync"):
        return last([c for c in on_temp if c.name == which])
    if which in ("fgetxattr", "flistxattr"):
        return first([c for c in before if c.name == which and c.first_arg == image_fd])
    if which.startswith("fstat-old-"):
        # The old image's stats in the install: those after the new one's last write.
        writes = [i for i, c in enumerate(before) if c.first_arg == temp_fd and c.name in ("pwrite64", "write")]
        stats = [c for c in before[(writes[-1] if writes else 0):]
                 if c.name in FSTATS and c.first_arg == image_fd]
        k = int(which.rsplit("-", 1)[1])
        return stats[-k] if len(stats) >= k else None
    if which == "folder-open":
        return first([c for c in after if c.name in ("openat", "open") and "O_DIRECTORY" in c.args])
    if which == "folder-fsync":
        return first([c for c in after if c.name in ("fsync", "fdatasync")])
    if which.startswith("close-after-"):
        closes = [c for c in after if c.name == "close"]
        k = int(which.rsplit("-", 1)[1])
        return closes[k - 1] if len(closes) >= k else None
    raise ValueError(which)


# What each failure must leave: "untouched" (exit 1, the old image, a
# complete korvane.$), "new-done", "new-warned" (Done with the warning),
# "new-said" (exit 1 with NOT_SAFE), "new" (Done or NOT_SAFE), or "either"
# untouched or new; a new image is never wider in its permissions.
SAME_FS_CASES = [
    ("fchmod", "EIO", "untouched"),
    ("fchown", "EIO", "untouched"),
    ("fchown", "EPERM", "new-warned"),
    ("fsetxattr", "EIO", "untouched"),
    ("fsetxattr", "EOPNOTSUPP", "new-warned"),
    ("fsync", "EIO", "untouched"),
    ("rename", "EIO", "untouched"),
    ("rename", "EACCES", "untouched"),
    ("fgetxattr", "EIO", "untouched"),
    ("flistxattr", "EIO", "untouched"),
    ("fstat-old-1", "EIO", "either"),
    ("fstat-old-2", "EIO", "either"),
    ("folder-open", "EIO", "new-said"),
    ("folder-open", "EINTR", "new-done"),
    ("folder-fsync", "EIO", "new-said"),
    ("folder-fsync", "EINTR", "new-done"),
    ("close-after-1", "EIO", "new"),
    ("close-after-2", "EIO", "new"),
    ("close-after-3", "EIO", "new"),
    ("close-after-1", "EINTR", "new"),
    ("close-after-2", "EINTR", "new"),
]

UNTOUCHED_MESSAGES_AFTER_RENAME = ("Done", NOT_SAFE, REMOVE_FAILED)


def classify(out, status, kind, image, old_mode, expect):
    """Checks a faulted run's result against what its case allows."""
    lines = out.splitlines()
    assert out.startswith(BANNER), out
    new = read_bytes(image) != IMAGES[kind]
    if not new:
        assert expect in ("untouched", "either"), "image untouched, expected %s:\n%s" % (expect, out)
        assert status == 1, out
        assert lines[-1] not in UNTOUCHED_MESSAGES_AFTER_RENAME, out
        return "untouched"
    assert expect != "untouched", "image replaced, expected untouched:\n" + out
    assert problems(kind, image) == []
    mode = os.stat(image).st_mode & 0o7777
    assert mode & ~old_mode == 0, "new image mode %o, old %o" % (mode, old_mode)
    if status == 0:
        assert expect in ("new-done", "new-warned", "new", "either"), out
        assert out == rebuilt_stdout(*([NOT_KEPT] if expect == "new-warned" else [])), out
    else:
        assert expect in ("new-said", "new", "either"), out
        assert lines[-1] in (NOT_SAFE, REMOVE_FAILED), out
    return "new"


def xattr_on(image):
    done = subprocess.run(["setfattr", "-n", "user.origin", "-v", "disc one", str(image)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return shutil.which("setfattr") is not None and done.returncode == 0


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("which,errno_name,expect", SAME_FS_CASES,
                         ids=["%s-%s" % (w, e) for w, e, _ in SAME_FS_CASES])
def test_a_call_failing_around_the_install(korvane_cmd, tmp_path, workdir, kind, which, errno_name, expect):
    if "xattr" in which and not LINUX_CALLS:
        pytest.skip("extended attributes are kept by Linux-only calls")
    need_strace()
    image, newfile = place(tmp_path, kind, mode=0o600)
    if which in ("fsetxattr", "flistxattr") and not xattr_on(image):
        pytest.skip("no user extended attributes on %s" % tmp_path)
    args = [image, "/A.BIN", newfile]
    # A clean run, traced, finds the call; then the same run from the old image fails it.
    out, status = strace_run(korvane_cmd, args, workdir, tmp_path / "clean.trace")
    assert status == 0, out
    call = select_same_fs(main_thread_calls(tmp_path / "clean.trace"), which, image.name)
    if call is None:
        pytest.fail("the clean run made no %s call to fail" % which)
    write_file(image, IMAGES[kind])
    os.chmod(image, 0o600)
    name = call.name

    out, status = strace_run(korvane_cmd, args, workdir, tmp_path / "fault.trace",
                             inject="%s:error=%s:when=%d" % (name, errno_name, call.nth))

    hit = injected(tmp_path / "fault.trace")
    assert [(c.name, c.first_arg) for c in hit][:1] == [(name, call.first_arg)], "failed another call than meant"
    outcome = classify(out, status, kind, image, 0o600, expect)
    if outcome == "untouched" and expect == "untouched":
        assert problems(kind, workdir / TEMP_NAME) == [], "korvane.$ not the complete new image"
    if outcome == "new":
        assert not os.path.lexists(workdir / TEMP_NAME)
    assert os.listdir(image.parent) == ["cd.img"]


CROSS_NAMES = ("openat", "fchmod", "fchown", "fsetxattr", "pwrite64", "write", "copy_file_range", "fsync",
               "fdatasync", "linkat", "close", "unlink", "unlinkat", *FSTATS, *RENAMES)


@pytest.mark.parametrize("kind", KINDS)
def test_a_call_failing_in_the_copy_beside_the_image(korvane_cmd, tmp_path, other_fs_dir, kind):
    # Every call of the cross-device install fails in turn (the first of
    # each name, and every stat): nothing but the image is left beside it.
    need_strace()
    image, newfile = place(tmp_path, kind, mode=0o600)
    xattr_on(image)
    images = image.parent
    args = [image, "/A.BIN", newfile]
    out, status = strace_run(korvane_cmd, args, other_fs_dir, tmp_path / "clean.trace")
    assert status == 0, out
    calls = main_thread_calls(tmp_path / "clean.trace")
    start = next((i for i, c in enumerate(calls) if c.name in ("openat", "open") and str(images) in c.args),
                 None)
    assert start is not None, "no file made in the image's folder"
    targets, seen, opened = [], set(), set()
    for call in calls[start:]:
        if call.name in ("openat", "open") and (call.result or -1) >= 0:
            opened.add(str(call.result))
        elif call.name == "close":
            opened.discard(call.first_arg)
        # Only writes into files the tool has open: a sanitizer's runtime
        # writes into pipes of its own to probe memory, which may take the
        # number of a file the tool closed.
        if call.name in ("write", "pwrite64") and call.first_arg not in opened:
            continue
        if call.name not in CROSS_NAMES or call.first_arg == "1":
            continue
        if call.name in FSTATS or call.name not in seen:
            targets.append(call)
            seen.add(call.name)
    assert any(c.name in RENAMES for c in targets)

    faults = []
    for call in targets:
        write_file(image, IMAGES[kind])
        os.chmod(image, 0o600)
        for leftover in os.listdir(other_fs_dir):
            os.unlink(other_fs_dir / leftover)
        out, status = strace_run(korvane_cmd, args, other_fs_dir, tmp_path / "fault.trace",
                                 inject="%s:error=EIO:when=%d" % (call.name, call.nth))
        label = "%s #%d (%s): exit %d, last line %r" % (call.name, call.nth, call.args[:60], status,
                                                        out.splitlines()[-1:])
        try:
            assert injected(tmp_path / "fault.trace"), "nothing injected"
            classify(out, status, kind, image, 0o600, "either")
            assert os.listdir(images) == ["cd.img"], os.listdir(images)
        except AssertionError as e:
            faults.append("%s: %s" % (label, str(e).splitlines()[0]))
    assert faults == []


# ---------------------------------------------------------------------------
# What the install could not do is refused before korvane.$ is made

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case", ["immutable", "append-only", "folder-not-writable", "sticky-folder",
                                  "immutable-in-place"])
def test_what_the_install_cannot_do_is_refused_first(korvane_cmd, tmp_path, ext4, kind, case):
    image, newfile = place(ext4, kind)
    new_data = SAME_SECTORS if case.endswith("in-place") else GROWN
    write_file(newfile, new_data)
    os.chmod(newfile, 0o644)
    cwd = ext4 / "work"
    cwd.mkdir()
    user = None
    if case in ("immutable", "append-only") and not LINUX_CALLS:
        pytest.skip("the flags are read by a Linux-only call")
    if case in ("immutable", "append-only", "immutable-in-place"):
        subprocess.run(["chattr", "+a" if case == "append-only" else "+i", str(image)], check=True)
    else:
        user = USER
        open_paths_for(tmp_path, cwd)
        if case == "folder-not-writable":
            os.chown(image, USER, USER)
            os.chmod(image, 0o644)
        else:
            os.chmod(image.parent, 0o1777)
            os.chown(image, OTHER_USER, OTHER_USER)
            os.chmod(image, 0o644)
    try:
        out, status = shell(korvane_cmd, [os.path.relpath(image, cwd), "/A.BIN", os.path.relpath(newfile, cwd)],
                            cwd, user=user)
    finally:
        subprocess.run(["chattr", "-i", "-a", str(image)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    if case == "immutable-in-place":
        assert (out, status) == (failure_stdout("File open error", ["- updating file data"]), 1)
    else:
        assert (out, status) == (failure_stdout("Rename file error"), 1)
    assert read_bytes(image) == IMAGES[kind]
    assert os.listdir(cwd) == []
    assert os.listdir(image.parent) == ["cd.img"]


# ---------------------------------------------------------------------------
# New data rewritten in place while the run reads it

BIG = 48 << 20


def image_with_big_file(kind):
    """A.BIN in front of BIG.BIN (BIG bytes). The raw layout encodes the
    descriptors and directories only: the file's sectors are zeros, copied
    as they are, and are written over in place anyway."""
    built = build([File("A.BIN", data(3000, 1)), File("BIG.BIN", bytes(BIG))])
    if kind == "iso":
        return built.data
    head = built.files["/BIG.BIN"].lba
    raw = bytearray(iso_to_raw(built.data[:head * SECTOR]))
    raw += bytes(RAW_SECTOR * (len(built.data) // SECTOR - head))
    return bytes(raw)


class Rewriter:
    """Another program rewriting a file in place, blocks and time stamp, as
    long as the run lasts."""

    def __init__(self, path):
        self.path, self.stop, self.rounds = path, threading.Event(), 0
        self.thread = threading.Thread(target=self._rewrite)

    def _rewrite(self):
        fd = os.open(self.path, os.O_WRONLY)
        size = os.fstat(fd).st_size
        try:
            while not self.stop.is_set():
                self.rounds += 1
                os.pwrite(fd, bytes([self.rounds & 255]) * 4096, (self.rounds * 4096) % (size - 4096))
                stamp = time.time_ns() + self.rounds
                os.utime(fd, ns=(stamp, stamp))
        finally:
            os.close(fd)

    def __enter__(self):
        self.thread.start()
        while self.rounds < 10:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("mode", ["resize", "in-place"])
def test_new_data_rewritten_during_the_run(run, tmp_path, workdir, kind, mode):
    images = tmp_path / "images"
    images.mkdir()
    if mode == "resize":
        old = IMAGES[kind]
        new_data = data(BIG, 8)             # A.BIN: 2 sectors become many
    else:
        old = image_with_big_file(kind)
        new_data = data(BIG - 100, 8)       # BIG.BIN keeps its sector count
    image = write_file(images / "cd.img", old)
    newfile = write_file(tmp_path / "new.dat", new_data)
    target = "/A.BIN" if mode == "resize" else "/BIG.BIN"

    with Rewriter(newfile):
        result = run(image, target, newfile, cwd=workdir)

    assert result.returncode == 1, result.stdout
    lines = result.stdout.splitlines()
    assert lines[-1] == CHANGED
    if mode == "resize":
        assert "- removing old image" not in lines
        assert read_bytes(image) == old
    else:
        assert result.stdout == failure_stdout(CHANGED, ["- updating file data"])
        after = read_bytes(image)
        assert read_volume(user_view(after, sector_size(kind))).files["/BIG.BIN"][1] == BIG
        assert len(after) == len(old)


# ---------------------------------------------------------------------------
# The copy beside an image on another file system has no name while written

def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def big_image(kind):
    built = build([File("A.BIN", data(3000, 1)), File("B.BIN", bytes(96 << 20))])
    if kind == "iso":
        return built.data
    head = built.files["/B.BIN"].lba
    return iso_to_raw(built.data[:head * SECTOR]) + bytes(RAW_SECTOR * (len(built.data) // SECTOR - head))


def copy_is_open(pid, folder):
    """Whether the run holds a file in the image's folder other than the image."""
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            if target.startswith(folder + "/") and not target.endswith("/cd.img"):
                return True
    except OSError:
        pass
    return False


@linux_calls
@pytest.mark.parametrize("kind", KINDS)
def test_a_kill_during_the_copy_leaves_nothing_beside_the_image(korvane_cmd, tmp_path, other_fs_dir, kind):
    need_root_for("an ext4 of its own for the image")
    with loop_file_system(tmp_path, "ext4", size_mib=512) as fs:
        folder = Path(fs.path) / "images"
        folder.mkdir()
        old = big_image(kind)
        image = folder / "cd.img"
        newfile = write_file(tmp_path / "new.dat", GROWN)
        cmd = [*korvane_cmd, str(image), "/A.BIN", newfile]
        old_digest = hashlib.sha256(old).hexdigest()

        # One whole run: the new image, and how long its copy takes.
        write_file(image, old)
        proc = subprocess.Popen(cmd, cwd=str(other_fs_dir), stdout=subprocess.DEVNULL)
        while not copy_is_open(proc.pid, str(folder)) and proc.poll() is None:
            pass
        began = time.monotonic()
        assert proc.wait(timeout=RUN_TIMEOUT) == 0
        copy_time = time.monotonic() - began
        new_digest = digest(image)
        assert new_digest != old_digest

        rng = random.Random(11)
        killed = 0
        # At least 16 tries and 8 kills that landed in the copy: a loaded
        # machine makes some runs end before their kill comes.
        for attempt in range(64):
            if attempt >= 16 and killed >= 8:
                break
            write_file(image, old)
            proc = subprocess.Popen(cmd, cwd=str(other_fs_dir), stdout=subprocess.DEVNULL)
            while not copy_is_open(proc.pid, str(folder)) and proc.poll() is None:
                pass
            time.sleep(rng.uniform(0, copy_time))
            proc.send_signal(signal.SIGKILL)
            status = proc.wait(timeout=RUN_TIMEOUT)
            killed += status == -signal.SIGKILL
            left = sorted(os.listdir(folder))
            assert digest(image) in (old_digest, new_digest)
            others = [n for n in left if n != "cd.img"]
            # Only a kill between the link and the rename may leave a copy, and a whole one.
            assert len(others) <= 1, left
            for name in others:
                assert digest(folder / name) == new_digest, "a partial copy was left: %s" % name
                os.unlink(folder / name)
        assert killed >= 8, "too few kills landed in the copy (%d)" % killed


@linux_calls
@pytest.mark.parametrize("kind", KINDS)
def test_the_named_copy_when_the_folder_refuses_an_unnamed_one(korvane_cmd, tmp_path, other_fs_dir, kind):
    need_strace()
    image, newfile = place(tmp_path, kind, mode=0o640)
    args = [image, "/A.BIN", newfile]
    out, status = strace_run(korvane_cmd, args, other_fs_dir, tmp_path / "clean.trace")
    assert status == 0, out
    calls = main_thread_calls(tmp_path / "clean.trace")
    unnamed = [c for c in calls if c.name == "openat" and "O_TMPFILE" in c.args]
    assert unnamed, "the copy beside the image was not made unnamed"
    write_file(image, IMAGES[kind])
    for leftover in os.listdir(other_fs_dir):
        os.unlink(other_fs_dir / leftover)

    out, status = strace_run(korvane_cmd, args, other_fs_dir, tmp_path / "fault.trace",
                             inject="openat:error=EOPNOTSUPP:when=%d" % unnamed[0].nth, umask=0o022)

    assert [c.name for c in injected(tmp_path / "fault.trace")] == ["openat"]
    assert (out, status) == (rebuilt_stdout(), 0)
    assert problems(kind, image) == []
    assert os.stat(image).st_mode & 0o7777 == 0o640
    assert os.listdir(image.parent) == ["cd.img"]
    assert os.listdir(other_fs_dir) == []
    named = [c for c in main_thread_calls(tmp_path / "fault.trace")
             if c.name == "openat" and "/.korvane." in c.args and "O_CREAT" in c.args]
    assert named, "no named copy was made instead"
