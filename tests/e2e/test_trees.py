"""Images with more than one tree, and the structures the tool refuses to
touch, mastered by genisoimage and xorriso and judged by every independent
reader at hand.

Joliet and ISO 9660:1999 images: every name of every tree (ISO 9660, Joliet,
Rock Ridge) reads the right data through pycdlib, isoinfo, xorriso and 7z
after a replacement in place, grown and shrunk, of a file in the middle of
the image and of one in a subfolder; every tree's path tables match its
directories and every volume space size is the new one. Directories and path
tables of the second tree moved behind the file must follow the move, and
structures shared by two descriptors must move once.

Boot records, partition tables, partition offsets, UDF, xorriso's MD5 tags,
HFS hybrids and zisofs files: what cannot be kept true is refused with its
line and leaves the image byte for byte; what can is done.

Images without any of these give the bytes and lines of the build before
second trees were recognised.
"""

import fcntl
import functools
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from fixtures import failure_stdout, reasons, success_stdout, trees
from fixtures.hostile import data
from fixtures.images import build_iso, read_bytes, write_file
from fixtures.raw import RAW_SECTOR, invalid_sectors, iso_to_raw, raw_to_iso

SECTOR = 2048
TEMP_NAME = "korvane.$"
LAYOUT_REFUSED = "CD image layout not supported for resizing"
CHANGE_REFUSED = "CD image layout not supported for this change"
REPO = Path(__file__).resolve().parents[2]

LONG_NAME = "a rather long name that only joliet-long keeps whole, seventy chars.txt"
FILES = {
    "A.BIN": data(3000, 1),
    "MID.BIN": data(5000, 2),          # 3 sectors, data in the middle
    "SUB/INNER.BIN": data(7000, 3),    # 4 sectors, in a subfolder
    "SUB/DEEP/Z.TXT": data(100, 4),
    "Z.BIN": data(4000, 5),
    LONG_NAME: data(50, 6),
}


def as_kind(iso, kind):
    return iso if kind == "iso" else iso_to_raw(iso)


def user_of(image, kind):
    return image if kind == "iso" else raw_to_iso(image)


def replace(run, tmp_path, image_bytes, target, new_data):
    image = write_file(tmp_path / "cd.img", image_bytes)
    newfile = write_file(tmp_path / "new.dat", new_data)
    result = run(image, target, newfile)
    return result, read_bytes(image)


