"""Video CD and Super Video CD tables after a resize: vcdimager masters the
discs from an MPEG clip of ffmpeg's; a file of the ISO track grows, the
MPEG tracks move, and ENTRIES, INFO, SEARCH.DAT and SCANDATA.DAT follow
them as vcd-info and vcdxrip read the disc."""

import re
import shutil
import subprocess

import pytest

from fixtures import failure_stdout, success_stdout
from fixtures import video_cd
from fixtures import xa
from fixtures.images import read_bytes, write_file
from fixtures.isobuild import read_volume

SECTOR = 2048
README = "/EXTRA/README.TXT"
LAYOUT = "CD image layout not supported for resizing"
ENTRY_IN_FILE = "a Video CD entry or scan point lies inside the file: it cannot follow the new data"
TABLE_REPLACED = "the file is a Video CD table (entries, info or scan points) that a resize rewrites"
# (disc type, MPEG target, sector size)
DISCS = [("vcd2", "ntsc-vcd", "352x240", "2352"), ("svcd", "ntsc-svcd", "480x480", "2352"),
         ("vcd2", "ntsc-vcd", "352x240", "2336"), ("svcd", "ntsc-svcd", "480x480", "2336")]
IDS = ["vcd2-2352", "svcd-2352", "vcd2-2336", "svcd-2336"]
# A Video CD 2.0 with playback control as vcdxbuild masters it: a segment
# play item (the segment area before the ISO track's files) and a second
# entry point one second into the track.
PBC_DISC = """<?xml version="1.0"?>
<!DOCTYPE videocd PUBLIC "-//GNU//DTD VideoCD//EN" "http://www.gnu.org/software/vcdimager/videocd.dtd">
<videocd xmlns="http://www.gnu.org/software/vcdimager/1.0/" class="vcd" version="2.0">
  <info><album-id>A</album-id><volume-count>1</volume-count><volume-number>1</volume-number>
    <restriction>0</restriction></info>
  <pvd><volume-id>VIDEOCD</volume-id><system-id>CD-RTOS CD-BRIDGE</system-id></pvd>
  <filesystem><folder><name>EXTRA</name><file src="readme.txt"><name>README.TXT</name></file></folder></filesystem>
  <segment-items><segment-item src="ntsc-vcd.mpg" id="seg1"/></segment-items>
  <sequence-items><sequence-item src="ntsc-vcd.mpg" id="seq1"><entry id="e1b">1.0</entry></sequence-item>
  </sequence-items>
  <pbc><playlist id="lid1"><wait>0</wait><play-item ref="seg1"/><play-item ref="seq1"/></playlist></pbc>
</videocd>
"""


def data(n, seed):
    return bytes((i * 37 + seed * 11 + i // 251) & 0xFF for i in range(n))


@pytest.fixture(scope="module")
def discs(tmp_path_factory):
    for tool in ("ffmpeg", "vcdimager", "vcdxbuild", "vcd-info", "vcdxrip"):
        if shutil.which(tool) is None:
            pytest.skip("%s is not installed (tools/packages.sh lists it)" % tool)
    work = tmp_path_factory.mktemp("vcd")
    write_file(work / "readme.txt", data(5000, 1))
    made = {}
    for (kind, target, size, layout), name in zip(DISCS, IDS):
        clip = "%s.mpg" % target
        if not (work / clip).exists():
            subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc=duration=2:size=%s:rate=29.97" % size, "-f", "lavfi", "-i",
                            "sine=frequency=440:duration=2", "-target", target, str(work / clip)],
                           check=True, timeout=120)
        extra = ["--sector-2336"] if layout == "2336" else []
        # Two MPEG tracks: the second one's entry lies past the first's pregap.
        subprocess.run(["vcdimager", "-t", kind, *extra, "--add-file=readme.txt,%s" % README[1:],
                        "-c", "%s.cue" % name, "-b", "%s.bin" % name, clip, clip],
                       cwd=work, check=True, capture_output=True, timeout=120)
        made[name] = (read_bytes(work / ("%s.bin" % name)), read_bytes(work / ("%s.cue" % name)), layout)
    write_file(work / "pbc.xml", PBC_DISC.encode())
    subprocess.run(["vcdxbuild", "-c", "vcd2-pbc.cue", "-b", "vcd2-pbc.bin", "pbc.xml"],
                   cwd=work, check=True, capture_output=True, timeout=120)
    made["vcd2-pbc"] = (read_bytes(work / "vcd2-pbc.bin"), read_bytes(work / "vcd2-pbc.cue"), "2352")
    return made


def user_of(image, layout):
    return xa.user_view(image, xa.RAW_SECTOR if layout == "2352" else xa.SECTOR_2336)


def vcd_info(cwd, cue):
    out = subprocess.run(["vcd-info", "--cue-file", cue], cwd=cwd, capture_output=True, text=True,
                         timeout=60).stdout
    entries = [int(m.group(1)) for m in re.finditer(r"ENTRY\[\d+\]: track# +\d+ .*LSN +(\d+)", out)]
    tracks = [int(m.group(1)) for m in re.finditer(r"^ +\d+: \d\d:\d\d:\d\d +(\d+) +XA$", out, re.M)]
    return entries, tracks, out


