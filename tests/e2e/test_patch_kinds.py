"""korvane-patch on the images korvane takes beyond plain ISO 9660 volumes:
raw CD-ROM XA Mode 2 images (2352 and 2336 bytes a sector), and images with
El Torito boot records, a UDF bridge, xorriso's MD5 tags or an MBR/GPT
partition table over them. Each patch is judged against korvane itself, run
once per entry in order on a copy of the same image.

A rebuild of two or more entries corrects boot records, partition tables,
UDF and checksum tags once for the whole patch, but not a replaced boot
image that moves: that patch is refused untouched, and the tests say so,
so that lifting the limit shows here."""

import pytest

from fixtures import xa
from fixtures.hostile import data
from fixtures.images import both_endian32, find_record, read_bytes, write_file
from fixtures.raw import iso_to_raw
from test_boot import HYBRIDS, hybrid_image, image as boot_image, need
from test_checksum_tags import md5_image
from test_mode2 import FILES as MODE2_FILES, STREAM, stream_data
from test_udf import udf_image

SECTOR = 2048
TEMP_NAME = "korvane.$"
LAYOUT_REFUSED = "CD image layout not supported for resizing"
OVER_100_MINUTES = "CD image greater as 100 minutes"


def sectors(length):
    return -(-length // SECTOR)


def run_singles(run, work, stored, entries):
    """The image after `korvane IMAGE PATH NEWFILE` once per entry, in order,
    in the new folder work; each run must succeed. entries: (path, new data
    file)."""
    work.mkdir()
    image = write_file(work / "cd.img", stored)
    for path, newfile in entries:
        result = run(image, path, newfile, cwd=work)
        assert result.returncode == 0, (path, result.stdout)
    return read_bytes(image)


def new_data_files(tmp_path, entries):
    """Each entry's new data in a file of its own: (path, file)."""
    out = []
    for k, (path, new_data) in enumerate(entries):
        out.append((path, write_file(tmp_path / ("new%d.dat" % k), new_data)))
    return out


def patch_args(image_name, entries):
    return [image_name] + [str(a) for entry in entries for a in entry]


def assert_patch_is_the_singles(patch, run, tmp_path, stored, entries, options=()):
    files = new_data_files(tmp_path, entries)
    expected = run_singles(run, tmp_path / "singles", stored, files)
    write_file(tmp_path / "cd.img", stored)
    out, err, status = patch(*options, *patch_args("cd.img", files))
    assert (out, status) == ("", 0), err
    result = read_bytes(tmp_path / "cd.img")
    assert len(result) == len(expected)
    assert result == expected
    assert not (tmp_path / TEMP_NAME).exists()
    return result


def assert_refused_untouched(patch, tmp_path, stored, entries, line, options=()):
    files = new_data_files(tmp_path, entries)
    write_file(tmp_path / "cd.img", stored)
    out, err, status = patch(*options, *patch_args("cd.img", files))
    assert (out, err, status) == ("", "korvane-patch: " + line + "\n", 1)
    assert read_bytes(tmp_path / "cd.img") == stored
    assert not (tmp_path / TEMP_NAME).exists()


# ---- Raw Mode 2 images ---------------------------------------------------------

MODE2_AUDIO_SECTORS = 20


def mode2_image(layout):
    image, _ = xa.playstation_image({**MODE2_FILES, "DATA/EMPTY.DAT": b""}, audio_sectors=MODE2_AUDIO_SECTORS)
    return image if layout == "2352" else xa.to_2336(image)


def stream(count, seed, unit=xa.RAW_SECTOR):
    return b"".join(stream_data(count, unit, seed))


# The stream has twelve sectors; its new data are whole raw sectors of 2352 or
# 2336 bytes, as a video tool writes them.
MODE2_PATCHES = {
    "form1-grown-and-shrunk": [("/DATA/SUB/TEXT.BIN", data(9000, 1)), ("/DATA/SUB/LAST.DAT", data(100, 2))],
    "form1-shrunk-before-grown": [("/DATA/SUB/LAST.DAT", data(10, 3)), ("/SLUS_000.01", data(12000, 4))],
    "form2-grown-with-form1": [(STREAM, stream(15, 5)), ("/SLUS_000.01", data(12000, 6))],
    "form2-2336-shrunk-form1-emptied": [("/DATA/A.TXT", b""), (STREAM, stream(5, 7, xa.SECTOR_2336)),
                                        ("/DATA/SUB/TEXT.BIN", data(7000, 8))],
    "empty-given-data": [("/DATA/EMPTY.DAT", data(5000, 15)), ("/DATA/SUB/TEXT.BIN", data(9000, 16))],
    "grown-then-empty-given-data": [("/SLUS_000.01", data(9000, 17)), ("/DATA/EMPTY.DAT", data(3000, 18)),
                                    ("/DATA/A.TXT", b"")],
    "all-in-place": [("/SLUS_000.01", data(4500, 9)), (STREAM, stream(12, 10)),
                     ("/DATA/SUB/LAST.DAT", data(6200, 11))],
    "in-place-and-resized": [("/DATA/A.TXT", b"hello, again"), ("/DATA/SUB/TEXT.BIN", data(5000, 12)),
                             (STREAM, stream(13, 13, xa.SECTOR_2336)), ("/DATA/SUB/LAST.DAT", data(20000, 14))],
}


# The read-back check must find the new image as it is, whatever its kind.
OPTIONS = pytest.mark.parametrize("options", [(), ("--verify",)], ids=["plain", "verify"])


@OPTIONS
@pytest.mark.parametrize("layout", ["2352", "2336"])
@pytest.mark.parametrize("case", list(MODE2_PATCHES))
def test_mode2_patch_is_korvane_once_per_entry(patch, run, tmp_path, case, layout, options):
    stored = mode2_image(layout)
    result = assert_patch_is_the_singles(patch, run, tmp_path, stored, MODE2_PATCHES[case], options)
    size = xa.RAW_SECTOR if layout == "2352" else xa.SECTOR_2336
    # The audio after the data is carried as it was.
    assert result[-MODE2_AUDIO_SECTORS * size:] == stored[-MODE2_AUDIO_SECTORS * size:]


# The last address a header may carry is 99:59:74, LBA 449849.
LAST_LBA = 449849
GROW_TWO = ("/DATA/SUB/TEXT.BIN", data(3000 + 2 * SECTOR, 20))     # 2 sectors -> 4
GROW_THREE = ("/DATA/SUB/LAST.DAT", data(7000 + 3 * SECTOR, 21))   # 4 sectors -> 7
STREAM_SECTORS = 12


def write_pieces(path, pieces, sectors_in_all):
    with open(path, "wb") as f:
        for offset, body in pieces:
            f.seek(offset)
            f.write(body)
        f.truncate(sectors_in_all * xa.RAW_SECTOR)


def read_pieces(path, pieces):
    with open(path, "rb") as f:
        out = []
        for offset, body in pieces:
            f.seek(offset)
            out.append((offset, f.read(len(body))))
        return out, path.stat().st_size


def late_sector_image(path):
    """The Mode 2 image with a Form 1 sector three before the last address
    (sparse between): it may move by three sectors, not by five. Returns
    what was written: (offset, bytes)."""
    late = LAST_LBA - 3
    pieces = [(0, mode2_image("2352")), (late * xa.RAW_SECTOR, xa.form1_sector(b"late", late, xa.subheader(xa.DATA)))]
    write_pieces(path, pieces, late + 1)
    return pieces


def far_stream_image(path):
    """The Mode 2 image with the stream's record pointing far past it, at
    sectors without headers (sparse) that end one before the last address,
    as a Video CD's MPEG track lies past the volume: new data may get their
    headers there, but not two sectors further on."""
    image, iso = xa.playstation_image(MODE2_FILES, audio_sectors=MODE2_AUDIO_SECTORS)
    record = find_record(iso, STREAM + ";1")
    assert record.size == STREAM_SECTORS * SECTOR, "fixture: the stream's length"
    far = LAST_LBA - STREAM_SECTORS
    image = bytearray(image)
    sector = record.pos // SECTOR
    base = sector * xa.RAW_SECTOR
    at = base + 24 + record.pos % SECTOR + 2
    image[at:at + 8] = both_endian32(far)
    image[base:base + xa.RAW_SECTOR] = xa.form1_sector(image[base + 24:base + 2072], sector, image[base + 16:base + 24])
    pieces = [(0, bytes(image)), (far * xa.RAW_SECTOR, bytes(STREAM_SECTORS * xa.RAW_SECTOR))]
    write_pieces(path, pieces, far + STREAM_SECTORS)
    return pieces


# (image, entries): each run alone succeeds, the second after the first does not.
LATE_CASES = {
    "moved-header-past-the-limit": (late_sector_image, [GROW_TWO, GROW_THREE]),
    "in-place-data-moved-past-the-limit": (far_stream_image, [GROW_TWO, (STREAM, stream(STREAM_SECTORS, 22))]),
}


@pytest.mark.parametrize("case", list(LATE_CASES))
def test_mode2_header_past_100_minutes_only_after_the_second_entry(patch, run, tmp_path, case):
    make, entries = LATE_CASES[case]
    files = new_data_files(tmp_path, entries)
    # Only the sum of both runs goes past the limit.
    for where, runs, refused in (("singles", files, 1), ("alone", files[1:], None)):
        (tmp_path / where).mkdir()
        image_path = tmp_path / where / "cd.bin"
        make(image_path)
        for k, (path, newfile) in enumerate(runs):
            result = run(image_path, path, newfile, cwd=tmp_path / where)
            assert (result.returncode, result.stdout.splitlines()[-1]) == (
                (1, OVER_100_MINUTES) if k == refused else (0, "Done")), (where, path)
        image_path.unlink()

    pieces = make(tmp_path / "cd.bin")
    size = (tmp_path / "cd.bin").stat().st_size
    out, err, status = patch(*patch_args("cd.bin", files))
    assert (out, err, status) == ("", "korvane-patch: %s: %s\n" % (entries[1][0], OVER_100_MINUTES), 1)
    assert read_pieces(tmp_path / "cd.bin", pieces) == (pieces, size)
    assert not (tmp_path / TEMP_NAME).exists()


# ---- What surrounds the volume -------------------------------------------------

def boot_file_in_place(length, seed):
    """A BIOS boot file as a loader ships it: zeros where the boot
    information table goes."""
    body = bytearray(data(length, seed))
    body[8:64] = bytes(56)
    return bytes(body)


# Files of test_boot: A.BIN 5000 bytes before the EFI image (and the BIOS
# one where the tool puts it first), BOOT.IMG 9000, EFI.IMG 16 KiB,
# SUB/AFTER.BIN 7000 after every boot file, Z.TXT 100.
BOOT_IN_PLACE = [("/A.BIN", data(4500, 30)), ("/BOOT.IMG", boot_file_in_place(9000 - 700, 31)),
                 ("/EFI.IMG", data(16 * 1024 - 1000, 32)), ("/SUB/AFTER.BIN", data(6500, 33))]
# (entries, the entry refused or None): a replaced boot image may not move.
BOOT_RESIZED = {
    "grown-grown": ([("/A.BIN", data(5000 + 3 * SECTOR, 34)), ("/SUB/AFTER.BIN", data(7000 + SECTOR, 35))], None),
    "in-place-then-shrunk": ([("/Z.TXT", data(900, 36)), ("/SUB/AFTER.BIN", b"")], None),
    "boot-images-replaced-before-the-change": (
        [("/BOOT.IMG", boot_file_in_place(9000 - 700, 37)), ("/EFI.IMG", data(16 * 1024 + 3000, 38)),
         ("/SUB/AFTER.BIN", data(100, 39))], None),
    "boot-image-replaced-after-the-change": (
        [("/A.BIN", data(5000 + 3 * SECTOR, 40)), ("/EFI.IMG", data(16 * 1024 - 1000, 41))], 1),
}
BOOT_ONE = ("/SUB/AFTER.BIN", data(7000 + SECTOR, 42))

# Files of test_udf and test_checksum_tags: A.BIN 3000, MID.BIN 5000,
# SUB/INNER.BIN 7000, Z.BIN 4000 bytes.
OTHER_IN_PLACE = [("/MID.BIN", data(5000 - 50, 50)), ("/A.BIN", data(4000, 51)),
                  ("/SUB/INNER.BIN", data(8000, 52)), ("/Z.BIN", data(4096, 53))]
OTHER_RESIZED = {
    "grown-grown": ([("/MID.BIN", data(5000 + 3 * SECTOR + 1, 54)), ("/SUB/INNER.BIN", data(9000, 55))], None),
    "in-place-then-shrunk": ([("/Z.BIN", data(3000, 56)), ("/MID.BIN", data(10, 57))], None),
    "grown-shrunk-and-in-place": ([("/SUB/INNER.BIN", data(7000 + 2 * SECTOR, 58)), ("/MID.BIN", data(10, 59)),
                                   ("/Z.BIN", data(3500, 60)), ("/A.BIN", data(3500, 62))], None),
}
OTHER_ONE = ("/SUB/INNER.BIN", data(7000 + 3 * SECTOR + 1, 61))

# Partitioned images: the partitions' ends and starts follow every run; on
# the GPT ones a partition lies over exactly the EFI image.
TABLE_RESIZED = {
    "grown-grown": BOOT_RESIZED["grown-grown"],
    "in-place-then-shrunk": BOOT_RESIZED["in-place-then-shrunk"],
    "grown-and-shrunk-across-the-boot-files": (
        [("/SUB/AFTER.BIN", data(7000 + 5 * SECTOR, 43)), ("/A.BIN", data(10, 44))], None),
}
GPT_RESIZED = dict(TABLE_RESIZED, **{
    "efi-grown-and-a-file-after": ([("/EFI.IMG", data(64 * 1024 + 5000, 45)), ("/SUB/AFTER.BIN", b"")], None),
    "efi-new-length-in-place-and-a-file-after": (
        [("/SUB/AFTER.BIN", data(7000 + 2 * SECTOR, 46)), ("/EFI.IMG", data(64 * 1024 - 700, 47))], None),
    "efi-shrunk-after-a-growth": ([("/A.BIN", data(5000 + SECTOR, 48)), ("/EFI.IMG", data(3000, 49))], 1),
})


def hybrid(name):
    need(*HYBRIDS[name][1])
    return hybrid_image(name)


# name: (the image's builder, a patch in place, patches that need a rebuild,
# one entry that needs one).
SURROUNDED = {
    "el-torito-genisoimage": (lambda: boot_image("genisoimage"), BOOT_IN_PLACE, BOOT_RESIZED, BOOT_ONE),
    "el-torito-xorriso": (lambda: boot_image("xorriso"), BOOT_IN_PLACE, BOOT_RESIZED, BOOT_ONE),
    # GRUB's pointers to its boot image, in that image and in the MBR.
    "el-torito-grub2": (lambda: boot_image("xorriso-grub2"), BOOT_IN_PLACE[:2] + BOOT_IN_PLACE[3:],
                        {case: BOOT_RESIZED[case] for case in ("grown-grown", "in-place-then-shrunk")}, BOOT_ONE),
    "udf-bridge": (lambda: udf_image("udf"), OTHER_IN_PLACE, OTHER_RESIZED, OTHER_ONE),
    "udf-bridge-R-J": (lambda: udf_image("udf-R-J"), OTHER_IN_PLACE, OTHER_RESIZED, OTHER_ONE),
    "md5-tags": (lambda: md5_image("tags"), OTHER_IN_PLACE, OTHER_RESIZED, OTHER_ONE),
    "md5-tags-and-array": (lambda: md5_image("tags-and-array-joliet"), OTHER_IN_PLACE, OTHER_RESIZED, OTHER_ONE),
    "mbr": (lambda: hybrid("protective-msdos-label"), BOOT_IN_PLACE[:1] + BOOT_IN_PLACE[3:], TABLE_RESIZED,
            BOOT_ONE),
    "gpt": (lambda: hybrid("isohybrid-gpt-basdat"), BOOT_IN_PLACE[:1] + BOOT_IN_PLACE[3:], GPT_RESIZED,
            BOOT_ONE),
    # genisoimage puts the EFI image first: the shrink after a growth keeps it in place.
    "isohybrid-u": (lambda: hybrid("isohybrid-u"), BOOT_IN_PLACE[:1] + BOOT_IN_PLACE[3:],
                    dict(GPT_RESIZED, **{"efi-shrunk-after-a-growth": (GPT_RESIZED["efi-shrunk-after-a-growth"][0],
                                                                       None)}), BOOT_ONE),
}
REBUILDS = [(name, case) for name, kind in SURROUNDED.items() for case in kind[2]]


def stored_image(name, layout):
    iso = SURROUNDED[name][0]()
    return iso if layout == "iso" else iso_to_raw(iso)


@OPTIONS
@pytest.mark.parametrize("layout", ["iso", "raw"])
@pytest.mark.parametrize("name", list(SURROUNDED))
def test_in_place_patch_is_korvane_once_per_entry(patch, run, tmp_path, name, layout, options):
    iso = SURROUNDED[name][0]()
    entries = SURROUNDED[name][1]
    for path, new_data in entries:
        assert sectors(len(new_data)) == find_record(iso, path + ";1").sectors, "fixture: %s in place" % path
    stored = stored_image(name, layout)
    result = assert_patch_is_the_singles(patch, run, tmp_path, stored, entries, options)
    assert result != stored


@OPTIONS
@pytest.mark.parametrize("layout", ["iso", "raw"])
@pytest.mark.parametrize("name, case", REBUILDS)
def test_rebuild_of_several_entries(patch, run, tmp_path, name, case, layout, options):
    entries, refused = SURROUNDED[name][2][case]
    iso = SURROUNDED[name][0]()
    assert any(sectors(len(body)) != find_record(iso, path + ";1").sectors for path, body in entries), "fixture"
    stored = stored_image(name, layout)
    if refused is None:
        assert_patch_is_the_singles(patch, run, tmp_path, stored, entries, options)
        return
    # Each alone korvane takes; together they are refused, named by the
    # replaced boot image an entry before it moves.
    refused_lba = find_record(iso, entries[refused][0] + ";1").lba
    assert any(find_record(iso, path + ";1").lba < refused_lba for path, _ in entries[:refused]), "fixture"
    for k, entry in enumerate(entries):
        run_singles(run, tmp_path / ("alone%d" % k), stored, new_data_files(tmp_path, [entry]))
    assert_refused_untouched(patch, tmp_path, stored, entries, "%s: %s" % (entries[refused][0], LAYOUT_REFUSED),
                             options)


@pytest.mark.parametrize("layout", ["iso", "raw"])
@pytest.mark.parametrize("options", [(), ("--map", "map.csv"), ("--verify",)], ids=["plain", "with-map", "verify"])
@pytest.mark.parametrize("name", list(SURROUNDED))
def test_one_entry_rebuild_is_korvanes(patch, run, tmp_path, name, options, layout):
    entry = SURROUNDED[name][3]
    stored = stored_image(name, layout)
    result = assert_patch_is_the_singles(patch, run, tmp_path, stored, [entry], options)
    assert len(result) > len(stored)
