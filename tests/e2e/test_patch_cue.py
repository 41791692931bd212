"""korvane-patch --cue: after a resize the cue sheet's INDEX times of the
image's tracks that lie after the moved sectors follow them, every other
byte of the sheet kept (a BOM, CRLF line ends, PREGAP and POSTGAP, another
FILE's tracks) and its permission bits too. The discs are a raw Mode 1 data
track followed by audio tracks in one .bin (and a raw Mode 2 one), and a
2048-byte ISO followed by a second data track; the expected times are worked out from the image's
sizes before and after, the image itself is korvane's, run once per entry.

A sheet that does not name the image, or cannot be read, refuses the patch
before anything is written; one that cannot be replaced after the install
leaves the new image with the old sheet, and says so."""

import functools
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from fixtures import xa
from fixtures.hostile import data
from fixtures.images import build_iso, find_record, read_bytes, volume_space_size, write_file
from fixtures.mounts import loop_file_system, need_tools
from fixtures.platform import WINDOWS
from fixtures.raw import RAW_SECTOR, iso_to_raw, raw_to_iso
from test_patch_verify import FAILED as VERIFY_FAILED, corrupt_shim, patch_env, shim_env  # noqa: F401

SECTOR = 2048
TEMP_NAME = "korvane.$"
NOT_NAMED = "Cue sheet does not name the CD image"
NOT_UNDERSTOOD = "Cue sheet not understood"
LEFT_OLD = "New image in place, but the cue sheet is still the old one"
HINT = "maybe you need to hand update the cuesheet file"
STRACE = "/usr/bin/strace"
RUN_TIMEOUT = 120

FILES = {"A.BIN": data(3000, 1), "DATA/B.BIN": data(5000, 2), "DATA/C.BIN": data(700, 3), "Z.BIN": data(7000, 4)}
# Where the tracks after the data start, in sectors of the image's FILE:
# track 3's pregap (in the file) starts a frame before a whole minute, its
# INDEX 01 just after it, so that a shift of a few frames crosses it either way.
TRACK3_INDEX0 = 4498        # 00:59:73
TRACK3_INDEX1 = 4501        # 01:00:01
TRACK4_INDEX1 = 4561
END = 4601
OTHER_INDEX1 = 300          # inside other.bin: past the volume, were it the image's

# name: (sector size, track 1's type, the type of the tracks after it)
LAYOUTS = {"raw": (RAW_SECTOR, "MODE1/2352", "AUDIO"), "iso": (SECTOR, "MODE1/2048", "MODE1/2048"),
           "mode2": (RAW_SECTOR, "MODE2/2352", "AUDIO")}


