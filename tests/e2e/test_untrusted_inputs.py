"""Inputs whose length says nothing about what reading them gives (devices,
FIFOs, pipes, sockets, pseudo files) are refused before anything is written,
and never block the run; a block device image is written in place but never
resized."""

import contextlib
import os
import random
import socket
import stat

import pytest

from fixtures import failure_stdout, success_stdout
from fixtures.images import read_bytes, write_file
from fixtures.isobuild import File, build, rebuild_problems
from fixtures.mounts import loop_device
from fixtures.platform import linux_calls_only, windows_skip

NOT_SUPPORTED = "File type not supported"
QUICK = 30   # seconds: a run that waits for a writer fails instead of hanging


def data(n, seed):
    return random.Random(seed).randbytes(n)


OLD = build([File("A.BIN", data(3000, 1)), File("B.BIN", data(40_000, 2)),
             File("C.BIN", data(5000, 3))]).data


@contextlib.contextmanager
def special_file(kind, where, content):
    """(path to give the tool, fds it must inherit) for a file of kind; a
    pipe comes with content waiting in it and its writer still open."""
    if kind.startswith("/"):
        if not os.path.exists(kind):
            pytest.skip("no %s here" % kind)
        yield kind, ()
    elif kind == "fifo":
        path = os.path.join(where, "fifo")
        os.mkfifo(path)
        yield path, ()
        assert stat.S_ISFIFO(os.lstat(path).st_mode)
    elif kind == "pipe":
        reader, writer = os.pipe()
        os.write(writer, content[:4096])
        try:
            yield "/dev/fd/%d" % reader, (reader,)
        finally:
            os.close(reader)
            os.close(writer)
    elif kind == "socket":
        path = os.path.join(where, "sock")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as server:
            server.bind(path)
            server.listen(1)
            yield path, ()
        assert stat.S_ISSOCK(os.lstat(path).st_mode)
    else:
        raise ValueError(kind)


@pytest.mark.parametrize("kind", ["/dev/zero", "/dev/urandom", pytest.param("/proc/version", marks=linux_calls_only("Linux pseudo file systems (procfs)")),
                                  "fifo", "pipe", pytest.param("socket", marks=windows_skip("Unix sockets"))])
def test_untrusted_new_data_is_refused(run, tmp_path, workdir, kind):
    image = write_file(tmp_path / "cd.img", OLD)
    special = tmp_path / "special"
    special.mkdir()
    with special_file(kind, special, data(4000, 4)) as (newfile, fds):
        result = run(image, "/A.BIN", newfile, cwd=workdir, pass_fds=fds, timeout=QUICK)

    assert result == (failure_stdout(NOT_SUPPORTED), 1)
    assert read_bytes(image) == OLD
    assert os.listdir(workdir) == []


@pytest.mark.parametrize("kind", ["/dev/zero", "fifo", "pipe", pytest.param("socket", marks=windows_skip("Unix sockets"))])
def test_untrusted_image_is_refused(run, tmp_path, workdir, kind):
    newfile = write_file(tmp_path / "new.dat", data(4000, 5))
    special = tmp_path / "special"
    special.mkdir()
    with special_file(kind, special, OLD) as (image, fds):
        result = run(image, "/A.BIN", newfile, cwd=workdir, pass_fds=fds, timeout=QUICK)

    assert result == (failure_stdout(NOT_SUPPORTED), 1)
    assert os.listdir(workdir) == []


# ---------------------------------------------------------------------------
# A block device as the image

def node(path):
    st = os.stat(path)
    return stat.S_ISBLK(st.st_mode), st.st_rdev, st.st_ino, stat.S_IMODE(st.st_mode)


@windows_skip("block devices (a loop device)")
def test_block_device_image_in_place(run, tmp_path, workdir):
    new_data = data(4500, 6)            # C.BIN keeps its 3 sectors
    expected = run(write_file(tmp_path / "plain.img", OLD), "/C.BIN",
                   write_file(tmp_path / "new.dat", new_data))
    assert expected == (success_stdout(0, True), 0)
    expected_bytes = read_bytes(tmp_path / "plain.img")
    assert rebuild_problems(OLD, expected_bytes, "/C.BIN", new_data) == []
    backing = write_file(tmp_path / "backing.img", OLD)

    with loop_device(backing) as device:
        before = node(device)
        result = run(device, "/C.BIN", tmp_path / "new.dat", cwd=workdir)
        assert result == (success_stdout(0, True), 0)
        assert node(device) == before
        assert read_bytes(device) == expected_bytes
    assert read_bytes(backing) == expected_bytes
    assert os.listdir(workdir) == []


@windows_skip("block devices (a loop device)")
def test_block_device_image_is_never_resized(run, tmp_path, workdir):
    backing = write_file(tmp_path / "backing.img", OLD)
    newfile = write_file(tmp_path / "new.dat", data(100_000, 7))

    with loop_device(backing) as device:
        before = node(device)
        result = run(device, "/A.BIN", newfile, cwd=workdir)
        assert result == (failure_stdout("Resizing needs a regular image file"), 1)
        assert node(device) == before
        assert read_bytes(device) == OLD
    assert read_bytes(backing) == OLD
    assert os.listdir(workdir) == []