def rip(cwd, cue):
    cwd.mkdir()
    done = subprocess.run(["vcdxrip", "--cue-file=%s" % cue], cwd=cwd, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout + done.stderr, {p.name: p.read_bytes() for p in cwd.glob("avseq*")}


@pytest.mark.parametrize("name", IDS + ["vcd2-pbc"])
def test_a_grown_file_moves_the_tables_addresses_with_the_tracks(patch, run, tmp_path, discs, name):
    old, sheet, layout = discs[name]
    old_user = user_of(old, layout)
    file_lba, old_len = read_volume(old_user).files[README]
    file_end = file_lba + -(-old_len // SECTOR)
    grown = write_file(tmp_path / "grown.txt", data(5000 + 20 * SECTOR, 2))
    delta = -(-(5000 + 20 * SECTOR) // SECTOR) - -(-old_len // SECTOR)
    old_tables = video_cd.tables(old_user)
    assert {"entries", "info"} <= {kind for kind, _, _ in old_tables.values()}, "fixture: a Video CD's tables"

    def new_lsn(a):
        assert not file_lba <= a < file_end, "fixture: no address in the grown file"
        return a + delta if a >= file_end else a
    write_file(tmp_path / "disc.bin", old)
    write_file(tmp_path / "disc.cue", sheet.replace(b"%s.bin" % name.encode(), b"disc.bin"))

    out, err, status = patch("--cue", "disc.cue", "--verify", "disc.bin", README, grown)

    assert (out, status) == ("", 0), err
    new = read_bytes(tmp_path / "disc.bin")
    new_user = user_of(new, layout)
    # Every address takes its sector's new place; no other byte of a table changes.
    new_tables = video_cd.tables(new_user)
    assert new_tables.keys() == old_tables.keys()
    for path, (kind, lba, table) in old_tables.items():
        assert new_tables[path][1] == lba, path
        assert new_tables[path][2] == video_cd.moved_table(kind, table, new_lsn), path
    size = xa.RAW_SECTOR if layout == "2352" else xa.SECTOR_2336
    assert xa.image_problems(new, size, len(new) // size) == []
    # korvane itself writes the same image.
    lone = tmp_path / "lone"
    lone.mkdir()
    write_file(lone / "disc.bin", old)
    result = run(lone / "disc.bin", README, grown, cwd=lone)
    assert (result.stdout, result.returncode) == (success_stdout(delta, True), 0)
    assert read_bytes(lone / "disc.bin") == new
    if layout != "2352":
        return  # vcd-info and vcdxrip take no 2336-byte cue sheet
    write_file(tmp_path / "old.bin", old)
    write_file(tmp_path / "old.cue", sheet.replace(b"%s.bin" % name.encode(), b"old.bin"))
    old_entries = vcd_info(tmp_path, "old.cue")[0]
    # The entries are the new track starts, as the rewritten cue sheet gives them.
    entries, tracks, report = vcd_info(tmp_path, "disc.cue")
    assert entries == [e + delta for e in old_entries] and set(tracks[1:]) <= set(entries), report
    assert len(tracks) == 3 or name == "vcd2-pbc", report
    status, said, ripped = rip(tmp_path / "rip", "../disc.cue")
    old_status, _, old_ripped = rip(tmp_path / "old-rip", "../old.cue")
    assert (status, said) == (0, ""), said
    assert ripped == old_ripped and len(ripped) == len(tracks) - 1 and old_status == 0


def grown_track(image, record):
    """A Form 2 file's raw sectors and ten more: the track grown."""
    lba, length = record
    return image[lba * xa.RAW_SECTOR:(lba + length // SECTOR + 10) * xa.RAW_SECTOR]


# (id, disc, [(path, new data of the old image)], the entry refused, reason)
REFUSALS = [
    ("an-entries-table-grown", "vcd2-2352", lambda old, files: [("/VCD/ENTRIES.VCD", data(3000, 3))],
     "/VCD/ENTRIES.VCD", TABLE_REPLACED),
    ("a-scan-table-rewritten-in-a-rebuild", "svcd-2352",
     lambda old, files: [(README, data(9000, 4)), ("/SVCD/SEARCH.DAT", data(files["/SVCD/SEARCH.DAT"][1], 5))],
     "/SVCD/SEARCH.DAT", TABLE_REPLACED),
    # The MPEG track grown by ten sectors: its scan points lie inside it.
    ("scan-points-in-a-grown-track", "svcd-2352",
     lambda old, files: [("/MPEG2/AVSEQ01.MPG", grown_track(old, files["/MPEG2/AVSEQ01.MPG"]))],
     "/MPEG2/AVSEQ01.MPG", ENTRY_IN_FILE),
    # The track grown by ten sectors: its second entry lies inside it.
    ("an-entry-in-a-grown-track", "vcd2-pbc",
     lambda old, files: [("/MPEGAV/AVSEQ01.DAT", grown_track(old, files["/MPEGAV/AVSEQ01.DAT"]))],
     "/MPEGAV/AVSEQ01.DAT", ENTRY_IN_FILE),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_a_resize_the_tables_cannot_follow_is_refused_untouched(patch, run, tmp_path, discs, case):
    _, name, entries_of, refused, reason = case
    old, _, layout = discs[name]
    entries = entries_of(old, read_volume(user_of(old, layout)).files)
    files = [(path, write_file(tmp_path / ("new%d.dat" % k), body)) for k, (path, body) in enumerate(entries)]
    write_file(tmp_path / "disc.bin", old)

    out, err, status = patch("disc.bin", *[a for path, new in files for a in (path, new)])

    assert (out, err, status) == ("", "korvane-patch: %s: %s\nkorvane-patch: %s: %s\n"
                                  % (refused, reason, refused, LAYOUT), 1)
    assert read_bytes(tmp_path / "disc.bin") == old
    if len(files) == 1:
        result = run(tmp_path / "disc.bin", *files[0])
        assert (result.stdout, result.returncode) == (failure_stdout(LAYOUT, ["- " + reason]), 1)
        assert read_bytes(tmp_path / "disc.bin") == old
