"""Bootable images mastered by genisoimage and xorriso, in both layouts, in
place, grown and shrunk, through a file before the boot images and one after
them: xorriso reports the same catalog entries after as before, each at the
boot image's exact bytes, the boot information table stays valid where the
boot file moved, and every file reads right through pycdlib. What the tool
cannot keep true is refused with its line and leaves the image byte for
byte."""

import functools
import os
import re
import select
import shutil
import subprocess
import struct
import tempfile
import time
from pathlib import Path

import pytest

from fixtures import boot, failure_stdout, success_stdout
from fixtures.hostile import data
from fixtures.images import build_iso, find_record, read_bytes, write_file
from fixtures.raw import invalid_sectors, iso_to_raw, raw_to_iso

SECTOR = 2048
LAYOUT_REFUSED = "CD image layout not supported for resizing"
CHANGE_REFUSED = "CD image layout not supported for this change"
TEMP_NAME = "korvane.$"

FILES = {
    "A.BIN": data(5000, 1),             # 3 sectors, before the boot images where the tool allows
    "BOOT.IMG": data(9000, 2),          # the BIOS boot file
    "EFI.IMG": data(16 * 1024, 3),      # the EFI one
    "SUB/AFTER.BIN": data(7000, 4),     # 4 sectors, after every boot file
    "Z.TXT": data(100, 5),
}
BIOS = ("-b", "BOOT.IMG", "-no-emul-boot", "-boot-load-size", "4")
INFO = ("-boot-info-table",)
EFI = ("-eltorito-alt-boot", "-e", "EFI.IMG", "-no-emul-boot")

IMAGES = {
    # genisoimage puts the BIOS boot file first whatever the weights: A.BIN
    # lies before the EFI image only.
    "genisoimage": dict(sort_weights={"A.BIN": 2**31 - 2}, extra_args=BIOS + INFO + EFI),
    "genisoimage-no-table": dict(sort_weights={"A.BIN": 2**31 - 2}, extra_args=BIOS + EFI),
    "xorriso": dict(tool="xorriso", extra_args=("--sort-weight", "10", "/A.BIN") + BIOS + INFO + EFI),
    "xorriso-R": dict(tool="xorriso", rock_ridge=True,
                      extra_args=("--sort-weight", "10", "/A.BIN") + BIOS + EFI),
    "xorriso-grub2": None,
}


# GRUB's pointers as xorriso writes them: to the boot image in its second
# sector and, from an MBR of the tests' own (code bytes, no partition), in
# the MBR.
GRUB = ("--grub2-boot-info", "--grub2-mbr")


def grub_image(tmp):
    mbr = bytearray(512)
    mbr[:440] = bytes(range(256)) + bytes(184)
    mbr[510:512] = b"\x55\xaa"
    path = write_file(tmp / "mbr.bin", bytes(mbr))
    return build_iso(FILES, tool="xorriso",
                     extra_args=("--sort-weight", "10", "/A.BIN") + BIOS + (GRUB[0], GRUB[1], str(path)))


@functools.lru_cache(maxsize=None)
def image(name):
    if name == "xorriso-grub2":
        with tempfile.TemporaryDirectory(prefix="korvane-grub-") as tmp:
            return grub_image(Path(tmp))
    return build_iso(FILES, **IMAGES[name])


def as_kind(iso, kind):
    return iso if kind == "iso" else iso_to_raw(iso)


def user_of(stored, kind):
    return stored if kind == "iso" else raw_to_iso(stored)


def lba_of(iso, path):
    return find_record(iso, path + ";1").lba


def replace(run, tmp_path, stored, target, new_data):
    path = write_file(tmp_path / "cd.img", stored)
    result = run(path, target, write_file(tmp_path / "new.dat", new_data))
    return result, read_bytes(path)


def replaced_image(run, tmp_path, iso, kind, target, new_data, delta, resized):
    """The image after a replacement that must succeed, as 2048-byte user
    data; in the raw layout every data sector must still be valid."""
    result, after = replace(run, tmp_path, as_kind(iso, kind), target, new_data)
    assert result.returncode == 0, result.stdout
    assert result.stdout == success_stdout(delta, resized)
    if kind == "raw":
        assert invalid_sectors(after) == []
    return user_of(after, kind)


