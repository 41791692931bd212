"""Makes fuzz/corpus-patch/, the seeds of the patch target, from fuzz/corpus/.

usage: make_patch_corpus.py

Each seed keeps a corpus input's image and gives its path field the bytes
of a patch (see decode_entries in fuzz_patch.cpp): a few files, each
emptied, kept at its sector count, grown or shrunk, and one made an empty
file at the previous entry's location.
"""
import os

HEADER = 7
here = os.path.dirname(os.path.abspath(__file__))
EMPTY, SAME_SECTORS, GROWN, SHRUNK, SAME_BYTES, GIVEN = range(6)
ALIAS = 8

# (name, entries): each entry is (file index, kind, parameter).
PATCHES = [
    ("grow-shrink", [(0, GROWN, 0x0800 + 100), (1, SHRUNK, 7), (2, SAME_SECTORS, 1500)]),
    ("empty-alias", [(1, EMPTY, 0), (2, GROWN | ALIAS, 0x1000 + 9), (3, SAME_BYTES, 0)]),
    ("in-place", [(0, SAME_SECTORS, 3), (2, SAME_SECTORS, 2000), (1, SAME_BYTES, 0)]),
    ("five", [(3, GIVEN, 4097), (0, EMPTY, 0), (1, GROWN, 0x1800), (2, SHRUNK, 0x0800), (4, GIVEN, 0)]),
]
SEEDS = ["gen-2048-grow", "gen-raw-shrink", "xor-encode-grow", "links-2048-grow", "empty-2048-given-data",
         "full-2048-last", "rr-2048-grow"]


def script(entries):
    out = bytes([len(entries) - 2])
    for index, kind, value in entries:
        out += bytes([index, kind, value & 0xFF, value >> 8])
    return out


def main():
    out_dir = os.path.join(here, "corpus-patch")
    os.makedirs(out_dir, exist_ok=True)
    for seed in SEEDS:
        with open(os.path.join(here, "corpus", seed), "rb") as f:
            data = f.read()
        header, body = data[:6], data[HEADER + data[6]:]
        # Only the layout flags: the command-line oddities are the replace target's.
        header = bytes([header[0] & 0x03]) + header[1:]
        for name, entries in PATCHES:
            path = script(entries)
            with open(os.path.join(out_dir, f"{seed}-{name}"), "wb") as f:
                f.write(header + bytes([len(path)]) + path + body)


if __name__ == "__main__":
    main()
