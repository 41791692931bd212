"""EFI El Torito entries holding a real FAT image made with mtools, and
images made by grub-mkrescue.

The FAT image as xorriso's EFI entry, with and without a GPT over it
(-isohybrid-gpt-basdat): a resize of a file before and after it, and the
FAT image itself replaced grown and shrunk, keeps the catalog, the
partitions and the FAT image's own files true.

grub-mkrescue images, with a data file before GRUB's boot image
and one after it. BIOS alone (a protective MBR, GRUB's pointers, the boot
information table) follows a resize; with the EFI platform too the image
carries an Apple partition map and an HFS+ volume, which refuse a resize
and leave the image byte for byte."""

import functools
import os
import shutil
import subprocess
import struct
import tempfile
from pathlib import Path

import pytest

from fixtures import boot, failure_stdout, reasons
from fixtures.hostile import data
from fixtures.images import build_iso, find_record
from test_boot import (BEFORE_BOOT, BIOS, CHANGE_REFUSED, CHANGES, FILES, HYBRID_EFI, ISOHDPFX, ISOLINUX,
                       LAYOUT_REFUSED, SECTOR, TEMP_NAME, as_kind, expected_system_area, hybrid_files, lba_of, need,
                       parsed, replace, replaced_image, sectors, user_of, without_alignment_caution)

PLATFORMS = {"bios": ["i386-pc"], "bios-efi": ["i386-pc", "x86_64-efi"]}
# Names as grub-mkrescue records them (relaxed ISO 9660 names, Rock Ridge).
ELTORITO = "/boot/grub/i386-pc/eltorito.img"
TREE = {"A.BIN": data(20000, 1), "Z.BIN": data(7000, 2)}


@functools.lru_cache(maxsize=None)
def rescue_image(name):
    for tool in ("grub-mkrescue", "xorriso", "mformat"):
        if shutil.which(tool) is None:
            pytest.skip("%s is not installed (packages grub-common, xorriso, mtools)" % tool)
    for platform in PLATFORMS[name]:
        if not os.path.isdir("/usr/lib/grub/" + platform):
            pytest.skip("no GRUB for %s (packages grub-pc-bin, grub-efi-amd64-bin)" % platform)
    with tempfile.TemporaryDirectory(prefix="korvane-rescue-") as tmp:
        tree = Path(tmp) / "tree"
        (tree / "boot/grub").mkdir(parents=True)
        for rel, content in TREE.items():
            (tree / rel).write_bytes(content)
        out = Path(tmp) / "rescue.iso"
        # The last arguments go to xorriso: A.BIN's data before GRUB's.
        cmd = ["grub-mkrescue", "-o", str(out)] + \
            (["-d", "/usr/lib/grub/i386-pc"] if name == "bios" else []) + \
            [str(tree), "--", "-as", "mkisofs", "--sort-weight", "10", "/A.BIN"]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        return out.read_bytes()


