"""Shrinks a fuzz input that breaks the target into a small regression input.

usage: minimise.py FUZZER INPUT OUTPUT EXPECT [FUZZER_OPTION...]

Byte erasure (libFuzzer's -minimize_crash) moves every later sector of an
image and so rarely keeps a fault. Here bytes are zeroed instead, in ever
smaller blocks, while FUZZER still fails on the input with EXPECT in its
report; then zero sectors at either end of the body become the header's
counts. What is left is the bytes that the fault needs, and the zero
sectors between them.
"""
import os
import subprocess
import sys
import tempfile

HEADER = 7


def layout(data):
    flags = data[0]
    size = 2352 if flags & 1 and not flags & 2 else 2048
    return size, HEADER + data[6]


def fails(fuzzer, data, expect, options):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(data)
        path = f.name
    try:
        run = subprocess.run([fuzzer, *options, path], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, timeout=120)
        return run.returncode != 0 and expect.encode() in run.stderr
    except subprocess.TimeoutExpired:
        return expect == "timeout"
    finally:
        os.unlink(path)


def strip_zero_sectors(data):
    """Zero sectors at the ends of the body, moved into the header's counts."""
    size, body = layout(data)
    data = bytearray(data)
    raw_as_is = size == 2352
    def zero(sector):
        user = sector[16:2064] if raw_as_is else sector
        return not any(user)
    # Leading ones only in 2048-byte bodies: a raw one is a Mode 1 sector the
    # target would rebuild just the same, but only if it is one already.
    while not raw_as_is and data[1] < 255 and len(data) - body >= size and zero(data[body:body + size]):
        del data[body:body + size]
        data[1] += 1
    # Trailing ones the same way, while the body ends on a whole sector.
    while (not raw_as_is and data[2] < 255 and len(data) - body >= size and (len(data) - body) % size == 0
           and zero(data[len(data) - size:])):
        del data[len(data) - size:]
        data[2] += 1
    return bytes(data)


def main():
    fuzzer, source, target, expect, *options = sys.argv[1:]
    data = bytearray(open(source, "rb").read())
    if not fails(fuzzer, bytes(data), expect, options):
        sys.exit("the input does not fail with %r" % expect)
    _, body = layout(data)

    # The header first: fewer flags, small new data.
    for bit in range(2, 6):
        trial = bytearray(data)
        trial[0] &= ~(1 << bit)
        if trial != data and fails(fuzzer, bytes(trial), expect, options):
            data = trial
    for at in (3, 4, 5):
        trial = bytearray(data)
        trial[at] = 0
        if trial != data and fails(fuzzer, bytes(trial), expect, options):
            data = trial

    for block in (2048, 512, 64, 8, 1):
        for start in range(body, len(data), block):
            end = min(start + block, len(data))
            if not any(data[start:end]):
                continue
            trial = bytearray(data)
            trial[start:end] = bytes(end - start)
            if fails(fuzzer, bytes(trial), expect, options):
                data = trial

    stripped = strip_zero_sectors(bytes(data))
    if fails(fuzzer, stripped, expect, options):
        data = bytearray(stripped)
    with open(target, "wb") as f:
        f.write(data)
    print("%d bytes -> %d bytes" % (os.path.getsize(source), len(data)))


if __name__ == "__main__":
    main()
