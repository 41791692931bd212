"""Raw CD-ROM XA Mode 2 images, as PlayStation discs lay them out (built by
fixtures.xa: Form 1 files in subfolders with CD-XA entries, a Form 2
interleaved stream, a licence-like system area, CD audio after the data), in
2352- and 2336-byte sectors: replaced in place, grown and shrunk; and Video CDs
mastered by vcdimager from an MPEG-1 clip made by ffmpeg, through their Form 1
files and their Form 2 MPEG track.

After each run every data sector is checked for its form and its LBA by the
tests' own code, the tree and every file read back through pycdlib (on the
user data) and libcdio's cd-info (on the raw image with a cue sheet), and
every sector compared with the old image: the system area and audio byte for
byte, moved sectors with only their three address bytes changed, patched
metadata sectors with their subheaders kept.
"""

import random
import re
import shutil
import subprocess

import pytest

from fixtures import failure_stdout, success_stdout
from fixtures import video_cd, xa
from fixtures.images import both_endian32, find_record, read_bytes, write_file
from fixtures.isobuild import metadata_sectors, read_volume, rebuild_problems

AUDIO_SECTORS = 20


def data(n, seed):
    return random.Random(seed).randbytes(n)


FILES = {
    "SLUS_000.01": data(5000, 1),
    "DATA/A.TXT": b"hello",
    "DATA/SUB/TEXT.BIN": data(3000, 2),
    "DATA/SUB/LAST.DAT": data(7000, 3),
}


@pytest.fixture(scope="module", params=[xa.DATA | xa.EOR | xa.EOF, xa.DATA | xa.EOF],
                ids=["playstation-last-sectors", "eof-only-last-sectors"])
def mastered(request):
    return xa.playstation_image(FILES, audio_sectors=AUDIO_SECTORS, last_submode=request.param)


def stored(image, layout):
    return image if layout == "2352" else xa.to_2336(image)


def size_of(layout):
    return xa.RAW_SECTOR if layout == "2352" else xa.SECTOR_2336


def replace(run, tmp_path, image_bytes, iso_path, new_data):
    image = write_file(tmp_path / "game.bin", image_bytes)
    newfile = write_file(tmp_path / "new.dat", new_data)
    result = run(image, iso_path, newfile)
    return result, read_bytes(image)


