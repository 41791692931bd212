"""Packs an image into an input of the fuzz target (see fuzz_replace.cpp).

usage: pack_input.py IMAGE OUT --path PATH --new-size N [--raw | --encode] [--flags F]

IMAGE is a 2048-byte image. --raw stores it as raw Mode 1 sectors byte for
byte; --encode lets the target wrap each 2048-byte sector itself, which keeps
the input as small as the 2048-byte form. Leading and trailing sectors of
zero user data become the header's counts instead of bytes.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
import raw as rawcodec  # noqa: E402

RAW = 0x01
ENCODE = 0x02
USER = 2048


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("out")
    ap.add_argument("--path", required=True)
    ap.add_argument("--new-size", type=int, required=True)
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--raw", action="store_true")
    mode.add_argument("--encode", action="store_true")
    ap.add_argument("--flags", type=lambda v: int(v, 0), default=0)
    a = ap.parse_args()

    with open(a.image, "rb") as f:
        iso = f.read()
    if len(iso) % USER:
        sys.exit("image length is not a whole number of 2048-byte sectors")
    sectors = [iso[i:i + USER] for i in range(0, len(iso), USER)]
    zero = bytes(USER)
    lead = 0
    while lead < min(255, len(sectors)) and sectors[lead] == zero:
        lead += 1
    tail = 0
    while tail < 255 and len(sectors) - tail > lead and sectors[len(sectors) - 1 - tail] == zero:
        tail += 1
    body = sectors[lead:len(sectors) - tail]

    flags = a.flags
    if a.raw:
        flags |= RAW
        data = b"".join(rawcodec.encode_mode1_sector(s, lead + i) for i, s in enumerate(body))
    elif a.encode:
        flags |= RAW | ENCODE
        data = b"".join(body)
    else:
        data = b"".join(body)

    path = a.path.encode()
    if len(path) > 255 or not 0 <= a.new_size < 1 << 24:
        sys.exit("path or new size out of range")
    header = bytes([flags, lead, tail]) + a.new_size.to_bytes(3, "little") + bytes([len(path)]) + path
    with open(a.out, "wb") as f:
        f.write(header + data)


if __name__ == "__main__":
    main()