def sectors(n):
    return -(-n // SECTOR)


def record_of(user, target):
    """(LBA, length) of target in the primary tree."""
    return trees.walk(user, trees.tree_descriptors(user)[0]).files[target]


# ---------------------------------------------------------------------------
# Joliet and ISO 9660:1999 images

TREE_IMAGES = {
    "genisoimage-J": dict(joliet=True),
    "genisoimage-J-R": dict(joliet=True, rock_ridge=True),
    "genisoimage-joliet-long": dict(joliet=True, extra_args=("-joliet-long",)),
    "xorriso-J": dict(tool="xorriso", joliet=True),
    "xorriso-J-R": dict(tool="xorriso", joliet=True, rock_ridge=True),
    "genisoimage-iso-level-4": dict(extra_args=("-iso-level", "4")),
}


@functools.lru_cache(maxsize=None)
def tree_image(name):
    iso = build_iso(FILES, **TREE_IMAGES[name])
    kinds = [d.type for d in trees.descriptors(iso)]
    assert kinds == [1, 2, 255], "fixture: a primary and one more tree, then the terminator"
    return iso


# (target, new length, sector delta): in place with another length, grown,
# shrunk (to nothing in the subfolder).
CHANGES = {
    "mid-in-place": ("/MID.BIN", 4500, 0),
    "mid-grown": ("/MID.BIN", 5000 + 3 * SECTOR, 3),
    "mid-shrunk": ("/MID.BIN", 100, -2),
    "sub-in-place": ("/SUB/INNER.BIN", 6200, 0),
    "sub-grown": ("/SUB/INNER.BIN", 7000 + SECTOR, 1),
    "sub-shrunk": ("/SUB/INNER.BIN", 0, -4),
}


def check_replaced(tmp_path, old_user, result, after, kind, target, new_data, delta):
    """Every reader reads every name as before but target, which reads
    new_data; every tree's tables and sizes follow."""
    assert result.returncode == 0, result.stdout
    old_len = record_of(old_user, target)[1]
    assert result.stdout == success_stdout(delta, len(new_data) != old_len)
    user = user_of(after, kind)
    if kind == "raw":
        assert len(after) % RAW_SECTOR == 0
        assert invalid_sectors(after) == []
    before_views = trees.all_views(old_user, tmp_path)
    assert any(trees.is_target(p, target) for view in before_views.values() for p in view)
    assert trees.all_views(user, tmp_path) == trees.expected_views(before_views, target, new_data)
    assert trees.path_table_problems(user) == []
    old_size = trees.tree_descriptors(old_user)[0].volume_space_size
    assert trees.volume_sizes(user) == [(old_size + delta,) * 2] * len(trees.tree_descriptors(old_user))
    # Nothing before the file moved, everything after it by delta.
    target_lba = record_of(old_user, target)[0]
    assert trees.extents(user) == trees.shifted(trees.extents(old_user), target_lba, delta)
    return user


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("image", list(TREE_IMAGES))
def test_every_tree_reads_the_new_data(run, tmp_path, image, change, kind):
    target, new_len, delta = CHANGES[change]
    iso = tree_image(image)
    new_data = data(new_len, 50)

    result, after = replace(run, tmp_path, as_kind(iso, kind), target, new_data)

    user = check_replaced(tmp_path, iso, result, after, kind, target, new_data, delta)
    # The second tree's own record of the file carries the new length.
    second = trees.tree_descriptors(user)[1]
    assert trees.walk(user, second).files[target][1] == new_len


def moved_tree_image(name):
    """The image with the second tree's SUB and SUB/DEEP directories and
    the primary's SUB/DEEP moved behind the file data (path tables and
    roots may not lie behind it); in a 1999 image those are the primary's
    own, shared."""
    iso = tree_image(name)
    moved = []
    for d in trees.tree_descriptors(iso):
        dirs = trees.walk(iso, d).dirs
        moved += [dirs["/SUB"][0], dirs["/SUB/DEEP"][0]] if d.type == 2 else [dirs["/SUB/DEEP"][0]]
    out = trees.moved_to_the_end(iso, list(dict.fromkeys(moved)))
    assert trees.path_table_problems(out) == []
    assert trees.pycdlib_views(out) == trees.pycdlib_views(iso)
    return out


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("change", ["mid-grown", "mid-shrunk"])
@pytest.mark.parametrize("image", ["genisoimage-J-R", "xorriso-J", "genisoimage-iso-level-4"])
def test_second_tree_behind_the_file_follows_the_move(run, tmp_path, image, change, kind):
    # check_replaced's extent rule catches a structure moved twice (shared
    # by both descriptors) or not at all.
    target, new_len, delta = CHANGES[change]
    iso = moved_tree_image(image)
    new_data = data(new_len, 51)

    result, after = replace(run, tmp_path, as_kind(iso, kind), target, new_data)

    check_replaced(tmp_path, iso, result, after, kind, target, new_data, delta)


# ---------------------------------------------------------------------------
# Structures refused, untouched, and what still works beside them

def _isolinux():
    path = "/usr/lib/ISOLINUX/isolinux.bin"
    if shutil.which("isohybrid") is None:
        pytest.skip("isohybrid is not installed (package syslinux-utils)")
    if not os.path.exists(path):
        pytest.skip("no %s for isohybrid to accept (package isolinux)" % path)
    return read_bytes(path)


def _isohybrid(uefi):
    files = dict(FILES, **{"BOOT.IMG": _isolinux()})
    args = ["-b", "BOOT.IMG", "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table"]
    if uefi:
        files["EFI.IMG"] = bytes(64 * 1024)
        args += ["-eltorito-alt-boot", "-e", "EFI.IMG", "-no-emul-boot"]
    iso = build_iso(files, extra_args=args)
    with tempfile.TemporaryDirectory(prefix="korvane-hybrid-") as work:
        path = write_file(os.path.join(work, "hybrid.iso"), iso)
        subprocess.run(["isohybrid", *(["--uefi"] if uefi else []), path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        out = read_bytes(path)
    assert out[510:512] == b"\x55\xaa"
    assert (out[512:520] == b"EFI PART") == uefi
    return out


def _hfs():
    try:
        return build_iso(FILES, extra_args=("-hfs",))
    except subprocess.CalledProcessError as e:
        pytest.skip("genisoimage has no HFS: %s" % e.stderr.decode(errors="replace")[-200:])


def _zisofs():
    """A native xorriso image whose TEXT.TXT is stored compressed."""
    with tempfile.TemporaryDirectory(prefix="korvane-zisofs-") as work:
        root = os.path.join(work, "root")
        for rel, content in dict(FILES, **{"SUB/TEXT.TXT": b"compressible " * 4000}).items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            write_file(os.path.join(root, rel), content)
        out = os.path.join(work, "z.iso")
        subprocess.run(["xorriso", "-abort_on", "FAILURE", "-outdev", out, "-zisofs", "level=6",
                        "-map", root, "/", "-set_filter_r", "--zisofs", "/SUB/TEXT.TXT", "--",
                        "-padding", "0"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        iso = read_bytes(out)
    assert record_of(iso, "/SUB/TEXT.TXT")[1] < 4000, "fixture: the file is stored compressed"
    return iso


def _with_empty(tool):
    return build_iso(dict(FILES, **{"E.TXT": b""}), tool=tool, joliet=True)


REFUSAL_IMAGES = {
    "boot": lambda: build_iso(dict(FILES, **{"BOOT.IMG": data(2048, 7)}),
                              extra_args=("-b", "BOOT.IMG", "-no-emul-boot")),
    "boot-info-table": lambda: build_iso(dict(FILES, **{"BOOT.IMG": data(2048, 7)}),
                                         extra_args=("-b", "BOOT.IMG", "-no-emul-boot",
                                                     "-boot-info-table")),
    "protective-msdos-label": lambda: build_iso(FILES, tool="xorriso",
                                                extra_args=("--protective-msdos-label",)),
    "isohybrid-mbr": lambda: _isohybrid(False),
    "isohybrid-gpt": lambda: _isohybrid(True),
    "partition-offset": lambda: build_iso(FILES, tool="xorriso",
                                          extra_args=("-partition_offset", "16")),
    "udf": lambda: build_iso(FILES, extra_args=("-udf",)),
    "udf-R": lambda: build_iso(FILES, rock_ridge=True, extra_args=("-udf",)),
    "md5": lambda: build_iso(FILES, tool="xorriso", extra_args=("--md5",)),
    "hfs": _hfs,
    "hfsplus": lambda: build_iso(FILES, tool="xorriso", extra_args=("-hfsplus",)),
    "zisofs": _zisofs,
    "genisoimage-J-empty": lambda: _with_empty("genisoimage"),
    "xorriso-J-empty": lambda: _with_empty("xorriso"),
}


@functools.lru_cache(maxsize=None)
def refusal_image(name):
    return REFUSAL_IMAGES[name]()


OK = None
# image: [(target, change, outcome)]; change is "same" (same byte length,
# other data), "in-place" (same sectors, other length), "grown" or "shrunk".
REFUSAL_CASES = {
    # Resizes of bootable images and replaced boot images: test_boot.py.
    "boot": [("/MID.BIN", "in-place", OK)],
    "boot-info-table": [("/SUB/INNER.BIN", "in-place", OK)],
    # Resizes under MBR and GPT: test_boot.py.
    "protective-msdos-label": [("/MID.BIN", "in-place", OK)],
    "isohybrid-mbr": [("/MID.BIN", "in-place", OK)],
    "isohybrid-gpt": [("/SUB/INNER.BIN", "in-place", OK)],
    # Other lengths and resizes under a partition offset: test_boot.py.
    "partition-offset": [("/MID.BIN", "same", OK), ("/SUB/INNER.BIN", "same", OK)],
    # UDF follows resizes too (test_udf.py covers them).
    "udf": [("/MID.BIN", "same", OK), ("/SUB/INNER.BIN", "same", OK), ("/MID.BIN", "in-place", OK)],
    "udf-R": [("/SUB/INNER.BIN", "same", OK), ("/SUB/INNER.BIN", "in-place", OK)],
    # The tags follow every change (test_checksum_tags.py covers resizes).
    "md5": [("/MID.BIN", "same", OK), ("/SUB/INNER.BIN", "in-place", OK)],
    # The refusal says what it found: the HFS or HFS+ tree.
    "hfs": [("/MID.BIN", "in-place", (reasons.hfs(False), CHANGE_REFUSED)),
            ("/MID.BIN", "grown", (reasons.hfs(False), LAYOUT_REFUSED)),
            ("/SUB/INNER.BIN", "shrunk", (reasons.hfs(False), LAYOUT_REFUSED)), ("/MID.BIN", "same", OK)],
    "hfsplus": [("/MID.BIN", "in-place", (reasons.hfs(True), CHANGE_REFUSED)),
                ("/MID.BIN", "grown", (reasons.hfs(True), LAYOUT_REFUSED)),
                ("/SUB/INNER.BIN", "shrunk", (reasons.hfs(True), LAYOUT_REFUSED)), ("/SUB/INNER.BIN", "same", OK)],
    "zisofs": [("/SUB/TEXT.TXT", "same", CHANGE_REFUSED), ("/SUB/TEXT.TXT", "in-place", CHANGE_REFUSED),
               ("/SUB/TEXT.TXT", "grown", CHANGE_REFUSED), ("/MID.BIN", "in-place", OK)],
    # An empty target: the second tree's empty files cannot be told apart.
    "genisoimage-J-empty": [("/E.TXT", "grown", LAYOUT_REFUSED), ("/E.TXT", "same", OK)],
    "xorriso-J-empty": [("/E.TXT", "grown", LAYOUT_REFUSED), ("/E.TXT", "same", OK)],
}


def new_length(old_len, change):
    if change == "same":
        return old_len
    if change == "in-place":
        assert old_len % SECTOR > 100 or old_len % SECTOR == 0, "fixture: room to change"
        return old_len - 50
    if change == "grown":
        return old_len + 3 * SECTOR + 1
    assert sectors(old_len) > 1, "fixture: room to shrink"
    return 10


REFUSAL_PARAMS = [pytest.param(image, target, change, outcome,
                               id="%s-%s-%s" % (image, target.strip("/").replace("/", "_"), change))
                  for image, cases in REFUSAL_CASES.items() for target, change, outcome in cases]


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("image,target,change,outcome", REFUSAL_PARAMS)
def test_structures_kept_or_refused(run, tmp_path, image, target, change, outcome, kind):
    iso = refusal_image(image)
    old_len = record_of(iso, target)[1]
    new_data = data(new_length(old_len, change), 60)
    if change == "same" and old_len:
        assert new_data != read_old(iso, target), "fixture: other data"
    old = as_kind(iso, kind)

    result, after = replace(run, tmp_path, old, target, new_data)

    if outcome is not OK:
        reason, message = outcome if isinstance(outcome, tuple) else (None, outcome)
        expected = failure_stdout(message, [reasons.line(reason)] if reason else [])
        assert (result.stdout, result.returncode) == (expected, 1)
        assert after == old
        assert not (result.cwd / TEMP_NAME).exists()
        return
    assert result.returncode == 0, result.stdout
    assert result.stdout == success_stdout(0, len(new_data) != old_len)
    if kind == "raw":
        assert invalid_sectors(after) == []
    user = user_of(after, kind)
    # In place: only the file's sectors and, for another length, the
    # sector of its record change.
    lba, _ = record_of(iso, target)
    allowed = set(range(lba, lba + sectors(old_len)))
    if len(new_data) != old_len:
        allowed.add(trees.walk(iso, trees.tree_descriptors(iso)[0]).record_sectors[target])
    if image.startswith("udf") and len(new_data) != old_len:
        # And the file's UDF entry (a file entry tag naming the file's data).
        allowed |= {i for i in range(256, len(iso) // SECTOR)
                    if iso[i * SECTOR:i * SECTOR + 2] == b"\x05\x01"
                    and 257 + int.from_bytes(iso[i * SECTOR + 180:i * SECTOR + 184], "little") == lba}
    if image == "md5":
        # And the blocks of xorriso's checksum tags, computed anew.
        allowed |= {i for i in range(len(iso) // SECTOR) if iso[i * SECTOR:i * SECTOR + 9] == b"libisofs_"}
    changed = {i for i in range(len(iso) // SECTOR)
               if iso[i * SECTOR:(i + 1) * SECTOR] != user[i * SECTOR:(i + 1) * SECTOR]}
    assert changed <= allowed and len(user) == len(iso)
    udf = (target,) if image.startswith("udf") else ()
    before_views = trees.all_views(iso, tmp_path, udf_files=udf)
    assert trees.all_views(user, tmp_path, udf_files=udf) == \
        trees.expected_views(before_views, target, new_data)
    if image == "partition-offset":
        # The second session, addressed from LBA 16, reads the same data.
        second_before = trees.pycdlib_views(iso[16 * SECTOR:])
        assert trees.pycdlib_views(user[16 * SECTOR:]) == \
            trees.expected_views(second_before, target, new_data)


def read_old(iso, target):
    lba, length = record_of(iso, target)
    return iso[lba * SECTOR:lba * SECTOR + length]


# ---------------------------------------------------------------------------
# Images without these structures: the bytes of the previous build

BASE_COMMIT = "e83164f"   # the last build that knew one tree only


@pytest.fixture(scope="session")
def base_bin(tmp_path_factory):
    """The tool as built from BASE_COMMIT (or KORVANE_BASE_BIN), built once
    for all test workers."""
    given = os.environ.get("KORVANE_BASE_BIN")
    if given:
        return given
    if os.environ.get("KORVANE_RUNNER") or shutil.which("cmake") is None:
        pytest.skip("the previous build is made natively with cmake only")
    if subprocess.run(["git", "-C", str(REPO), "cat-file", "-e", BASE_COMMIT + "^{commit}"],
                      stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("commit %s is not in this clone" % BASE_COMMIT)
    shared = tmp_path_factory.getbasetemp().parent / "korvane-base"
    shared.mkdir(exist_ok=True)
    binary = shared / "build" / "korvane"
    with open(shared / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not binary.exists():
            src = shared / "src"
            shutil.rmtree(src, ignore_errors=True)
            src.mkdir()
            archive = subprocess.run(["git", "-C", str(REPO), "archive", BASE_COMMIT],
                                     check=True, stdout=subprocess.PIPE).stdout
            subprocess.run(["tar", "-x", "-C", str(src)], input=archive, check=True)
            subprocess.run(["cmake", "-S", str(src), "-B", str(shared / "build"),
                            "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            subprocess.run(["cmake", "--build", str(shared / "build"), "-j4"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return str(binary)


PLAIN_IMAGES = {
    "genisoimage": dict(),
    "genisoimage-R": dict(rock_ridge=True),
    "xorriso": dict(tool="xorriso"),
    "xorriso-R": dict(tool="xorriso", rock_ridge=True),
}


@functools.lru_cache(maxsize=None)
def plain_image(name):
    iso = build_iso(FILES, **PLAIN_IMAGES[name])
    assert [d.type for d in trees.descriptors(iso)] == [1, 255]
    return iso


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("change", ["mid-in-place", "mid-grown", "sub-shrunk", "sub-in-place"])
@pytest.mark.parametrize("image", list(PLAIN_IMAGES))
def test_plain_images_give_the_previous_bytes(run, tmp_path, base_bin, image, change, kind):
    target, new_len, _ = CHANGES[change]
    old = as_kind(plain_image(image), kind)
    new_data = data(new_len, 70)
    outcomes = []
    for name, args in (("now", None), ("before", [base_bin])):
        where = tmp_path / name
        where.mkdir()
        image_path = write_file(where / "cd.img", old)
        newfile = write_file(where / "new.dat", new_data)
        cwd = where / "cwd"
        cwd.mkdir()
        if args is None:
            result = run(image_path, target, newfile, cwd=cwd)
            outcomes.append((result.stdout, result.returncode, read_bytes(image_path)))
        else:
            done = subprocess.run([*args, image_path, target, newfile], cwd=cwd,
                                  stdout=subprocess.PIPE, timeout=120)
            outcomes.append((done.stdout.decode("latin-1"), done.returncode, read_bytes(image_path)))
    now, before = outcomes
    assert before[1] == 0, before[0]
    assert now[:2] == before[:2]
    assert now[2] == before[2]
