"""Runs of the built tool, each in a fresh working directory of its own.

KORVANE_BIN names the binary under test, KORVANE_RUNNER what runs it
(fixtures.platform). A Windows binary (.exe) writes its console text with
CRLF line ends; run() checks that every line has one and hands stdout back
with LF, as on Linux. Tests get:
  korvane_bin  the binary's absolute path (the session is skipped without it)
  korvane_cmd  the command that runs it: the runner's words, then the binary
  run          run(image, path, newfile, cwd=None, args=None, fsize_blocks=None,
                   xfsz_ignored=True, pass_fds=(), timeout=RUN_TIMEOUT)
               -> RunResult(stdout, returncode), also with .stderr and .cwd
  workdir      a new empty directory, for runs that must share one
  banner       the banner every run prints first
  other_fs_dir an empty directory on another file system than tmp_path
  large_image  the bytes of a 128 MiB image, for runs that must take a while
  patch_cmd    the command that runs korvane-patch: KORVANE_PATCH_BIN, or the
               one beside KORVANE_BIN
  patch        patch(*args, stdout=None) -> (stdout, stderr, status), korvane-patch
               run in tmp_path, both outputs as text with LF line ends
The texts themselves, and builders of whole expected outputs, live in the
fixtures package (BANNER, USAGE, success_stdout, failure_stdout).
"""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import NamedTuple

import pytest

TESTS_DIR = Path(__file__).resolve().parents[1]
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))

from fixtures import BANNER  # noqa: E402
from fixtures.platform import RUNNER, WINDOWS, ToolRun, console_text  # noqa: E402

RUN_TIMEOUT = 120  # seconds; only there to turn a hang into a failure


class _Result(NamedTuple):
    stdout: str
    returncode: int


class RunResult(_Result):
    """(stdout, returncode); .stderr and .cwd as well."""


@pytest.fixture(scope="session")
def korvane_bin():
    path = os.environ.get("KORVANE_BIN")
    if not path:
        pytest.skip("KORVANE_BIN is not set: build the tool and point it at the binary")
    path = os.path.abspath(path)
    if not os.access(path, os.X_OK):
        pytest.skip("KORVANE_BIN=%s is not an executable file" % path)
    return path


@pytest.fixture(scope="session")
def korvane_cmd(korvane_bin):
    return [*RUNNER, korvane_bin]


@pytest.fixture
def workdir(tmp_path_factory):
    return tmp_path_factory.mktemp("cwd")


@pytest.fixture
def run(korvane_cmd, tmp_path_factory):
    """Runs the tool with three arguments (or with args, any list) in cwd, a
    fresh empty directory unless given. fsize_blocks runs it under
    `ulimit -f`, with SIGXFSZ ignored unless xfsz_ignored is False (then the
    tool must cope with the signal's default action itself). pass_fds are
    inherited by the tool; timeout turns a hang into a failure."""

    def _run(image=None, path=None, newfile=None, *, cwd=None, args=None,
             fsize_blocks=None, xfsz_ignored=True, pass_fds=(), timeout=RUN_TIMEOUT):
        if args is None:
            args = [image, path, newfile]
        args = [str(a) for a in args]
        if cwd is None:
            cwd = tmp_path_factory.mktemp("cwd")
        cmd = [*korvane_cmd, *args]
        if fsize_blocks is not None:
            trap = 'trap "" XFSZ; ' if xfsz_ignored else ""
            cmd = ["bash", "-c",
                   '%sulimit -f %d; exec "$0" "$@"' % (trap, fsize_blocks),
                   *cmd]
        out, err, status = ToolRun(cmd, cwd=str(cwd), pass_fds=pass_fds).result(timeout)
        result = RunResult(console_text(out), status)
        result.stderr = err.decode("latin-1")
        result.cwd = Path(cwd)
        return result

    return _run


@pytest.fixture
def other_fs_dir(tmp_path):
    """An empty directory on another file system than tmp_path's: a tmpfs
    mounted for the test as root, else a directory in /dev/shm."""
    from fixtures.mounts import tmpfs
    if os.geteuid() == 0:
        with tmpfs(tmp_path / "other-fs", size="400m") as path:
            yield Path(path)
        return
    if not os.access("/dev/shm", os.W_OK):
        pytest.skip("neither root to mount a tmpfs nor a writable /dev/shm")
    path = Path(tempfile.mkdtemp(prefix="korvane-", dir="/dev/shm"))
    try:
        if os.stat(path).st_dev == os.stat(tmp_path).st_dev:
            pytest.skip("/dev/shm is on the file system of the temporary directories")
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="session")
def large_image():
    """A 128 MiB image, A.BIN (3000 bytes) in front of B.BIN: copying it
    takes long enough for another program to step in meanwhile."""
    import random
    from fixtures.isobuild import File, build
    block = random.Random(5).randbytes(1 << 20)
    return build([File("A.BIN", block[:3000]), File("B.BIN", block * 128)]).data


@pytest.fixture(scope="session")
def banner():
    return BANNER


@pytest.fixture(scope="session")
def patch_cmd(korvane_bin):
    path = os.environ.get("KORVANE_PATCH_BIN") or os.path.join(
        os.path.dirname(korvane_bin), "korvane-patch" + (".exe" if WINDOWS else ""))
    if not os.access(path, os.X_OK):
        pytest.skip("no korvane-patch at %s: build it or set KORVANE_PATCH_BIN" % path)
    return [*RUNNER, os.path.abspath(path)]


@pytest.fixture
def patch(patch_cmd, tmp_path):
    """Runs korvane-patch with args in tmp_path: (stdout, stderr, status),
    both outputs as text with LF line ends."""

    def _run(*args, stdout=None):
        cmd = [*patch_cmd, *map(str, args)]
        if stdout is not None:
            status = subprocess.run(cmd, cwd=tmp_path, stdout=stdout, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, timeout=120)
            return "", status.stderr.decode("utf-8").replace("\r\n", "\n"), status.returncode
        out, err, status = ToolRun(cmd, cwd=str(tmp_path)).result(120)
        return console_text(out), err.decode("utf-8").replace("\r\n", "\n"), status

    return _run
