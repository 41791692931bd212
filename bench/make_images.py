"""Makes the input of the whole-process benchmark in a work directory.

    make_images.py tree WORK     the file tree and the replacement data
    make_images.py iso WORK      the 2048-byte image, from the tree
    make_images.py lba IMAGE PATH
                                 extent location of a file (pycdlib path)
    make_images.py check-raw RAW
                                 a sample of raw sectors against the tests'
                                 Mode 1 oracle
    make_images.py user-sha1 RAW
                                 SHA-1 of the user data of every raw sector,
                                 to compare with a 2048-byte image's
    make_images.py patch IMAGE DIR
                                 20 files of IMAGE spread over it, each grown
                                 by a few sectors of new data, in DIR with
                                 DIR/list.tsv (PATH, a tab, NEWFILE per line)
    make_images.py check-patch IMAGE LIST
                                 each PATH of LIST reads NEWFILE's bytes in
                                 IMAGE (pycdlib, by Rock Ridge name where the
                                 image has them)

Content is seeded random bytes, so two work directories hold the same images.
"""

import hashlib
import io
import os
import random
import subprocess
import sys

MIB = 1 << 20
SECTOR = 2048
SEED = 5

# The 200 MiB file lands at LBA 74 + 153600 = 153674 when the directories
# before the data take 50 sectors: 1000 records of 48 bytes (24 sectors)
# and 1000 of 52 bytes (26 sectors); -l keeps the names that long.
SMALL_DIRS = (("DOCS", "D{:04d}_TXT.DAT"), ("TEXTS", "T{:04d}_ARCHIVE.DAT"))
SMALL_PER_DIR = 1000
# Sizes scaled to this sum (with the sector each file's end rounds up to),
# so that the image is about 700 MiB (358400 sectors).
SMALL_BYTES = (358400 - 150 - 256074 - 2000 // 2) * SECTOR


def write_random(path, size, rng):
    with open(path, "wb") as out:
        left = size
        while left:
            part = min(left, 16 * MIB)
            out.write(rng.randbytes(part))
            left -= part


def make_trees(work):
    rng = random.Random(SEED)
    main = os.path.join(work, "tree")
    os.makedirs(main)
    write_random(os.path.join(main, "A300.BIN"), 300 * MIB, rng)
    write_random(os.path.join(main, "B200.BIN"), 200 * MIB, rng)
    weights = [rng.randint(1, 1000) for _ in range(len(SMALL_DIRS) * SMALL_PER_DIR)]
    scale = SMALL_BYTES / sum(weights)
    sizes = iter(max(1, round(w * scale)) for w in weights)
    for directory, pattern in SMALL_DIRS:
        os.makedirs(os.path.join(main, directory))
        for n in range(SMALL_PER_DIR):
            path = os.path.join(main, directory, pattern.format(n))
            write_random(path, next(sizes), rng)

    # Replacement data for the 200 MiB file: one sector more (the original
    # is the way back), and new bytes of the same size.
    data = os.path.join(work, "data")
    os.makedirs(data)
    original = os.path.join(main, "B200.BIN")
    os.link(original, os.path.join(data, "b200_same.bin"))
    grown = os.path.join(data, "b200_grown.bin")
    with open(original, "rb") as src, open(grown, "wb") as out:
        while True:
            block = src.read(16 * MIB)
            if not block:
                break
            out.write(block)
        out.write(rng.randbytes(SECTOR))
    write_random(os.path.join(data, "b200_new.bin"), 200 * MIB, rng)


def make_isos(work):
    subprocess.run(["genisoimage", "-quiet", "-l", "-o", os.path.join(work, "image.iso"),
                    os.path.join(work, "tree")], check=True)


def extent_lba(image, path):
    import pycdlib
    iso = pycdlib.PyCdlib()
    iso.open(image)
    try:
        return iso.get_record(iso_path=path).extent_location()
    finally:
        iso.close()


def user_sha1(raw_path):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from fixtures import raw
    digest = hashlib.sha1()
    with open(raw_path, "rb") as f:
        while True:
            block = f.read(512 * raw.RAW_SECTOR)
            if not block:
                break
            view = memoryview(block)
            for start in range(raw.DATA_OFFSET, len(block), raw.RAW_SECTOR):
                digest.update(view[start:start + raw.USER_SIZE])
    return digest.hexdigest()


# The patch: files at evenly spaced places of the LBA order (the first and
# the last file among them), so that every grown file moves what follows it.
PATCH_FILES = 20
PATCH_SEED = 20


def make_patch(image, directory):
    import pycdlib
    iso = pycdlib.PyCdlib()
    iso.open(image)
    files = []
    try:
        for parent, _, names in iso.walk(iso_path="/"):
            for name in names:
                iso_path = parent.rstrip("/") + "/" + name
                record = iso.get_record(iso_path=iso_path)
                files.append((record.extent_location(), iso_path.split(";")[0], record.get_data_length()))
    finally:
        iso.close()
    files.sort()
    step = (len(files) - 1) / (PATCH_FILES - 1)
    picked = [files[round(n * step)] for n in range(PATCH_FILES)]
    rng = random.Random(PATCH_SEED)
    os.makedirs(directory)
    with open(os.path.join(directory, "list.tsv"), "w") as listing:
        for n, (_, path, length) in enumerate(picked):
            name = "new%02d.bin" % n
            write_random(os.path.join(directory, name), length + rng.randint(1, 4) * SECTOR, rng)
            listing.write("%s\t%s\n" % (path, name))


def check_patch(image, list_path):
    import pycdlib
    iso = pycdlib.PyCdlib()
    iso.open(image)
    try:
        by_rock_ridge = iso.has_rock_ridge()
        for line in open(list_path):
            path, name = line.rstrip("\n").split("\t")
            with open(os.path.join(os.path.dirname(list_path), name), "rb") as f:
                expected = f.read()
            found = io.BytesIO()
            if by_rock_ridge:
                iso.get_file_from_iso_fp(found, rr_path=path)
            else:
                iso.get_file_from_iso_fp(found, iso_path=path + ";1")
            if found.getvalue() != expected:
                sys.exit("%s: %s does not read %s" % (image, path, name))
    finally:
        iso.close()


def check_raw(raw_path):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from fixtures import raw
    sectors = os.path.getsize(raw_path) // raw.RAW_SECTOR
    rng = random.Random(SEED)
    lbas = sorted({0, 16, 17, sectors - 1} | {rng.randrange(sectors) for _ in range(32)})
    with open(raw_path, "rb") as f:
        for lba in lbas:
            f.seek(lba * raw.RAW_SECTOR)
            problems = raw.mode1_sector_problems(f.read(raw.RAW_SECTOR), lba)
            if problems:
                sys.exit("%s: sector %d: %s" % (raw_path, lba, ", ".join(problems)))


def main(argv):
    if len(argv) == 3 and argv[1] == "tree":
        make_trees(argv[2])
    elif len(argv) == 3 and argv[1] == "iso":
        make_isos(argv[2])
    elif len(argv) == 4 and argv[1] == "lba":
        print(extent_lba(argv[2], argv[3]))
    elif len(argv) == 3 and argv[1] == "check-raw":
        check_raw(argv[2])
    elif len(argv) == 3 and argv[1] == "user-sha1":
        print(user_sha1(argv[2]))
    elif len(argv) == 4 and argv[1] == "patch":
        make_patch(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "check-patch":
        check_patch(argv[2], argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