def xorriso_extract(iso, path):
    with tempfile.TemporaryDirectory(prefix="korvane-extract-") as tmp:
        image = Path(tmp) / "cd.iso"
        image.write_bytes(iso)
        out = Path(tmp) / "out"
        subprocess.run(["xorriso", "-osirrox", "on", "-indev", str(image), "-extract", path, str(out)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        return out.read_bytes()


RESIZES = {
    "before-grown": ("/A.BIN", 20000 + 3 * SECTOR),
    "before-shrunk": ("/A.BIN", 100),
    "after-grown": ("/Z.BIN", 7000 + SECTOR),
    "after-shrunk": ("/Z.BIN", 0),
}
# GRUB's own pointer lies in the words the boot information table sums:
# when GRUB's image moves, the table's sum must follow the pointer.
RESIZE_CASES = list(RESIZES)


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("change", RESIZE_CASES)
def test_grub_bios_rescue_image_follows_a_resize(run, tmp_path, change, kind):
    iso = rescue_image("bios")
    target, new_len = RESIZES[change]
    old_lba, old_len = lba_of(iso, target), len(TREE[target[1:]])
    boot_lba = lba_of(iso, ELTORITO)
    assert (old_lba < boot_lba) == (target == "/A.BIN"), "fixture: A.BIN before GRUB's image, Z.BIN after"
    boot_len = len(xorriso_extract(iso, ELTORITO))
    assert boot.valid_info_table(iso, boot_lba, boot_len), "fixture: a boot information table"
    assert struct.unpack_from("<Q", iso, boot_lba * SECTOR + 2548)[0] == boot_lba * 4 + 5
    assert struct.unpack_from("<Q", iso, 432)[0] == boot_lba * 4 + 4, "fixture: GRUB's MBR pointer"
    delta = sectors(new_len) - sectors(old_len)
    new_data = data(new_len, 70)
    catalog, entries = boot.el_torito(iso)
    system_area = boot.xorriso_report(iso, "system_area")

    user = replaced_image(run, tmp_path, iso, kind, target, new_data, delta, True)

    def moved(lba):
        return lba + delta if lba > old_lba else lba

    new_catalog, new_entries = boot.el_torito(user)
    assert new_catalog == moved(catalog) == lba_of(user, "/boot.cat")
    assert new_entries == [(f, moved(lba), p) for f, lba, p in entries]
    new_boot = moved(boot_lba)
    assert lba_of(user, ELTORITO) == new_boot
    # GRUB's image: its table and its own pointer give its new place, the
    # rest of it as it was; the MBR's pointer follows it.
    assert struct.unpack_from("<Q", user, new_boot * SECTOR + 2548)[0] == new_boot * 4 + 5
    assert struct.unpack_from("<Q", user, 432)[0] == new_boot * 4 + 4
    expected_boot = bytearray(iso[boot_lba * SECTOR:boot_lba * SECTOR + boot_len])
    struct.pack_into("<I", expected_boot, 12, new_boot)
    struct.pack_into("<Q", expected_boot, 2548, new_boot * 4 + 5)
    struct.pack_into("<I", expected_boot, 20, boot.info_table_sum(bytes(expected_boot)))
    got_boot = xorriso_extract(user, ELTORITO)
    assert got_boot == user[new_boot * SECTOR:new_boot * SECTOR + boot_len]
    # (The table's sum last, after every other check.)
    assert got_boot[:20] + got_boot[24:] == expected_boot[:20] + expected_boot[24:]
    assert parsed(boot.xorriso_report(user, "system_area")) == \
        expected_system_area(system_area, old_lba, old_len, new_len, len(iso) // 512)
    assert without_alignment_caution(boot.partition_reports(user)) == boot.partition_reports(iso)
    # Every other file as it was, through pycdlib; the target through xorriso too.
    expected, got = boot.files(iso), boot.files(user)
    expected[target + ";1"] = new_data
    for path in ("/boot.cat;1", ELTORITO + ";1"):
        del expected[path], got[path]
    assert got == expected
    assert xorriso_extract(user, target) == new_data
    assert boot.valid_info_table(user, new_boot, boot_len)
    assert got_boot == expected_boot


@pytest.mark.parametrize("kind", ["iso", "raw"])
def test_grub_efi_rescue_image_refuses_a_resize(run, tmp_path, kind):
    # grub-mkrescue adds, for the EFI platform, an Apple partition map and an
    # HFS+ volume that records every file's place and length.
    iso = rescue_image("bios-efi")
    summary = [line for line in boot.xorriso_report(iso, "system_area") if line.startswith("System area summary")]
    assert summary and "APM" in summary[0].split(), "fixture: an Apple partition map"
    stored = as_kind(iso, kind)
    for target, new_len, outcome in [("/A.BIN", 20000 + 3 * SECTOR, LAYOUT_REFUSED),
                                     ("/Z.BIN", 100, LAYOUT_REFUSED), ("/A.BIN", 19000, CHANGE_REFUSED)]:
        result, after = replace(run, tmp_path, stored, target, data(new_len, 71))
        # The refusal names the tree that cannot follow.
        assert (result.stdout, result.returncode) == (failure_stdout(outcome, [reasons.line(reasons.hfs(True))]), 1)
        assert after == stored
        assert not (result.cwd / TEMP_NAME).exists()
    # The same length goes in place: the system area and the catalog as they were.
    new_data = data(20000, 72)
    result, after = replace(run, tmp_path, stored, "/A.BIN", new_data)
    assert result.returncode == 0, result.stdout
    user = user_of(after, kind)
    assert user[:16 * SECTOR] == iso[:16 * SECTOR]
    assert boot.el_torito(user) == boot.el_torito(iso)
    assert xorriso_extract(user, "/A.BIN") == new_data


# ---------------------------------------------------------------------------
# A FAT image of its own as the EFI entry

LOADER = data(3000, 80)   # stands for BOOTX64.EFI


@functools.lru_cache(maxsize=None)
def fat_image(kib, loader=LOADER):
    """A FAT file system of kib KiB holding /EFI/BOOT/BOOTX64.EFI."""
    for tool in ("mkfs.vfat", "mmd", "mcopy"):
        if shutil.which(tool) is None:
            pytest.skip("%s is not installed (packages dosfstools, mtools)" % tool)
    with tempfile.TemporaryDirectory(prefix="korvane-fat-") as tmp:
        image, loader_path = Path(tmp) / "efi.img", Path(tmp) / "loader"
        loader_path.write_bytes(loader)
        subprocess.run(["mkfs.vfat", "-C", "-i", "4b4f5256", str(image), str(kib)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        for cmd in (["mmd", "-i", str(image), "::/EFI", "::/EFI/BOOT"],
                    ["mcopy", "-i", str(image), str(loader_path), "::/EFI/BOOT/BOOTX64.EFI"]):
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        return image.read_bytes()


def fat_loader(fat):
    """BOOTX64.EFI as mtools reads it from the FAT image's bytes."""
    with tempfile.NamedTemporaryFile(prefix="korvane-fat-", suffix=".img") as f:
        f.write(fat)
        f.flush()
        return subprocess.run(["mtype", "-i", f.name, "::/EFI/BOOT/BOOTX64.EFI"], check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60).stdout


EFI_IMAGES = {
    "xorriso": (lambda: build_iso(dict(FILES, **{"EFI.IMG": fat_image(1440)}), tool="xorriso",
                                  extra_args=BEFORE_BOOT + BIOS + HYBRID_EFI), ()),
    "isohybrid-gpt-basdat": (
        lambda: build_iso(dict(hybrid_files(), **{"EFI.IMG": fat_image(1440)}), tool="xorriso", pad=True,
                          extra_args=BEFORE_BOOT + ("-isohybrid-mbr", ISOHDPFX) + ISOLINUX + HYBRID_EFI
                          + ("-isohybrid-gpt-basdat",)),
        (ISOHDPFX, "/usr/lib/ISOLINUX/isolinux.bin")),
}


@functools.lru_cache(maxsize=None)
def efi_image(name):
    return EFI_IMAGES[name][0]()


# (target, the new data): a file before the FAT image and one after it, the
# FAT image grown and shrunk.
FAT_CHANGES = {
    "before-grown": lambda: ("/A.BIN", data(CHANGES["before-grown"][1], 81)),
    "after-shrunk": lambda: ("/SUB/AFTER.BIN", data(CHANGES["after-shrunk"][1], 82)),
    "efi-grown": lambda: ("/EFI.IMG", fat_image(2880, data(9000, 83))),
    "efi-shrunk": lambda: ("/EFI.IMG", fat_image(720, data(500, 84))),
}


@pytest.mark.parametrize("kind", ["iso", "raw"])
@pytest.mark.parametrize("change", list(FAT_CHANGES))
@pytest.mark.parametrize("name", list(EFI_IMAGES))
def test_fat_efi_image_follows(run, tmp_path, name, change, kind):
    need(*EFI_IMAGES[name][1])
    iso = efi_image(name)
    target, new_data = FAT_CHANGES[change]()
    record = find_record(iso, target + ";1")
    delta = sectors(len(new_data)) - record.sectors
    assert lba_of(iso, "/A.BIN") < lba_of(iso, "/EFI.IMG") < lba_of(iso, "/SUB/AFTER.BIN"), "fixture: the order"
    assert fat_loader(xorriso_extract(iso, "/EFI.IMG")) == LOADER, "fixture: a FAT image mtools reads"
    catalog, entries = boot.el_torito(iso)
    efi_entries = [fields for fields, _, path in entries if path == "/EFI.IMG"]
    assert len(efi_entries) == 1 and efi_entries[0][6] == str(len(fat_image(1440)) // 512), "fixture: a whole count"
    system_area = boot.xorriso_report(iso, "system_area")

    user = replaced_image(run, tmp_path, iso, kind, target, new_data, delta, len(new_data) != record.size)
    assert len(user) == len(iso) + delta * SECTOR

    def moved(lba):
        return lba + delta if lba > record.lba else lba

    # The same entries, each at its file; the EFI entry loads the whole new
    # FAT image, which mtools reads there.
    new_catalog, new_entries = boot.el_torito(user)
    assert new_catalog == moved(catalog)
    expected_entries = []
    for fields, lba, path in entries:
        if path == target:
            fields = fields[:6] + (str(-(-len(new_data) // 512)),) + fields[7:]
        expected_entries.append((fields, moved(lba), path))
    assert new_entries == expected_entries
    for _, lba, path in new_entries:
        assert lba == lba_of(user, path)
    efi_lba = lba_of(user, "/EFI.IMG")
    fat = new_data if target == "/EFI.IMG" else fat_image(1440)
    assert user[efi_lba * SECTOR:efi_lba * SECTOR + len(fat)] == fat
    assert fat_loader(user[efi_lba * SECTOR:efi_lba * SECTOR + len(fat)]) == fat_loader(fat)
    assert fat_loader(xorriso_extract(user, "/EFI.IMG")) == fat_loader(fat)
    assert parsed(boot.xorriso_report(user, "system_area")) == \
        expected_system_area(system_area, record.lba, record.size, len(new_data), len(iso) // 512)
    if name != "xorriso":
        # (Without a table sgdisk reports the free space of an empty disk
        # the image's size.)
        assert without_alignment_caution(boot.partition_reports(user)) == boot.partition_reports(iso)
    expected, got = boot.files(iso), boot.files(user)
    expected[target + ";1"] = new_data
    for path in ("/BOOT.CAT;1", "/ISOLINUX.BIN;1"):
        # Load RBAs and the boot information table: test_boot.py.
        expected.pop(path, None)
        got.pop(path, None)
    assert got == expected
