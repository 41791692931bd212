"""Growing a file by more than one copy chunk (10000 sectors), so the new
data, and the sectors behind it, go in several chunks. The one large case:
about 20 MB of new data in front of a 20 MB file that has to move."""

import random

import pytest

from fixtures import success_stdout
from fixtures.images import build_iso, read_bytes, write_file
from fixtures.isobuild import RAW_SECTOR, SECTOR, read_volume, rebuild_problems
from fixtures.raw import iso_to_raw

CHUNK = 10000
BIG_SECTORS = CHUNK + 2
NEW_SECTORS = CHUNK + 3


def data(n, seed):
    return random.Random(seed).randbytes(n)


@pytest.fixture(scope="module")
def big_iso():
    return build_iso({"A.BIN": data(3000, 1),
                      "BIG.BIN": data((BIG_SECTORS - 1) * SECTOR + 5, 2),
                      "Z.BIN": data(5000, 3)})


def raw_sample(file_lba, new_sectors, total):
    """New LBAs worth a full raw check: the metadata, both edges of the new
    data and of every chunk, the end, and a spread in between."""
    lbas = set(range(0, 40)) | set(range(total - 3, total)) | set(range(0, total, 101))
    for start in (file_lba, file_lba + new_sectors):
        for k in range(0, 4):
            edge = start + k * CHUNK
            lbas |= set(range(edge - 2, edge + 3))
    return {n for n in lbas if 0 <= n < total}


@pytest.mark.parametrize("kind", ["iso", "raw"])
def test_growing_by_more_than_one_chunk(run, tmp_path, big_iso, kind):
    vol = read_volume(big_iso)
    file_lba, old_size = vol.files["/A.BIN"]
    assert file_lba < vol.files["/BIG.BIN"][0], "fixture: A.BIN must come first"
    old = big_iso if kind == "iso" else iso_to_raw(big_iso)
    size = SECTOR if kind == "iso" else RAW_SECTOR
    new_data = data(NEW_SECTORS * SECTOR - 100, 4)
    delta = NEW_SECTORS - 2
    image = write_file(tmp_path / "cd.img", old)
    newfile = write_file(tmp_path / "new.dat", new_data)

    result = run(image, "/A.BIN", newfile)

    assert result.returncode == 0, result.stdout
    assert result.stdout == success_stdout(delta, True)
    after = read_bytes(image)
    sample = raw_sample(file_lba, NEW_SECTORS, len(after) // size) if kind == "raw" else None
    assert rebuild_problems(old, after, "/A.BIN", new_data, sector_size=size,
                            raw_lbas=sample) == []