def sectors(length):
    return -(-length // SECTOR)


def msf(frame):
    return "%02d:%02d:%02d" % (frame // 4500, frame // 75 % 60, frame % 75)


@functools.lru_cache(maxsize=None)
def disc(layout, end=END):
    """The image's bytes and its volume's sector count: the volume, then
    random bytes up to sector end (audio, or a second data track)."""
    if layout == "mode2":
        stored, iso = xa.playstation_image(FILES, audio_sectors=0)
    else:
        iso = build_iso(FILES)
        stored = iso if layout == "iso" else iso_to_raw(iso)
    volume = len(iso) // SECTOR
    assert volume == volume_space_size(iso) and volume < TRACK3_INDEX0, "fixture: the volume alone first"
    return stored + data((end - volume) * LAYOUTS[layout][0], 5), volume


def user_data(stored, layout):
    return stored if layout == "iso" else xa.user_view(stored) if layout == "mode2" else raw_to_iso(stored)


def frames_of(volume):
    """The INDEX times of the image's tracks after the data, in sheet order."""
    return [volume, TRACK3_INDEX0, TRACK3_INDEX1, TRACK4_INDEX1]


def other_file_first(text):
    at = text.index('FILE "other.bin"')
    image_at = text.index("FILE ")
    return text[:image_at] + text[at:] + text[image_at:at]


# How writers differ: byte-order mark and line ends, the keywords' case and
# blanks, quotes around a name with blanks, folders in the name, the order
# of the files. Each takes the sheet with LF line ends and the image's name.
DIALECTS = {
    "bom-crlf": lambda text, name: ("\ufeff" + text.replace("\n", "\r\n")).encode(),
    "lf": lambda text, name: text.encode(),
    "cr": lambda text, name: text.replace("\n", "\r").encode(),
    "lower-case-and-tabs": lambda text, name: re.sub(
        r"^ +", lambda m: "\t" * (len(m.group()) // 2),
        re.sub(r"\b(FILE|BINARY|TRACK|AUDIO|INDEX|PREGAP|POSTGAP)\b", lambda m: m.group().lower(), text),
        flags=re.M).encode(),
    "unquoted-name": lambda text, name: text.replace('"%s"' % name, name).encode(),
    "windows-folders": lambda text, name: text.replace('"%s"' % name, '"D:\\Discs\\%s"' % name).encode(),
    "other-file-first": lambda text, name: other_file_first(text).encode(),
}


def cue_sheet(layout, frames, image_name="game.bin", dialect="bom-crlf"):
    """The sheet, by default as a writer on Windows leaves it (a BOM, CRLF),
    with free text in UTF-8; the image's FILE, then another file's track."""
    _, first, after = LAYOUTS[layout]
    track2, index0, index1, track4 = (msf(f) for f in frames)
    lines = ['REM COMMENT "made by the tests"', 'TITLE "Disc: \u00e9\u00e9n"',
             'FILE "%s" BINARY' % image_name,
             "  TRACK 01 " + first, "    INDEX 01 00:00:00",
             "  TRACK 02 " + after, "    PREGAP 00:02:00", "    INDEX 01 " + track2,
             "  TRACK 03 " + after, '    TITLE "three"', "    INDEX 00 " + index0, "    INDEX 01 " + index1,
             "  TRACK 04 " + after, "    INDEX 01 " + track4, "    POSTGAP 00:01:00",
             'FILE "other.bin" BINARY', "  TRACK 05 AUDIO", "    INDEX 00 00:00:00",
             "    INDEX 01 " + msf(OTHER_INDEX1)]
    return DIALECTS[dialect]("\n".join(lines) + "\n", image_name)


def new_data_files(where, entries):
    """(path, new data file) for entries of (path, new length)."""
    return [(path, write_file(where / ("new%d.dat" % k), data(length, 10 + k)))
            for k, (path, length) in enumerate(entries)]


def run_singles(run, work, stored, files):
    """The image after `korvane IMAGE PATH NEWFILE` once per entry, in the
    new folder work; each run must succeed."""
    work.mkdir()
    image = write_file(work / "game.bin", stored)
    for path, newfile in files:
        result = run(image, path, newfile, cwd=work)
        assert result.returncode == 0, (path, result.stdout)
    return read_bytes(image)


def entry_args(files):
    return [str(a) for entry in files for a in entry]


def place(tmp_path, layout, sheet, mode=0o640, image_name="game.bin"):
    """The image, game.cue (with mode) and other.bin in tmp_path."""
    stored, volume = disc(layout)
    write_file(tmp_path / image_name, stored)
    write_file(tmp_path / "game.cue", sheet)
    write_file(tmp_path / "other.bin", data(OTHER_INDEX1 * RAW_SECTOR, 6))
    if not WINDOWS:
        os.chmod(tmp_path / "game.cue", mode)
    return stored, volume


# ---- The times follow the image's sectors --------------------------------------

# (path, new length); each patch's sector change from the lengths alone.
PATCHES = {
    "grown": [("/A.BIN", 9000), ("/DATA/B.BIN", 6000), ("/Z.BIN", 7000 + 2 * SECTOR)],
    "shrunk": [("/Z.BIN", 3000), ("/DATA/B.BIN", 100), ("/A.BIN", 3500)],
    "one-entry": [("/DATA/C.BIN", 700 + 4 * SECTOR)],
    # Files move inside the volume, the tracks after it stay.
    "grown-and-shrunk-to-no-change": [("/A.BIN", 9000), ("/Z.BIN", 100)],
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("case", list(PATCHES))
def test_index_times_follow_the_moved_sectors(patch, run, tmp_path, case, layout):
    entries = PATCHES[case]
    size = LAYOUTS[layout][0]
    stored, volume = disc(layout)
    sheet = cue_sheet(layout, frames_of(volume))
    place(tmp_path, layout, sheet)
    files = new_data_files(tmp_path, entries)
    expected_image = run_singles(run, tmp_path / "singles", stored, files)
    listing = sorted(os.listdir(tmp_path))

    out, err, status = patch("--cue", "game.cue", "game.bin", *entry_args(files))

    assert (out, status) == ("", 0), err
    assert HINT not in err
    after = read_bytes(tmp_path / "game.bin")
    assert after == expected_image
    change, rest = divmod(len(after) - len(stored), size)
    assert rest == 0
    assert change == sum(sectors(length) - sectors(len(FILES[path[1:]])) for path, length in entries)
    new_volume = volume_space_size(user_data(after[:18 * size], layout))
    assert new_volume == volume + change
    # What follows the volume is carried byte for byte, change sectors on.
    assert after[new_volume * size:] == stored[volume * size:]
    assert read_bytes(tmp_path / "game.cue") == cue_sheet(layout, [f + change for f in frames_of(volume)])
    assert read_bytes(tmp_path / "other.bin") == data(OTHER_INDEX1 * RAW_SECTOR, 6)
    if not WINDOWS:
        assert os.stat(tmp_path / "game.cue").st_mode & 0o7777 == 0o640
    assert sorted(os.listdir(tmp_path)) == listing


def test_rebuild_the_read_back_refuses_leaves_the_cue_sheet(patch_cmd, corrupt_shim, tmp_path):
    # One byte of the first write into korvane.$ flipped on its way to disk:
    # neither the image nor, after it, the sheet is replaced.
    stored, volume = disc("raw")
    sheet = cue_sheet("raw", frames_of(volume))
    place(tmp_path, "raw", sheet)
    files = new_data_files(tmp_path, PATCHES["grown"])

    out, err, status = patch_env(patch_cmd, tmp_path, "--verify", "--cue", "game.cue", "game.bin",
                                 *entry_args(files), env=shim_env(corrupt_shim, 1))

    assert (out, status) == ("", 1)
    assert err.splitlines()[-1] == "korvane-patch: " + VERIFY_FAILED, err
    assert read_bytes(tmp_path / "game.bin") == stored
    assert read_bytes(tmp_path / "game.cue") == sheet


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_in_place_patch_leaves_the_cue_sheet_alone(patch, run, tmp_path, layout):
    stored, volume = disc(layout)
    sheet = cue_sheet(layout, frames_of(volume))
    place(tmp_path, layout, sheet)
    os.utime(tmp_path / "game.cue", ns=(1_000_000_000_000_000_000, 1_000_000_000_000_000_000))
    before = os.stat(tmp_path / "game.cue")
    files = new_data_files(tmp_path, [("/A.BIN", 3500), ("/Z.BIN", 6500), ("/DATA/C.BIN", 2048)])
    expected_image = run_singles(run, tmp_path / "singles", stored, files)

    out, err, status = patch("--cue", "game.cue", "game.bin", *entry_args(files))

    assert (out, status) == ("", 0), err
    assert read_bytes(tmp_path / "game.bin") == expected_image != stored
    assert read_bytes(tmp_path / "game.cue") == sheet
    now = os.stat(tmp_path / "game.cue")
    assert (now.st_mtime_ns, now.st_ino) == (before.st_mtime_ns, before.st_ino)


@pytest.mark.parametrize("dialect", [name for name in DIALECTS if name != "bom-crlf"])
def test_sheets_as_other_writers_leave_them(patch, run, tmp_path, dialect):
    name = "disc (Track 1).bin"
    stored, volume = disc("raw")
    place(tmp_path, "raw", cue_sheet("raw", frames_of(volume), name, dialect), image_name=name)
    files = new_data_files(tmp_path, PATCHES["grown"])
    expected_image = run_singles(run, tmp_path / "singles", stored, files)

    out, err, status = patch("--cue", "game.cue", name, *entry_args(files))

    assert (out, status) == ("", 0), err
    after = read_bytes(tmp_path / name)
    assert after == expected_image
    change = (len(after) - len(stored)) // RAW_SECTOR
    assert change > 0
    assert read_bytes(tmp_path / "game.cue") == cue_sheet("raw", [f + change for f in frames_of(volume)], name,
                                                          dialect)


@pytest.fixture(scope="module")
def video_cd(tmp_path_factory):
    """A Video CD as vcdimager masters it from an MPEG-1 clip of ffmpeg's,
    with its own cue sheet: the file system in track 1, the MPEG track (a
    file of the tree too) after the volume, behind a pregap of its own."""
    for tool in ("ffmpeg", "vcdimager"):
        if shutil.which(tool) is None:
            pytest.skip("%s is not installed (tools/packages.sh lists it)" % tool)
    work = tmp_path_factory.mktemp("vcd")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=352x240:rate=29.97",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-target", "ntsc-vcd",
                    str(work / "clip.mpg")], check=True, timeout=120)
    write_file(work / "a.txt", data(5000, 20))
    write_file(work / "b.txt", data(9000, 21))
    subprocess.run(["vcdimager", "-t", "vcd2", "--add-file=a.txt,EXTRA/A.TXT", "--add-file=b.txt,EXTRA/B.TXT",
                    "-c", "video.cue", "-b", "video.bin", "clip.mpg"],
                   cwd=work, check=True, capture_output=True, timeout=120)
    return read_bytes(work / "video.bin"), read_bytes(work / "video.cue")


def index_frames(sheet):
    return [(m.group(1), int(m.group(2)) * 4500 + int(m.group(3)) * 75 + int(m.group(4)))
            for m in re.finditer(rb"INDEX (\d\d) (\d\d):(\d\d):(\d\d)", sheet)]


MPEG = "/MPEGAV/AVSEQ01.DAT"


@pytest.mark.parametrize("with_track", [False, True], ids=["files-before-it", "and-the-track-itself"])
def test_video_cd_cue_sheet_follows_its_mpeg_track(patch, run, tmp_path, video_cd, with_track):
    stored, sheet = video_cd
    user = xa.user_view(stored)
    volume = volume_space_size(user)
    track = find_record(user, MPEG + ";1")
    old_frames = index_frames(sheet)
    assert old_frames[-1] == (b"01", track.lba) and volume < track.lba, "fixture: track 2 is the MPEG file"
    write_file(tmp_path / "video.bin", stored)
    write_file(tmp_path / "video.cue", sheet)
    entries = [("/EXTRA/A.TXT", data(5000 + 3 * SECTOR, 22)), ("/EXTRA/B.TXT", data(100, 23))]
    if with_track:
        # The track given ten sectors longer, as whole raw sectors.
        body = stored[track.lba * RAW_SECTOR:(track.lba + track.size // SECTOR) * RAW_SECTOR]
        entries.append((MPEG, body + body[:10 * RAW_SECTOR]))
    files = [(path, write_file(tmp_path / ("new%d.dat" % k), body)) for k, (path, body) in enumerate(entries)]
    expected_image = run_singles(run, tmp_path / "singles", stored, files)

    out, err, status = patch("--cue", "video.cue", "video.bin", *entry_args(files))

    assert (out, status) == ("", 0), err
    after = read_bytes(tmp_path / "video.bin")
    assert after == expected_image
    # A time moves by the changes of the files before it; the track's new
    # data are whole raw sectors.
    moves = [(find_record(user, path + ";1"), len(body) // RAW_SECTOR if path == MPEG else sectors(len(body)))
             for path, body in entries]
    new_sheet = read_bytes(tmp_path / "video.cue")
    assert index_frames(new_sheet) == [(n, f + sum(new - record.sectors for record, new in moves if record.lba < f))
                                       for n, f in old_frames]
    assert re.sub(rb"\d\d:\d\d:\d\d", b"", new_sheet) == re.sub(rb"\d\d:\d\d:\d\d", b"", sheet)
    # The track starts where the tree now says its file lies.
    assert index_frames(new_sheet)[-1] == (b"01", find_record(xa.user_view(after), MPEG + ";1").lba)


# ---- Refused before anything is written ----------------------------------------

SHEET_HEAD = b'FILE "game.bin" BINARY\n  TRACK 01 MODE1/2352\n'
ONE_TRACK = b"  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
ON_POSIX = pytest.mark.skipif(WINDOWS, reason="names match in any case on Windows")
# (id, sheet, text)
CUE_REFUSALS = [
    ("another-image", b'FILE "other.bin" BINARY\n' + ONE_TRACK, NOT_NAMED),
    ("named-in-a-remark-only", b'REM FILE "game.bin" BINARY\nFILE "other.bin" BINARY\n' + ONE_TRACK, NOT_NAMED),
    ("name-in-another-case", b'FILE "GAME.BIN" BINARY\n' + ONE_TRACK, NOT_NAMED),
    ("empty", b"", NOT_NAMED),
    ("track-before-file", b'TRACK 01 MODE1/2352\nFILE "game.bin" BINARY\n    INDEX 01 00:00:00\n', NOT_UNDERSTOOD),
    ("index-before-track", b'FILE "game.bin" BINARY\n    INDEX 01 00:00:00\n  TRACK 01 MODE1/2352\n',
     NOT_UNDERSTOOD),
    ("seconds-past-59", SHEET_HEAD + b"    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:60:00\n",
     NOT_UNDERSTOOD),
    ("frames-past-74", SHEET_HEAD + b"    INDEX 01 00:00:75\n", NOT_UNDERSTOOD),
    ("index-without-time", SHEET_HEAD + b"    INDEX 01\n", NOT_UNDERSTOOD),
    ("unclosed-quote", b'FILE "game.bin BINARY\n' + ONE_TRACK, NOT_UNDERSTOOD),
    ("file-without-name", b"FILE\n" + ONE_TRACK, NOT_UNDERSTOOD),
]


@pytest.mark.parametrize("entries", [[("/A.BIN", 9000), ("/Z.BIN", 100)], [("/A.BIN", 3500), ("/Z.BIN", 6500)]],
                         ids=["resized", "in-place"])
@pytest.mark.parametrize("sheet, text", [
    pytest.param(sheet, text, id=name, marks=[ON_POSIX] if name == "name-in-another-case" else [])
    for name, sheet, text in CUE_REFUSALS])
def test_cue_sheet_refused_before_anything_is_written(patch, tmp_path, sheet, text, entries):
    stored, _ = place(tmp_path, "raw", sheet)
    files = new_data_files(tmp_path, entries)
    listing = sorted(os.listdir(tmp_path))

    out, err, status = patch("--cue", "game.cue", "game.bin", *entry_args(files))

    assert (out, err, status) == ("", "korvane-patch: %s\n" % text, 1)
    assert read_bytes(tmp_path / "game.bin") == stored
    assert read_bytes(tmp_path / "game.cue") == sheet
    assert sorted(os.listdir(tmp_path)) == listing


def test_time_past_100_minutes_refused_before_anything_is_written(patch, tmp_path):
    # A last track five frames before 99:59:74 (sparse up to it), the patch
    # ten sectors longer: its new time has no MM:SS:FF.
    last = 100 * 4500 - 5
    iso = build_iso(FILES)
    with open(tmp_path / "game.bin", "wb") as f:
        f.write(iso)
        f.seek(last * SECTOR)
        f.write(data(5 * SECTOR, 7))
    sheet = ('FILE "game.bin" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n'
             "  TRACK 02 MODE1/2048\n    INDEX 01 %s\n" % msf(last)).encode()
    write_file(tmp_path / "game.cue", sheet)
    files = new_data_files(tmp_path, [("/A.BIN", 3000 + 10 * SECTOR)])
    listing = sorted(os.listdir(tmp_path))

    out, err, status = patch("--cue", "game.cue", "game.bin", *entry_args(files))

    assert (out, err, status) == ("", "korvane-patch: CD image greater as 100 minutes\n", 1)
    assert (tmp_path / "game.bin").stat().st_size == (last + 5) * SECTOR
    with open(tmp_path / "game.bin", "rb") as f:
        assert f.read(len(iso)) == iso
        f.seek(last * SECTOR)
        assert f.read() == data(5 * SECTOR, 7)
    assert read_bytes(tmp_path / "game.cue") == sheet
    assert sorted(os.listdir(tmp_path)) == listing


# ---- A sheet that cannot be replaced after the install ---------------------------

def traced_run(patch_cmd, args, cwd, trace, inject=None):
    cmd = [STRACE, "-f", "-qq", "-o", str(trace), "-e", "signal=none", "-e", "trace=rename,renameat,renameat2"]
    if inject:
        cmd += ["-e", "inject=" + inject]
    # LeakSanitizer cannot work under ptrace.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    done = subprocess.run(cmd + [*patch_cmd, *map(str, args)], cwd=str(cwd), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT, env=env)
    return done.stdout.decode(), done.stderr.decode(), done.returncode


def rename_onto(trace, target):
    """(syscall, its count in its thread) of the rename that put a file
    under target in a traced run."""
    counts = {}
    with open(trace) as f:
        for line in f:
            found = re.match(r"(\d+)\s+(rename\w*)\((.*)\)\s+=\s+(-?\d+)", line)
            if not found:
                continue
            pid, name, args, result = found.groups()
            counts[(pid, name)] = counts.get((pid, name), 0) + 1
            if result == "0" and ('"%s"' % target) in args:
                return name, counts[(pid, name)]
    raise AssertionError("no rename onto %s in the clean run" % target)


@pytest.mark.skipif(WINDOWS, reason="a Linux file system's flags, or strace")
@pytest.mark.parametrize("how", ["folder-immutable", "rename-fails"])
def test_cue_sheet_not_replaced_after_the_install(patch_cmd, run, tmp_path, how):
    entries = PATCHES["grown"]
    stored, volume = disc("raw")
    sheet = cue_sheet("raw", frames_of(volume))
    files = new_data_files(tmp_path, entries)
    expected_image = run_singles(run, tmp_path / "singles", stored, files)

    def fresh(root):
        for folder in ("disc", "sheets", "work"):
            (root / folder).mkdir(exist_ok=True)
        write_file(root / "disc" / "game.bin", stored)
        write_file(root / "sheets" / "game.cue", sheet)
        return root / "disc" / "game.bin", root / "sheets" / "game.cue"

    def args(image, cue):
        return ["--cue", cue, image, *entry_args(files)]

    if how == "rename-fails":
        if os.geteuid() != 0:
            pytest.skip("needs root: tracing the tool to fail its calls")
        if not os.access(STRACE, os.X_OK):
            pytest.skip("strace is not installed at %s" % STRACE)
        image, cue = fresh(tmp_path)
        out, err, status = traced_run(patch_cmd, args(image, cue), tmp_path / "work", tmp_path / "clean.trace")
        assert status == 0, err
        assert read_bytes(cue) != sheet, "fixture: the clean run rewrites the sheet"
        name, nth = rename_onto(tmp_path / "clean.trace", cue)
        image, cue = fresh(tmp_path)
        out, err, status = traced_run(patch_cmd, args(image, cue), tmp_path / "work", tmp_path / "fault.trace",
                                      inject="%s:error=EIO:when=%d" % (name, nth))
        assert "(INJECTED)" in (tmp_path / "fault.trace").read_text()
        check_left_old(out, err, status, image, cue, sheet, expected_image, tmp_path / "work")
        return

    need_tools("chattr")
    with loop_file_system(tmp_path, "ext4") as fs:
        root = Path(fs.path)
        image, cue = fresh(root)
        subprocess.run(["chattr", "+i", str(root / "sheets")], check=True)
        try:
            out, err, status = run_in(patch_cmd, args(image, cue), root / "work")
        finally:
            subprocess.run(["chattr", "-i", str(root / "sheets")], check=True)
        check_left_old(out, err, status, image, cue, sheet, expected_image, root / "work")


def run_in(patch_cmd, args, cwd):
    done = subprocess.run([*patch_cmd, *map(str, args)], cwd=str(cwd), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    return done.stdout.decode(), done.stderr.decode(), done.returncode


def check_left_old(out, err, status, image, cue, sheet, expected_image, cwd):
    assert (out, status) == ("", 1), err
    assert err.splitlines()[-1] == "korvane-patch: " + LEFT_OLD
    assert HINT not in err
    assert read_bytes(image) == expected_image
    assert read_bytes(cue) == sheet
    # Nothing left under a hidden name beside the sheet, nor beside the run.
    assert os.listdir(cue.parent) == ["game.cue"]
    assert os.listdir(image.parent) == ["game.bin"]
    assert os.listdir(cwd) == []
