"""The peer of a rebuild for 2048-byte images, done with pycdlib: open the
image, replace one file or several, write a new image beside it once, flush
it and rename it over the old one, then flush the directory, as the tool
does.

    peer_replace.py IMAGE ISO_PATH NEW_DATA [ISO_PATH NEW_DATA]...

ISO_PATH is pycdlib's form, e.g. /B200.BIN;1.
"""

import os
import sys

import pycdlib


def replace(image, pairs):
    directory = os.path.dirname(os.path.abspath(image))
    temporary = os.path.join(directory, ".peer.tmp")
    iso = pycdlib.PyCdlib()
    iso.open(image)
    try:
        for iso_path, new_data in pairs:
            iso.rm_file(iso_path=iso_path)
            iso.add_file(new_data, iso_path=iso_path)
        with open(temporary, "wb") as out:
            iso.write_fp(out)
            out.flush()
            os.fdatasync(out.fileno())
    finally:
        iso.close()
    os.rename(temporary, image)
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


if __name__ == "__main__":
    if len(sys.argv) < 4 or len(sys.argv) % 2:
        sys.exit(__doc__)
    replace(sys.argv[1], list(zip(sys.argv[2::2], sys.argv[3::2])))
