"""Helpers of the demonstration: makes its files and images, and checks a
replacement with readers that share no code with the tool.

  check.py tree DIR                 the demo's file tree
  check.py data PATH BYTES SEED     pseudo-random bytes
  check.py raw ISO BIN              a 2048-byte image as raw Mode 1 sectors
  check.py files IMAGE              where each file lies
  check.py show IMAGE PATH          a file's first bytes, as a reader sees them
  check.py verify OLD NEW PATH DATA what a replacement of PATH by DATA did
  check.py mode2 BIN CUE            the Mode 2 sample and its cue sheet
  check.py verify-mode2 OLD NEW OLD_CUE NEW_CUE PATH DATA [PATH DATA]...
                                    what a patch of the Mode 2 sample did

Run with Debian's /usr/bin/python3 (python3-pycdlib).
"""

import io
import os
import random
import struct
import sys

import pycdlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from fixtures.raw import RAW_SECTOR, invalid_sectors, iso_to_raw, raw_to_iso  # noqa: E402

SECTOR = 2048
PVD_AT = 16 * SECTOR
PVD_HEADER = b"\x01CD001\x01\x00"

TREE = {
    "README.TXT": ("text", 600),
    "DATA/BIN/DEMO.BIN": ("bytes", 5000),
    "DATA/LEVELS/LEVEL1.DAT": ("bytes", 4000),
    "MOVIE/END/1.MOV": ("bytes", 6000),
}


def pseudo_random(n, seed):
    return random.Random(seed).randbytes(n)