def sectors(n):
    return -(-n // SECTOR)


# (target, new length): grown, shrunk, in place with another length.
CHANGES = {
    "before-grown": ("/A.BIN", 5000 + 3 * SECTOR),
    "before-shrunk": ("/A.BIN", 100),
    "before-in-place": ("/A.BIN", 4500),
    "after-grown": ("/SUB/AFTER.BIN", 7000 + SECTOR),
    "after-shrunk": ("/SUB/AFTER.BIN", 0),
}


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("name", list(IMAGES))
def test_catalog_and_boot_files_follow(run, tmp_path, name, change, kind):
    iso = image(name)
    target, new_len = CHANGES[change]
    old_lba, old_len = lba_of(iso, target), find_record(iso, target + ";1").size
    delta = sectors(new_len) - sectors(old_len)
    new_data = data(new_len, 60)
    catalog, entries = boot.el_torito(iso)
    assert entries and all(path for _, _, path in entries), "fixture: a catalog xorriso reads"
    if target == "/A.BIN":
        assert any(lba > old_lba for _, lba, _ in entries), "fixture: a boot image after the file"
    else:
        assert all(lba < old_lba for _, lba, _ in entries) and catalog < old_lba

    user = replaced_image(run, tmp_path, iso, kind, target, new_data, delta, new_len != old_len)

    def moved(lba):
        return lba + delta if lba > old_lba else lba

    # The same entries, each at its boot file's new place, and there the
    # file's own bytes; the table, where there is one, gives the new place.
    new_catalog, new_entries = boot.el_torito(user)
    assert new_catalog == moved(catalog) == lba_of(user, "/BOOT.CAT")
    assert [(f, moved(lba), p) for f, lba, p in entries] == new_entries
    expected = boot.files(iso)
    expected[target + ";1"] = new_data
    mbr_pointer = struct.unpack_from("<Q", iso, 432)[0]
    expected_mbr = bytearray(iso[:16 * SECTOR])
    for _, lba, path in new_entries:
        content = bytearray(expected[path + ";1"])
        old = lba_of(iso, path)
        if boot.valid_info_table(iso, old, len(content)):
            struct.pack_into("<I", content, 12, lba)
            assert boot.valid_info_table(user, lba, len(content))
        if struct.unpack_from("<Q", content, 2548)[0] == old * 4 + 5:
            struct.pack_into("<Q", content, 2548, lba * 4 + 5)
        if mbr_pointer == old * 4 + 4:
            struct.pack_into("<Q", expected_mbr, 432, lba * 4 + 4)
        expected[path + ";1"] = bytes(content)
        assert user[lba * SECTOR:lba * SECTOR + len(content)] == content
    # The system area changes in GRUB's pointer alone.
    assert user[:16 * SECTOR] == expected_mbr
    if name == "xorriso-grub2":
        boot_lba = lba_of(iso, "/BOOT.IMG")
        assert mbr_pointer == boot_lba * 4 + 4, "fixture: GRUB's MBR pointer"
        assert struct.unpack_from("<Q", iso, boot_lba * SECTOR + 2548)[0] == boot_lba * 4 + 5
    # The catalog, a file too, differs in its entries' load RBAs alone.
    got = boot.files(user)
    old_catalog, new_catalog_bytes = expected.pop("/BOOT.CAT;1"), got.pop("/BOOT.CAT;1")
    assert len(new_catalog_bytes) == len(old_catalog)
    changed = {i for i in range(len(old_catalog)) if old_catalog[i] != new_catalog_bytes[i]}
    assert all(i % 32 in range(8, 12) for i in changed)
    assert bool(changed) == (delta != 0 and any(lba > old_lba for _, lba, _ in entries))
    assert got == expected


def with_patch(iso, offset, value):
    out = bytearray(iso)
    out[offset:offset + len(value)] = value
    return bytes(out)


def boot_record(iso):
    """Offset of the boot record descriptor."""
    lba = 17
    while iso[lba * SECTOR] != 0:
        lba += 1
    return lba * SECTOR


def catalog_offset(iso):
    return struct.unpack_from("<I", iso, boot_record(iso) + 71)[0] * SECTOR


# What the tool cannot keep true, each on the xorriso image:
DAMAGED = {
    # A boot image that starts inside A.BIN's second sector.
    "entry-inside-the-file": lambda iso: with_patch(iso, catalog_offset(iso) + 32 + 8,
                                                    struct.pack("<I", lba_of(iso, "/A.BIN") + 1)),
    # A catalog without its validation entry's key.
    "no-validation-entry": lambda iso: with_patch(iso, catalog_offset(iso) + 30, b"\0\0"),
    # A boot record of another system.
    "not-el-torito": lambda iso: with_patch(iso, boot_record(iso) + 7, b"ANOTHER BOOT SYSTEM    "),
}


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("damage", list(DAMAGED))
def test_boot_records_not_known_refuse_a_resize(run, tmp_path, damage, kind):
    iso = DAMAGED[damage](image("xorriso"))
    stored = as_kind(iso, kind)
    for new_len, outcome in [(5000 + 3 * SECTOR, LAYOUT_REFUSED), (4500, None)]:
        result, after = replace(run, tmp_path, stored, "/A.BIN", data(new_len, 61))
        if outcome is None:
            # In place nothing but the file and its record changes.
            assert result.returncode == 0, result.stdout
            continue
        assert (result.stdout, result.returncode) == (failure_stdout(outcome), 1)
        assert after == stored
        assert not (result.cwd / TEMP_NAME).exists()


# The boot images themselves: (target, new length, what the new data holds
# where the table goes: zeros as a loader ships them, or data of its own).
BOOT_CHANGES = {
    "bios-in-place-zeros": ("/BOOT.IMG", 9000 - 700, "zeros"),
    "bios-grown-zeros": ("/BOOT.IMG", 9000 + 3 * SECTOR, "zeros"),
    "bios-shrunk-own-data": ("/BOOT.IMG", 3000, "data"),
    "efi-grown": ("/EFI.IMG", 16 * 1024 + 5000, "data"),
    "efi-shrunk": ("/EFI.IMG", 3000, "data"),
}


def sector_count(fields):
    return int(fields[6])


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("change", list(BOOT_CHANGES))
@pytest.mark.parametrize("name", ["genisoimage", "xorriso"])
def test_replacing_a_boot_image(run, tmp_path, name, change, kind):
    iso = image(name)
    target, new_len, table = BOOT_CHANGES[change]
    record = find_record(iso, target + ";1")
    delta = sectors(new_len) - record.sectors
    new_data = bytearray(data(new_len, 66))
    if table == "zeros":
        new_data[8:64] = bytes(56)
    new_data = bytes(new_data)
    had_table = boot.valid_info_table(iso, record.lba, record.size)
    assert had_table == (target == "/BOOT.IMG"), "fixture: the BIOS image holds a table"
    catalog, entries = boot.el_torito(iso)

    user = replaced_image(run, tmp_path, iso, kind, target, new_data, delta, new_len != record.size)

    def moved(lba):
        return lba + delta if lba > record.lba else lba

    # The file's own entry keeps its place; a count that loaded the whole
    # old image (in bytes or in whole sectors) loads the whole new one.
    expected_entries = []
    for fields, lba, path in entries:
        fields = list(fields)
        if path == target and sector_count(fields) in (-(-record.size // 512), record.sectors * 4):
            whole = -(-new_len // 512) if sector_count(fields) == -(-record.size // 512) else sectors(new_len) * 4
            fields[6] = str(whole)
        expected_entries.append((tuple(fields), moved(lba), path))
    new_catalog, new_entries = boot.el_torito(user)
    assert (new_catalog, new_entries) == (moved(catalog), expected_entries)
    assert any(f != old[0] for (f, _, _), old in zip(new_entries, entries)) == (target == "/EFI.IMG")

    expected = bytearray(new_data)
    if had_table and table == "zeros":
        struct.pack_into("<4I", expected, 8, 16, record.lba, new_len, boot.info_table_sum(new_data))
        assert boot.valid_info_table(user, record.lba, new_len)
    assert boot.files(user)[target + ";1"] == bytes(expected)
    assert user[record.lba * SECTOR:record.lba * SECTOR + new_len] == bytes(expected)


# ---------------------------------------------------------------------------
# Partition tables over the image: MBR and GPT

ISOHDPFX = "/usr/lib/ISOLINUX/isohdpfx.bin"
ISOLINUX = ("-b", "ISOLINUX.BIN", "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table")
HYBRID_EFI = ("-eltorito-alt-boot", "-e", "EFI.IMG", "-no-emul-boot")
BEFORE_BOOT = ("--sort-weight", "10", "/A.BIN")


def need(*tools_and_files):
    for item in tools_and_files:
        if item.startswith("/") and not os.path.exists(item):
            pytest.skip("no %s (packages isolinux, syslinux-common)" % item)
        if not item.startswith("/") and shutil.which(item) is None:
            pytest.skip("%s is not installed (packages syslinux-utils, gdisk)" % item)


def hybrid_files():
    return dict(FILES, **{"ISOLINUX.BIN": boot.isolinux(), "EFI.IMG": bytes(64 * 1024)})


HYBRIDS = {
    "protective-msdos-label": (
        lambda: build_iso(FILES, tool="xorriso", extra_args=("--protective-msdos-label",)), ()),
    "isohybrid": (lambda: boot.hybrid(build_iso(hybrid_files(), extra_args=ISOLINUX), False),
                  ("isohybrid", "/usr/lib/ISOLINUX/isolinux.bin")),
    "isohybrid-u": (lambda: boot.hybrid(build_iso(hybrid_files(), extra_args=ISOLINUX + HYBRID_EFI), True),
                    ("isohybrid", "/usr/lib/ISOLINUX/isolinux.bin")),
    "isohybrid-mbr": (lambda: build_iso(hybrid_files(), tool="xorriso", pad=True,
                                        extra_args=BEFORE_BOOT + ("-isohybrid-mbr", ISOHDPFX) + ISOLINUX),
                      (ISOHDPFX,)),
    "isohybrid-gpt-basdat": (
        lambda: build_iso(hybrid_files(), tool="xorriso", pad=True,
                          extra_args=BEFORE_BOOT + ("-isohybrid-mbr", ISOHDPFX) + ISOLINUX + HYBRID_EFI
                          + ("-isohybrid-gpt-basdat",)),
        (ISOHDPFX,)),
}


@functools.lru_cache(maxsize=None)
def hybrid_image(name):
    return HYBRIDS[name][0]()


# What an independent reader of the system area must see moved: xorriso's
# lines of MBR and GPT partitions and of the GPT's range, by the rule in
# 512-byte blocks; the rest as it was.
def expected_system_area(lines, file_lba, old_len, new_len, old_blocks):
    old_sectors, delta = sectors(old_len), sectors(new_len) - sectors(old_len)
    first, end = file_lba * 4, (file_lba + old_sectors) * 4

    def start(b):
        assert not first <= b < end or old_sectors == 0, "fixture: nothing starts inside the file"
        return b + 4 * delta if b >= end else b

    def stop(e):
        # An end at the file's end follows it, as one at the image's end.
        assert not first < e < end, "fixture: nothing ends inside the file"
        return e + 4 * delta if e >= end else e

    def span(s, n):
        # A partition over exactly the file (an EFI image) covers the new data.
        if s == first and n == -(-old_len // 512):
            return [str(s), str(-(-new_len // 512))]
        if s == first and n == old_sectors * 4:
            return [str(s), str(sectors(new_len) * 4)]
        return [str(start(s)), str(stop(s + n) - start(s))]

    out = []
    for line in lines:
        key, _, value = line.partition(":")
        f = value.split()
        if key.strip() == "MBR partition":
            f[3:5] = span(int(f[3]), int(f[4]))
        elif key.strip() == "GPT start and size":
            f[1:3] = span(int(f[1]), int(f[2]))
        elif key.strip() == "GPT lba range":
            f = [str(start(int(f[0]))), str(stop(int(f[1]) + 1) - 1), str(start(int(f[2])))]
        elif key.strip() == "ISO image size/512":
            f = [str(int(f[0]) + 4 * delta)]
        elif key.strip().startswith("System area"):
            # Whole cylinders: see test_the_image_keeps_no_whole_mib.
            continue
        out.append((key.strip(), f))
    return out


def parsed(lines):
    return [(k.strip(), v.split()) for k, _, v in (line.partition(":") for line in lines)
            if not k.strip().startswith("System area")]


def without_alignment_caution(reports):
    """sgdisk's caution for a partition that no longer ends on the boundary
    the others keep (a whole MiB, 32 blocks): a rebuild moves ends by the
    file's own change (the manual says why)."""
    caution = re.compile(r"Caution: Partition \d+ doesn't end on a \d+-sector boundary. This may\n"
                         r"result in problems with some disk encryption tools.\n\n")
    return [caution.sub("", r) for r in reports]


# The EFI image replaced: the catalog's count and the partitions over it follow.
EFI_CHANGES = {"efi-grown": ("/EFI.IMG", 64 * 1024 + 5000), "efi-shrunk": ("/EFI.IMG", 3000)}
PARTITION_CASES = [(name, change) for name in HYBRIDS
                   for change in ["before-grown", "before-shrunk", "after-grown", "after-shrunk"]] + \
    [(name, change) for name in ["isohybrid-u", "isohybrid-gpt-basdat"] for change in EFI_CHANGES]


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("name,change", PARTITION_CASES)
def test_partition_tables_follow(run, tmp_path, name, change, kind):
    need(*HYBRIDS[name][1])
    iso = hybrid_image(name)
    target, new_len = dict(CHANGES, **EFI_CHANGES)[change]
    record = find_record(iso, target + ";1")
    delta = sectors(new_len) - record.sectors
    new_data = data(new_len, 63)
    system_area = boot.xorriso_report(iso, "system_area")
    catalog, entries = boot.el_torito(iso) if name != "protective-msdos-label" else (None, [])

    user = replaced_image(run, tmp_path, iso, kind, target, new_data, delta, new_len != record.size)
    assert len(user) == len(iso) + delta * SECTOR
    assert parsed(boot.xorriso_report(user, "system_area")) == \
        expected_system_area(system_area, record.lba, record.size, new_len, len(iso) // 512)
    assert without_alignment_caution(boot.partition_reports(user)) == boot.partition_reports(iso)
    # The catalog and isohybrid's MBR pointer follow the boot files.
    new_catalog, new_entries = boot.el_torito(user) if entries else (None, [])
    # (The count of a replaced image's entry: test_replacing_a_boot_image.)
    assert [(f[:6] + f[7:], p) for f, _, p in new_entries] == [(f[:6] + f[7:], p) for f, _, p in entries]
    for _, lba, path in new_entries:
        assert lba == lba_of(user, path)
    if entries:
        assert struct.unpack_from("<Q", user, 432)[0] == lba_of(user, "/ISOLINUX.BIN") * 4
    expected = boot.files(iso)
    expected[target + ";1"] = new_data
    got = boot.files(user)
    for path in list(expected):
        # Load RBAs and the boot information table: test_catalog_and_boot_files_follow.
        if path.upper() in ("/BOOT.CAT;1", "/ISOLINUX.BIN;1"):
            del expected[path], got[path]
    assert got == expected


def with_mbr_end_inside_the_file(iso):
    """Partition 1 ending in the middle of A.BIN."""
    start = struct.unpack_from("<I", iso, 446 + 8)[0]
    return with_patch(iso, 446 + 12, struct.pack("<I", lba_of(iso, "/A.BIN") * 4 + 2 - start))


# What the tool cannot keep true in the system area:
DAMAGED_TABLES = {
    "apple-partition-map": lambda: with_patch(with_patch(image("xorriso"), 0, b"ER\x08\x00"), 512, b"PM"),
    "gpt-header-crc": lambda: with_patch(hybrid_image("isohybrid-gpt-basdat"), 512 + 16, b"\0\0\0\0"),
    "mbr-end-inside-the-file": lambda: with_mbr_end_inside_the_file(hybrid_image("protective-msdos-label")),
}


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("damage", list(DAMAGED_TABLES))
def test_partition_tables_not_known_refuse_a_resize(run, tmp_path, damage, kind):
    if damage == "gpt-header-crc":
        need(ISOHDPFX)
    stored = as_kind(DAMAGED_TABLES[damage](), kind)
    result, after = replace(run, tmp_path, stored, "/A.BIN", data(5000 + 3 * SECTOR, 64))
    assert (result.stdout, result.returncode) == (failure_stdout(LAYOUT_REFUSED), 1)
    assert after == stored
    assert not (result.cwd / TEMP_NAME).exists()
    # In place the tables stay true as they are.
    result, after = replace(run, tmp_path, stored, "/A.BIN", data(4500, 65))
    assert result.returncode == 0, result.stdout
    assert user_of(after, kind)[:16 * SECTOR] == user_of(stored, kind)[:16 * SECTOR]


# ---------------------------------------------------------------------------
# A second volume at a partition offset: its own descriptors and trees,
# addressed from its first sector, name the same data

OFFSET = 16   # sectors: -partition_offset 16 gives the second volume its LBA 0 there
OFFSET_IMAGES = {
    "xorriso": dict(tool="xorriso", extra_args=("-partition_offset", str(OFFSET))),
    "xorriso-J-R": dict(tool="xorriso", joliet=True, rock_ridge=True,
                        extra_args=("-partition_offset", str(OFFSET))),
}


@functools.lru_cache(maxsize=None)
def offset_image(name):
    iso = build_iso(FILES, **OFFSET_IMAGES[name])
    second = iso[OFFSET * SECTOR:]
    assert boot.files(second) == boot.files(iso), "fixture: a second volume over the same data"
    return iso


def volume_sizes(iso):
    """The volume space size of every primary and supplementary descriptor."""
    sizes, lba = [], 16
    while iso[lba * SECTOR + 1:lba * SECTOR + 6] == b"CD001" and iso[lba * SECTOR] != 255:
        if iso[lba * SECTOR] in (1, 2):
            sizes.append(struct.unpack_from("<I", iso, lba * SECTOR + 80)[0])
        lba += 1
    return sizes


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("change", ["before-grown", "before-shrunk", "before-in-place", "after-grown",
                                    "after-shrunk"])
@pytest.mark.parametrize("name", list(OFFSET_IMAGES))
def test_second_volume_at_a_partition_offset_follows(run, tmp_path, name, change, kind):
    iso = offset_image(name)
    target, new_len = CHANGES[change]
    record = find_record(iso, target + ";1")
    delta = sectors(new_len) - record.sectors
    new_data = data(new_len, 67)
    system_area = boot.xorriso_report(iso, "system_area")

    user = replaced_image(run, tmp_path, iso, kind, target, new_data, delta, new_len != record.size)
    expected = boot.files(iso)
    expected[target + ";1"] = new_data
    second = user[OFFSET * SECTOR:]
    assert boot.files(user) == expected
    assert boot.files(second) == expected
    assert find_record(second, target + ";1").size == new_len
    if "-J" in name:
        joliet = boot.files(iso[OFFSET * SECTOR:], "joliet_path")
        joliet[target] = new_data
        assert boot.files(second, "joliet_path") == joliet
    assert volume_sizes(second) == [size + delta for size in volume_sizes(iso[OFFSET * SECTOR:])]
    assert parsed(boot.xorriso_report(user, "system_area")) == \
        expected_system_area(system_area, record.lba, record.size, new_len, len(iso) // 512)


@pytest.mark.parametrize("kind", ["iso", "raw"])
def test_second_volume_naming_other_data_refuses(run, tmp_path, kind):
    # The second tree's record of A.BIN gives another length.
    iso = bytearray(offset_image("xorriso"))
    pos = OFFSET * SECTOR + find_record(iso[OFFSET * SECTOR:], "/A.BIN;1").pos
    size = find_record(iso, "/A.BIN;1").size
    iso[pos + 10:pos + 18] = struct.pack("<I", size - 1) + struct.pack(">I", size - 1)
    stored = as_kind(bytes(iso), kind)
    for new_len, outcome in [(size + 3 * SECTOR, LAYOUT_REFUSED), (size - 100, CHANGE_REFUSED)]:
        result, after = replace(run, tmp_path, stored, "/A.BIN", data(new_len, 68))
        assert (result.stdout, result.returncode) == (failure_stdout(outcome), 1)
        assert after == stored
    # The same length still goes in place: only the file's sectors change.
    result, after = replace(run, tmp_path, stored, "/A.BIN", data(size, 69))
    assert result.returncode == 0, result.stdout


# ---------------------------------------------------------------------------
# A real boot: Debian's isolinux, from the image as a CD and as a hard disk
# through the isohybrid MBR, before and after a resize of a file before it
# (qemu without KVM; two boots a test).
# isolinux finds the rest of itself through its boot information table and
# its configuration through the directory tree; the MBR finds isolinux
# through its pointer at byte 432.

QEMU = "qemu-system-x86_64"
LDLINUX = "/usr/lib/syslinux/modules/bios/ldlinux.c32"
# isolinux says nothing on the serial port while it reads its
# configuration; the kernel it then tries to load, which is not there,
# proves it read it.
BOOTED = b"Loading /korvane-booted"
BOOT_TIMEOUT = 120  # seconds, without KVM; a hang fails


def isolinux_image():
    with open(LDLINUX, "rb") as f:
        ldlinux = f.read()
    config = b"SERIAL 0 115200\nDEFAULT korvane\nLABEL korvane\n  KERNEL /korvane-booted\n"
    files = {"A.BIN": data(5000, 1), "isolinux/isolinux.bin": boot.isolinux(), "isolinux/ldlinux.c32": ldlinux,
             "isolinux/isolinux.cfg": config, "Z.TXT": data(100, 5)}
    return build_iso(files, tool="xorriso", rock_ridge=True, pad=True,
                     extra_args=BEFORE_BOOT + ("-isohybrid-mbr", ISOHDPFX, "-b", "isolinux/isolinux.bin",
                                               "-c", "isolinux/boot.cat", "-no-emul-boot", "-boot-load-size",
                                               "4", "-boot-info-table"))


def boots(path, as_disk):
    """Whether the image at path boots isolinux far enough for it to read
    its configuration and say so on the serial port."""
    drive = ["-drive", "format=raw,file=%s" % path, "-boot", "c"] if as_disk else ["-cdrom", str(path), "-boot", "d"]
    proc = subprocess.Popen([QEMU, "-display", "none", "-monitor", "none", "-serial", "stdio", "-m", "64",
                             "-no-reboot", *drive], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    seen = b""
    try:
        deadline = time.monotonic() + BOOT_TIMEOUT
        while BOOTED not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 1)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
    finally:
        proc.kill()
        proc.wait()
    return BOOTED in seen


@pytest.mark.parametrize("as_disk", [False, True], ids=["cdrom", "hard-disk"])
def test_isolinux_boots_after_a_resize(run, tmp_path, as_disk):
    need(QEMU, ISOHDPFX, LDLINUX, "/usr/lib/ISOLINUX/isolinux.bin")
    iso = isolinux_image()
    assert lba_of(iso, "/A.BIN") < lba_of(iso, "/isolinux/isolinux.bin"), "fixture: A.BIN first"
    path = write_file(tmp_path / "cd.iso", iso)
    assert boots(path, as_disk), "fixture: the image boots as mastered"

    result = run(path, "/A.BIN", write_file(tmp_path / "new.dat", data(5000 + 3 * SECTOR, 70)))

    assert result.returncode == 0, result.stdout
    assert boots(path, as_disk)