def cd_info_listing(tmp_path, image_bytes, data_sectors):
    """cd-info's listing of the tree of a raw image, through a cue sheet
    with the data track and the audio track after it."""
    if shutil.which("cd-info") is None:
        pytest.skip("cd-info (libcdio-utils) is not installed")
    write_file(tmp_path / "check.bin", image_bytes)
    frames = data_sectors
    cue = tmp_path / "check.cue"
    cue.write_text('FILE "%s" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
                   "  TRACK 02 AUDIO\n    INDEX 01 %02d:%02d:%02d\n"
                   % ("check.bin", frames // 4500, frames // 75 % 60, frames % 75))
    out = subprocess.run(["cd-info", "--no-cddb", "--no-device-info", "--iso9660", "--quiet",
                          "--cue-file", str(cue)], capture_output=True, text=True, timeout=60)
    return out.stdout


def sector_changes(old, new, layout, file_lba, old_sectors, delta, metadata):
    """What changed in any sector but the file's own where it must not."""
    size = size_of(layout)
    old_s, new_s = xa.sectors(old, size), xa.sectors(new, size)
    problems = []
    for lba, was in enumerate(old_s):
        if file_lba <= lba < file_lba + old_sectors:
            continue
        n = lba if lba < file_lba else lba + delta
        now = new_s[n]
        if lba in metadata:
            # Patched as Form 1 with the subheader it had.
            at = 16 if layout == "2352" else 0
            if now[at:at + 8] != was[at:at + 8]:
                problems.append("subheader of metadata LBA %d changed" % lba)
        elif layout == "2352" and lba >= 16 and xa.is_mode2(was):
            changed = [i for i in range(size) if was[i] != now[i]]
            if any(not 12 <= i < 15 for i in changed):
                problems.append("moved sector %d -> %d changed outside its address: %s"
                                % (lba, n, changed[:8]))
        elif now != was:
            problems.append("sector %d -> %d not carried byte for byte" % (lba, n))
    return problems


def new_file_subheaders(old, new, layout, file_lba, old_sectors, new_sectors):
    """The subheaders the new data's sectors carry, and the ones they should:
    the old first one's without the end bits, the old last one's last."""
    size = size_of(layout)
    at = 16 if layout == "2352" else 0
    old_s, new_s = xa.sectors(old, size), xa.sectors(new, size)
    if old_sectors:
        first = bytearray(old_s[file_lba][at:at + 8])
        first[2] &= ~(xa.EOR | xa.EOF) & 0xFF
        first[6] &= ~(xa.EOR | xa.EOF) & 0xFF
        last = old_s[file_lba + old_sectors - 1][at:at + 8]
    else:
        first, last = xa.subheader(xa.DATA), xa.subheader(xa.DATA | xa.EOR | xa.EOF)
    want = [bytes(first)] * (new_sectors - 1) + [bytes(last)] * (new_sectors > 0)
    got = [bytes(new_s[file_lba + k][at:at + 8]) for k in range(new_sectors)]
    return got, want


@pytest.mark.parametrize("layout", ["2352", "2336"])
@pytest.mark.parametrize("iso_path,new_len", [
    ("/SLUS_000.01", 4500),             # in place, same sectors
    ("/DATA/SUB/TEXT.BIN", 9000),       # grown by 3 sectors
    ("/DATA/SUB/LAST.DAT", 100),        # shrunk by 3
    ("/DATA/A.TXT", 0),                 # shrunk to nothing
], ids=["in-place", "grown", "shrunk", "emptied"])
def test_form1_file_replaced(run, tmp_path, mastered, layout, iso_path, new_len):
    raw_image, _ = mastered
    old = stored(raw_image, layout)
    size = size_of(layout)
    old_user = xa.user_view(old, size)
    vol = read_volume(old_user)
    file_lba, old_len = vol.files[iso_path]
    old_sectors = -(-old_len // 2048)
    new_sectors = -(-new_len // 2048)
    delta = new_sectors - old_sectors
    new_data = data(new_len, 99)

    result, new = replace(run, tmp_path, old, iso_path, new_data)
    assert (result.stdout, result.returncode) == (success_stdout(delta, new_len != old_len), 0)

    new_user = xa.user_view(new, size)
    assert rebuild_problems(old_user, new_user, iso_path, new_data) == []
    data_sectors = vol.volume_sectors + delta
    assert len(new) == len(old) + delta * size
    assert xa.image_problems(new, size, data_sectors) == []
    # ENTRIES.VCD follows the MPEG tracks (test_video_cd_tables.py), as metadata.
    tables = video_cd.table_sectors(old_user) if delta else set()
    assert sector_changes(old, new, layout, file_lba, old_sectors, delta, metadata_sectors(old_user) | tables) == []
    for path, (kind, lba, table) in video_cd.tables(old_user).items():
        assert video_cd.tables(new_user)[path][2] == video_cd.moved_table(kind, table, lambda a: a + delta), path
    got, want = new_file_subheaders(old, new, layout, file_lba, old_sectors, new_sectors)
    assert got == want
    assert xa.xa_entries(new_user) == xa.xa_entries(old_user)
    # The audio after the data is carried as it was.
    assert new[-AUDIO_SECTORS * size:] == old[-AUDIO_SECTORS * size:]

    if layout == "2352":
        listing = cd_info_listing(tmp_path, new, data_sectors)
        name = iso_path.rsplit("/", 1)[1].lower()
        assert re.search(r"\[LSN +%d\] +%d .* %s$" % (file_lba, new_len, re.escape(name)), listing, re.M), listing


def test_new_data_for_an_empty_file_gets_data_subheaders(run, tmp_path):
    raw_image, iso = xa.playstation_image({**FILES, "DATA/EMPTY.DAT": b""}, audio_sectors=2)
    vol = read_volume(iso)
    file_lba, _ = vol.files["/DATA/EMPTY.DAT"]
    new_data = data(5000, 7)
    result, new = replace(run, tmp_path, raw_image, "/DATA/EMPTY.DAT", new_data)
    if result.stdout.endswith("CD image layout not supported for resizing\n"):
        pytest.skip("the mastering tool placed the empty file where no rebuild can insert data")
    assert result.returncode == 0, result.stdout
    assert rebuild_problems(xa.user_view(raw_image), xa.user_view(new), "/DATA/EMPTY.DAT", new_data) == []
    assert xa.image_problems(new, data_sectors=vol.volume_sectors + 3) == []
    subheaders = [bytes(s[16:24]) for s in xa.sectors(new)[file_lba:file_lba + 3]]
    assert subheaders == [bytes.fromhex("0000080000000800")] * 2 + [bytes.fromhex("0000890000008900")]


STREAM = "/MOVIE/INTRO.STR"


def stream_data(count, unit, seed):
    """count sectors of a stream as a video tool writes them, at addresses of
    their own: Form 2 video with EDC, Form 2 audio without, and one Form 1
    sector whose EDC and parity are stale."""
    out = []
    for k in range(count):
        sector = bytearray(xa.stream_sector(7000 + k, k, seed))
        if k == 1:
            sector[16:24] = xa.subheader(xa.DATA, 1)
            sector[2072:] = bytes(xa.RAW_SECTOR - 2072)
        out.append(bytes(sector) if unit == xa.RAW_SECTOR else bytes(sector[16:]))
    return out


@pytest.mark.parametrize("layout", ["2352", "2336"])
@pytest.mark.parametrize("unit", [xa.RAW_SECTOR, xa.SECTOR_2336], ids=["2352-byte-data", "2336-byte-data"])
@pytest.mark.parametrize("count", [12, 15, 5], ids=["in-place", "grown", "shrunk"])
def test_form2_file_takes_whole_raw_sectors(run, tmp_path, mastered, layout, unit, count):
    old = stored(mastered[0], layout)
    size = size_of(layout)
    old_user = xa.user_view(old, size)
    vol = read_volume(old_user)
    file_lba, old_len = vol.files[STREAM]
    old_sectors = old_len // 2048
    delta = count - old_sectors
    given = stream_data(count, unit, 3)

    result, new = replace(run, tmp_path, old, STREAM, b"".join(given))
    assert (result.stdout, result.returncode) == (success_stdout(delta, count != old_sectors), 0)

    # The record says sectors x 2048, and reads back as each sector's first
    # 2048 bytes of user data.
    new_user = xa.user_view(new, size)
    as_read = b"".join(s[-2328 if unit == xa.SECTOR_2336 else 24:][:2048] for s in given)
    assert rebuild_problems(old_user, new_user, STREAM, as_read) == []
    assert xa.image_problems(new, size, vol.volume_sectors + delta) == []
    assert sector_changes(old, new, layout, file_lba, old_sectors, delta, metadata_sectors(old_user)) == []
    assert new[-AUDIO_SECTORS * size:] == old[-AUDIO_SECTORS * size:]
    assert xa.xa_entries(new_user) == xa.xa_entries(old_user)

    written = xa.sectors(new, size)[file_lba:file_lba + count]
    for k, (was, now) in enumerate(zip(given, written)):
        raw_now = now if layout == "2352" else xa.from_2336(now)
        raw_was = was if unit == xa.RAW_SECTOR else xa.from_2336(was)
        if layout == "2352":
            assert raw_now[12:16] == xa.raw.msf_header(file_lba + k, 2), k
        # Subheader and payload as given; the checks are the sector's own.
        end = 2072 if k == 1 else 2348
        assert raw_now[16:end] == raw_was[16:end], k
        if k % 4 == 3:
            assert raw_now[2348:] == bytes(4), "a Form 2 sector without EDC keeps none"


@pytest.mark.parametrize("layout", ["2352", "2336"])
@pytest.mark.parametrize("new_data", [
    pytest.param(bytes(100), id="not-sectors"),
    pytest.param(bytes(2352 * 2), id="no-sync"),
    pytest.param(b"".join(stream_data(3, xa.RAW_SECTOR, 4))[:-1], id="one-byte-short"),
    pytest.param(b"".join(stream_data(2, xa.RAW_SECTOR, 4)).replace(
        xa.subheader(xa.FORM2 | 0x42, 1)[:4], b"\0\0\x62\0", 1), id="2352-subheader-copies-differ"),
    pytest.param(b"".join(s[:6] + b"\xff" + s[7:] for s in stream_data(2, xa.SECTOR_2336, 4)),
                 id="2336-subheader-copies-differ"),
])
def test_form2_file_refuses_other_data_untouched(run, tmp_path, mastered, layout, new_data):
    old = stored(mastered[0], layout)
    result, new = replace(run, tmp_path, old, STREAM, new_data)
    assert (result.stdout, result.returncode) == (failure_stdout("New data is not whole raw sectors"), 1)
    assert new == old


def test_form2_file_with_an_odd_length_is_refused(run, tmp_path, mastered):
    raw_image, iso = mastered
    record = find_record(iso, STREAM + ";1")
    image = bytearray(raw_image)
    at = record.pos // 2048 * xa.RAW_SECTOR + 24 + record.pos % 2048 + 10
    image[at:at + 8] = both_endian32(record.size - 1)
    image[record.pos // 2048 * xa.RAW_SECTOR:(record.pos // 2048 + 1) * xa.RAW_SECTOR] = xa.form1_sector(
        image[record.pos // 2048 * xa.RAW_SECTOR + 24:][:2048], record.pos // 2048,
        image[record.pos // 2048 * xa.RAW_SECTOR + 16:][:8])
    result, new = replace(run, tmp_path, bytes(image), STREAM, b"".join(stream_data(12, xa.RAW_SECTOR, 5)))
    assert (result.stdout, result.returncode) == (
        failure_stdout("CD image layout not supported for this change"), 1)
    assert new == bytes(image)


def test_no_moved_header_past_100_minutes(run, tmp_path, mastered):
    """A Mode 2 sector that a grow would move past 99:59:74 refuses the run,
    though the volume stays far below the limit (a sparse image: only the
    sectors that would cross the limit are read)."""
    raw_image, iso = mastered
    path = tmp_path / "game.bin"
    last = 449849
    with open(path, "wb") as f:
        f.write(raw_image)
        f.seek(last * xa.RAW_SECTOR)
        f.write(xa.form1_sector(b"late", last, xa.subheader(xa.DATA)))
    newfile = write_file(tmp_path / "new.dat", data(9000, 8))
    before = path.stat().st_size
    result = run(path, "/DATA/SUB/TEXT.BIN", newfile)
    assert (result.stdout, result.returncode) == (failure_stdout("CD image greater as 100 minutes"), 1)
    assert path.stat().st_size == before
    with open(path, "rb") as f:
        assert f.read(len(raw_image)) == raw_image
    assert not (result.cwd / "korvane.$").exists()


def test_no_new_header_past_100_minutes(run, tmp_path, mastered):
    """New data of a file past the volume (as a Video CD's MPEG tracks lie)
    whose last sector would get an address past 99:59:74 refuses the run,
    in place too."""
    raw_image, iso = mastered
    record = find_record(iso, STREAM + ";1")
    count = record.size // 2048
    far = 449850 - count + 1
    image = bytearray(raw_image)
    sector = record.pos // 2048
    at = sector * xa.RAW_SECTOR + 24 + record.pos % 2048 + 2
    image[at:at + 8] = both_endian32(far)
    base = sector * xa.RAW_SECTOR
    image[base:base + xa.RAW_SECTOR] = xa.form1_sector(image[base + 24:base + 2072], sector, image[base + 16:base + 24])
    path = tmp_path / "game.bin"
    with open(path, "wb") as f:
        f.write(image)
        f.seek(far * xa.RAW_SECTOR)
        f.write(b"".join(stream_data(count, xa.RAW_SECTOR, 6)))
    newfile = write_file(tmp_path / "new.dat", b"".join(stream_data(count, xa.RAW_SECTOR, 7)))
    before = path.stat().st_size
    result = run(path, STREAM, newfile)
    assert (result.stdout, result.returncode) == (failure_stdout("CD image greater as 100 minutes"), 1)
    assert path.stat().st_size == before
    with open(path, "rb") as f:
        assert f.read(len(image)) == bytes(image)
        f.seek(far * xa.RAW_SECTOR)
        assert f.read() == b"".join(stream_data(count, xa.RAW_SECTOR, 6))


# ---------------------------------------------------------------------------
# Video CDs mastered by vcdimager from an MPEG-1 clip of ffmpeg's: the file
# system in Form 1 sectors of the first track, the MPEG track in Form 2
# sectors after the volume.

@pytest.fixture(scope="module")
def video_cds(tmp_path_factory):
    for tool in ("ffmpeg", "vcdimager"):
        if shutil.which(tool) is None:
            pytest.skip("%s is not installed (tools/packages.sh lists it)" % tool)
    work = tmp_path_factory.mktemp("vcd")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=duration=2:size=352x240:rate=29.97", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=2", "-target", "ntsc-vcd", str(work / "clip.mpg")],
                   check=True, timeout=120)
    write_file(work / "readme.txt", data(5000, 11))
    images = {}
    for layout, extra in (("2352", []), ("2336", ["--sector-2336"])):
        subprocess.run(["vcdimager", "-t", "vcd2", *extra, "--add-file=readme.txt,EXTRA/README.TXT",
                        "-c", "v%s.cue" % layout, "-b", "v%s.bin" % layout, "clip.mpg"],
                       cwd=work, check=True, capture_output=True, timeout=120)
        images[layout] = read_bytes(work / ("v%s.bin" % layout))
    return images


@pytest.mark.parametrize("layout", ["2352", "2336"])
@pytest.mark.parametrize("new_len", [4000, 12000, 10], ids=["in-place", "grown", "shrunk"])
def test_video_cd_form1_file(run, tmp_path, video_cds, layout, new_len):
    old = video_cds[layout]
    size = size_of(layout)
    old_user = xa.user_view(old, size)
    vol = read_volume(old_user)
    file_lba, old_len = vol.files["/EXTRA/README.TXT"]
    mpeg_lba, _ = vol.files["/MPEGAV/AVSEQ01.DAT"]
    old_sectors, new_sectors = -(-old_len // 2048), -(-new_len // 2048)
    delta = new_sectors - old_sectors
    new_data = data(new_len, 12)

    result, new = replace(run, tmp_path, old, "/EXTRA/README.TXT", new_data)
    assert (result.stdout, result.returncode) == (success_stdout(delta, True), 0)
    new_user = xa.user_view(new, size)
    new_vol = read_volume(new_user)
    assert new_vol.files["/EXTRA/README.TXT"] == (file_lba, new_len)
    # The MPEG track lies past the volume, and moves with the rest.
    assert new_vol.files["/MPEGAV/AVSEQ01.DAT"][0] == mpeg_lba + delta
    assert xa.image_problems(new, size, len(new) // size) == []
    # ENTRIES.VCD follows the MPEG tracks (test_video_cd_tables.py), as metadata.
    tables = video_cd.table_sectors(old_user) if delta else set()
    assert sector_changes(old, new, layout, file_lba, old_sectors, delta, metadata_sectors(old_user) | tables) == []
    for path, (kind, lba, table) in video_cd.tables(old_user).items():
        assert video_cd.tables(new_user)[path][2] == video_cd.moved_table(kind, table, lambda a: a + delta), path
    got, want = new_file_subheaders(old, new, layout, file_lba, old_sectors, new_sectors)
    assert got == want
    assert xa.xa_entries(new_user) == xa.xa_entries(old_user)
    if layout == "2352":
        listing = cd_info_listing(tmp_path, new, vol.volume_sectors + delta)
        assert re.search(r"\[LSN +%d\] +%d .* readme\.txt$" % (file_lba, new_len), listing, re.M), listing


@pytest.mark.parametrize("unit", [xa.RAW_SECTOR, xa.SECTOR_2336], ids=["2352-byte-data", "2336-byte-data"])
@pytest.mark.parametrize("extra", [0, 10, -50], ids=["in-place", "grown", "shrunk"])
def test_video_cd_mpeg_track_takes_raw_sectors(run, tmp_path, video_cds, unit, extra):
    old = video_cds["2352"]
    vol = read_volume(xa.user_view(old))
    mpeg_lba, mpeg_len = vol.files["/MPEGAV/AVSEQ01.DAT"]
    track = xa.sectors(old)[mpeg_lba:mpeg_lba + mpeg_len // 2048]
    given = track + track[:extra] if extra >= 0 else track[:extra]
    if unit == xa.SECTOR_2336:
        given = [s[16:] for s in given]
    result, new = replace(run, tmp_path, old, "/MPEGAV/AVSEQ01.DAT", b"".join(given))
    assert (result.stdout, result.returncode) == (success_stdout(extra, extra != 0), 0)
    assert read_volume(xa.user_view(new)).files["/MPEGAV/AVSEQ01.DAT"] == (mpeg_lba, len(given) * 2048)
    assert xa.image_problems(new, data_sectors=len(new) // xa.RAW_SECTOR) == []
    written = xa.sectors(new)[mpeg_lba:mpeg_lba + len(given)]
    assert [s[16:2348] for s in written] == [(s if unit == xa.RAW_SECTOR else bytes(16) + s)[16:2348]
                                             for s in given]
    old_user = xa.user_view(old)
    assert sector_changes(old, new, "2352", mpeg_lba, len(track), extra, metadata_sectors(old_user)) == []
    # cd-info gives a Form 2 file's length in 2324-byte sectors, then the
    # recorded one in brackets.
    listing = cd_info_listing(tmp_path, new, vol.volume_sectors)
    assert re.search(r"\[LSN +%d\] +%d \( *%d\) .* avseq01\.dat$"
                     % (mpeg_lba, len(given) * 2324, len(given) * 2048), listing, re.M), listing