def make_tree(root):
    for seed, (rel, (kind, n)) in enumerate(sorted(TREE.items())):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if kind == "text":
            body = (b"This is the demo disc. " * (n // 23 + 1))[:n]
        else:
            body = pseudo_random(n, seed)
        with open(path, "wb") as f:
            f.write(body)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def user_data(image):
    """(2048-byte sectors of image, whether it is raw)."""
    if image[PVD_AT:PVD_AT + 8] == PVD_HEADER:
        return image, False
    return raw_to_iso(image), True


def sectors(n):
    return (n + SECTOR - 1) // SECTOR


def volume_space_size(iso):
    return struct.unpack_from("<I", iso, PVD_AT + 80)[0]


def walk_files(iso):
    """{ISO path with ';1': (extent LBA, length, contents)} read by pycdlib."""
    reader = pycdlib.PyCdlib()
    reader.open_fp(io.BytesIO(iso))
    try:
        out = {}
        for dirname, _, files in reader.walk(iso_path="/"):
            for name in files:
                path = dirname.rstrip("/") + "/" + name
                record = reader.get_record(iso_path=path)
                body = io.BytesIO()
                reader.get_file_from_iso_fp(body, iso_path=path)
                out[path] = (record.extent_location(), record.get_data_length(), body.getvalue())
        return out
    finally:
        reader.close()


def show_files(image_path):
    iso, raw = user_data(read(image_path))
    print("    %s: %s, %d sectors" % (os.path.basename(image_path),
                                      "raw 2352-byte sectors" if raw else "2048-byte sectors",
                                      len(iso) // SECTOR))
    for path, (lba, length, _) in sorted(walk_files(iso).items(), key=lambda item: item[1][0]):
        print("      sector %4d  %6d bytes  %s" % (lba, length, path))


def hex_rows(data, rows):
    out = []
    for at in range(0, min(len(data), 16 * rows), 16):
        row = data[at:at + 16]
        text = "".join(chr(b) if 32 <= b < 127 else "." for b in row)
        out.append("%06x  %-47s  %s" % (at, " ".join("%02x" % b for b in row), text))
    return out


def show_file(image_path, iso_path, rows=3):
    iso, _ = user_data(read(image_path))
    files = walk_files(iso)
    if iso_path not in files:
        print("    %s: no %s" % (os.path.basename(image_path), iso_path))
        return 1
    lba, length, body = files[iso_path]
    print("    %s in %s: %d bytes at sector %d" % (iso_path, os.path.basename(image_path), length, lba))
    for line in hex_rows(body, rows):
        print("      " + line)
    if length > 16 * rows:
        print("      ...")
    return 0


class Checks:
    def __init__(self):
        self.failed = 0

    def expect(self, ok, what):
        print("    %s %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            self.failed += 1


def verify(old_path, new_path, iso_path, data_path):
    old_image, new_image, data = read(old_path), read(new_path), read(data_path)
    old_iso, raw = user_data(old_image)
    new_iso, _ = user_data(new_image)
    stored = RAW_SECTOR if raw else SECTOR
    old_files = walk_files(old_iso)
    new_files = walk_files(new_iso)
    old_lba, old_length, _ = old_files[iso_path]
    delta = sectors(len(data)) - sectors(old_length)
    checks = Checks()

    checks.expect(len(new_image) == len(old_image) + delta * stored,
                  "the image has %d sectors, %+d" % (len(new_image) // stored, delta))
    checks.expect(volume_space_size(new_iso) == volume_space_size(old_iso) + delta,
                  "the volume space size says %d sectors" % volume_space_size(new_iso))
    new_lba, new_length, body = new_files[iso_path]
    checks.expect(body == data and new_length == len(data),
                  "%s reads back as the %d bytes of %s" % (iso_path, len(data), os.path.basename(data_path)))
    checks.expect(new_lba == old_lba, "%s still starts at sector %d" % (iso_path, old_lba))
    for path, (lba, _, old_body) in sorted(old_files.items()):
        if path == iso_path:
            continue
        moved = lba > old_lba
        checks.expect(path in new_files and new_files[path][2] == old_body and
                      new_files[path][0] == lba + (delta if moved else 0),
                      "%s unchanged%s" % (path, ", moved from sector %d to %d" % (lba, lba + delta)
                                          if moved and delta else ""))
    if delta == 0:
        changed = [s for s in range(len(new_iso) // SECTOR)
                   if new_iso[s * SECTOR:(s + 1) * SECTOR] != old_iso[s * SECTOR:(s + 1) * SECTOR]]
        extent = set(range(old_lba, old_lba + max(sectors(len(data)), 1)))
        # Besides the file's own sectors, at most the one holding its record.
        checks.expect(len([s for s in changed if s not in extent]) <= 1,
                      "written in place: only sectors %s changed" % changed)
    if raw:
        bad = invalid_sectors(new_image)
        checks.expect(not bad, "all %d raw sectors are valid Mode 1 sectors for their address "
                      "(sync, header, EDC, P and Q parity)" % (len(new_image) // RAW_SECTOR)
                      if not bad else "invalid raw sectors: %s" % bad[:5])
    return checks.failed


# The Mode 2 sample: a PlayStation-like disc (tests/fixtures/xa.py), its
# file system and files in Form 1 sectors, an interleaved Form 2 movie, then
# CD audio in the same file as a second track.
MODE2_TREE = {
    "SYSTEM.CNF": b"BOOT = cdrom:\\MAIN.EXE;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n",
    "DATA/LEVEL.BIN": ("Level one of the demo game, its text to translate. " * 180)[:9000].encode(),
    "MAIN.EXE": pseudo_random(4000, 7),
}
MODE2_STREAM = "/MOVIE/INTRO.STR"
STREAM_SECTORS = 8
AUDIO_SECTORS = 15
PREGAP = 3  # audio frames between the track's INDEX 00 and INDEX 01
FRAMES_PER_SECOND = 75


def msf(frame):
    return "%02d:%02d:%02d" % (frame // (60 * FRAMES_PER_SECOND), frame // FRAMES_PER_SECOND % 60,
                               frame % FRAMES_PER_SECOND)


def frame_of(time):
    minutes, seconds, frames = (int(x) for x in time.split(":"))
    return (minutes * 60 + seconds) * FRAMES_PER_SECOND + frames


def make_mode2(bin_path, cue_path):
    from fixtures.xa import playstation_image
    image, _ = playstation_image(MODE2_TREE, stream=MODE2_STREAM, stream_sectors=STREAM_SECTORS,
                                 audio_sectors=AUDIO_SECTORS)
    with open(bin_path, "wb") as f:
        f.write(image)
    data_end = len(image) // RAW_SECTOR - AUDIO_SECTORS
    with open(cue_path, "w") as f:
        f.write('FILE "%s" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
                "  TRACK 02 AUDIO\n    INDEX 00 %s\n    INDEX 01 %s\n"
                % (os.path.basename(bin_path), msf(data_end), msf(data_end + PREGAP)))


def cue_indexes(cue_path):
    """[(track, index, frame)] of a cue sheet."""
    out, track = [], None
    for line in read(cue_path).decode().splitlines():
        words = line.split()
        if words[:1] == ["TRACK"]:
            track = int(words[1])
        elif words[:1] == ["INDEX"]:
            out.append((track, int(words[1]), frame_of(words[2])))
    return out


def verify_mode2(old_path, new_path, old_cue, new_cue, *entries):
    from fixtures.xa import image_problems, user_view
    old_image, new_image = read(old_path), read(new_path)
    old_iso, new_iso = user_view(old_image), user_view(new_image)
    old_files, new_files = walk_files(old_iso), walk_files(new_iso)
    replaced = {"/" + path.strip("/").upper() + ";1": read(data) for path, data in zip(entries[::2], entries[1::2])}
    delta = sum(sectors(len(data)) - sectors(old_files[path][1]) for path, data in replaced.items())
    checks = Checks()

    checks.expect(len(new_image) == len(old_image) + delta * RAW_SECTOR,
                  "game.bin has %d sectors, %+d" % (len(new_image) // RAW_SECTOR, delta))
    for path, data in sorted(replaced.items()):
        checks.expect(new_files[path][2] == data, "%s reads back as its %d new bytes" % (path, len(data)))
    stream = MODE2_STREAM + ";1"
    for path, (lba, length, body) in sorted(old_files.items()):
        if path in replaced:
            continue
        new_lba = new_files[path][0] if path in new_files else None
        if path == stream:
            # Form 2 sectors: all but the header (the address) as they were.
            count = sectors(length)
            same = new_lba is not None and all(
                old_image[(lba + k) * RAW_SECTOR + 16:(lba + k + 1) * RAW_SECTOR] ==
                new_image[(new_lba + k) * RAW_SECTOR + 16:(new_lba + k + 1) * RAW_SECTOR] for k in range(count))
            what = "its %d Form 2 sectors" % count
        else:
            same = new_lba is not None and new_files[path][2] == body
            what = "its bytes"
        checks.expect(same, "%s keeps %s%s" % (path, what, ", moved from sector %d to %d" % (lba, new_lba)
                                               if same and new_lba != lba else ""))
    old_indexes, new_indexes = cue_indexes(old_cue), cue_indexes(new_cue)
    checks.expect(new_indexes == [(t, i, f + (delta if t > 1 else 0)) for t, i, f in old_indexes],
                  "the cue sheet's track 2 moved by %+d frames, track 1 stayed" % delta)
    audio_at = [f for t, i, f in new_indexes if (t, i) == (2, 0)][0]
    old_audio_at = [f for t, i, f in old_indexes if (t, i) == (2, 0)][0]
    checks.expect(new_image[audio_at * RAW_SECTOR:] == old_image[old_audio_at * RAW_SECTOR:],
                  "the %d audio sectors start where the new cue sheet says, unchanged" % AUDIO_SECTORS)
    bad = image_problems(new_image[:audio_at * RAW_SECTOR])
    checks.expect(not bad, "the %d data sectors after the system area are valid Mode 2 sectors for their "
                  "address and form" % (audio_at - 16) if not bad else "invalid raw sectors: %s" % bad[:5])
    return checks.failed


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "tree":
        make_tree(args[0])
    elif command == "data":
        with open(args[0], "wb") as f:
            f.write(pseudo_random(int(args[1]), int(args[2])))
    elif command == "raw":
        with open(args[1], "wb") as f:
            f.write(iso_to_raw(read(args[0])))
    elif command == "files":
        show_files(args[0])
    elif command == "show":
        return show_file(*args)
    elif command == "verify":
        return 1 if verify(*args) else 0
    elif command == "mode2":
        make_mode2(*args)
    elif command == "verify-mode2":
        return 1 if verify_mode2(*args) else 0
    else:
        raise SystemExit("unknown command %r" % command)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
