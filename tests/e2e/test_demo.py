"""What a newcomer or a packager meets first: the demonstration on the
shipped samples, the packages the entry scripts install, the configure-time
check of the test prerequisites, the install rules and the manual page."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
from pathlib import Path

import pycdlib
import pytest

from fixtures.platform import RUNNER, WINDOWS, ToolRun, console_text
from fixtures.images import find_record
from fixtures.isobuild import pycdlib_contents
from fixtures.raw import invalid_sectors, iso_to_raw
from fixtures.xa import image_problems, user_view

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "demo" / "demo.sh"
MAN_PAGE_SOURCE = ROOT / "doc" / "korvane.1.in"
SAMPLES = ROOT / "demo" / "samples"
PACKAGES = ROOT / "tools" / "packages.sh"
NOBODY = 65534


def project_version():
    cmake = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(korvane VERSION ([0-9.]+)", cmake).group(1)


def manual_page():
    """The page as the build makes it: the source with the project's version."""
    return MAN_PAGE_SOURCE.read_text().replace("@PROJECT_VERSION@", project_version())


def run_demo(binary, directory, runner=RUNNER):
    env = dict(os.environ, KORVANE_BIN=binary, KORVANE_RUNNER=" ".join(runner))
    return subprocess.run(["bash", str(DEMO), str(directory)], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=300)


def sample_bytes():
    return {p.name: p.read_bytes() for p in sorted(SAMPLES.iterdir())}


def shown_files(stdout, label):
    """(ISO path, image, length, first hex row) of each file the demo shows
    after label."""
    return re.findall(r"^%s:\n    (\S+) in (\S+): (\d+) bytes at sector \d+\n      000000  ([0-9a-f ]+?)  "
                      % label, stdout, re.M)


def hex_row(data):
    return " ".join("%02x" % b for b in data[:16])


def test_demo_replaces_and_checks_in_both_layouts(korvane_bin, tmp_path):
    samples = sample_bytes()
    work = tmp_path / "demo"

    done = run_demo(korvane_bin, work)

    assert done.returncode == 0, done.stdout
    assert "FAIL" not in done.stdout
    assert done.stdout.rstrip().endswith("The images are in %s" % work)
    assert "All checks passed" in done.stdout
    assert done.stdout.count("ok   written in place") == 2
    assert done.stdout.count("all 38 raw sectors are valid Mode 1 sectors") == 1
    assert done.stdout.count("all 50 raw sectors are valid Mode 1 sectors") == 1
    assert done.stdout.count("moved from sector") == 7     # three files, two images, and game.bin's movie
    assert not (work / "korvane.$").exists()
    # It worked on copies: the shipped samples are as they were.
    assert sample_bytes() == samples

    # The bytes shown are the files' own: the old ones before, the new ones after.
    readme, demo_bin = (work / "readme.txt").read_bytes(), (work / "newdemo.bin").read_bytes()
    old_readme = pycdlib_contents(samples["cd.iso"])["/README.TXT;1"]
    old_demo_bin = pycdlib_contents(samples["cd.iso"])["/DATA/BIN/DEMO.BIN;1"]
    assert shown_files(done.stdout, "Before") == [
        (path, image, str(len(data)), hex_row(data))
        for image in ("cd.iso", "cd.bin")
        for path, data in (("/README.TXT;1", old_readme), ("/DATA/BIN/DEMO.BIN;1", old_demo_bin))]
    assert shown_files(done.stdout, "After") == [
        (path, image, str(len(data)), hex_row(data))
        for image in ("cd.iso", "cd.bin")
        for path, data in (("/README.TXT;1", readme), ("/DATA/BIN/DEMO.BIN;1", demo_bin))]


def shown_block(stdout, label):
    """The indented lines the demo prints after the line label."""
    lines = stdout.split("\n")
    at = lines.index(label) + 1
    block = []
    while at < len(lines) and lines[at].startswith("    "):
        block.append(lines[at][4:])
        at += 1
    return block


def test_demo_patches_the_mode2_disc_and_its_cue_sheet(korvane_bin, tmp_path):
    samples = sample_bytes()
    work = tmp_path / "demo"

    done = run_demo(korvane_bin, work)

    assert done.returncode == 0, done.stdout
    # A Windows build's lines end in CRLF.
    stdout = done.stdout.replace("\r\n", "\n")
    old, new = samples["game.bin"], (work / "game.bin").read_bytes()
    old_view, new_view = user_view(old), user_view(new)
    old_files, new_files = pycdlib_contents(old_view), pycdlib_contents(new_view)
    entries = {"/MAIN.EXE;1": "main.exe", "/SYSTEM.CNF;1": "system.cnf", "/DATA/LEVEL.BIN;1": "level.bin"}
    for path, name in entries.items():
        assert new_files[path] == (work / name).read_bytes()
    assert {p: b for p, b in new_files.items() if p not in entries} == \
        {p: b for p, b in old_files.items() if p not in entries}
    delta = (len(new) - len(old)) // 2352
    assert delta == 2

    # The listing marks the movie Form 2 and every other file Form 1.
    listing = [re.split(r" {2,}", line) for line in shown_block(stdout, "$ %s --list game.bin"
                                                                % patch_shown(korvane_bin))]
    assert listing[0][-2:] == ["form", "udf_name"]
    assert {row[0]: row[-1] for row in listing[1:] if row[1] == "file"} == {
        "/DATA/LEVEL.BIN": "1", "/MAIN.EXE": "1", "/MOVIE/INTRO.STR": "2", "/SYSTEM.CNF": "1"}
    # The dry run: each file's change, and the volume the run then made.
    dry = [line[4:].split("\t") for line in stdout.split("\n") if line.count("\t") == 7]
    assert [(row[0], row[7]) for row in dry] == [
        ("path", "change"), ("MAIN.EXE", "grown"), ("SYSTEM.CNF", "same"), ("DATA/LEVEL.BIN", "shrunk")]
    assert "    volume_sectors\t%d\n" % (len(new_view) // 2048 - 15) in stdout

    # The cue sheet shown before and after is the sample's and the new one;
    # its audio track starts where the audio sectors now lie.
    before, after = samples["game.cue"].decode(), (work / "game.cue").read_text()
    assert shown_block(stdout, "The cue sheet before:") == before.splitlines()
    assert shown_block(stdout, "The cue sheet after:") == after.splitlines()
    old_audio = int(re.search(r"INDEX 00 00:00:(\d\d)", before).group(1))
    assert (before, after) == (mode2_cue(old_audio), mode2_cue(old_audio + delta))
    assert new[(old_audio + delta) * 2352:] == old[old_audio * 2352:]
    assert image_problems(new[:(old_audio + delta) * 2352]) == []
    assert (work / "moved.csv").read_text().splitlines()[0].startswith("path,type,old_lba,new_lba")


def test_samples_hold_the_demo_tree_in_both_layouts(tmp_path):
    samples = sample_bytes()
    subprocess.run(["/usr/bin/python3", str(ROOT / "demo" / "check.py"), "tree", str(tmp_path / "tree")],
                   check=True)
    tree = {"/" + str(p.relative_to(tmp_path / "tree")) + ";1": p.read_bytes()
            for p in (tmp_path / "tree").rglob("*") if p.is_file()}

    assert pycdlib_contents(samples["cd.iso"]) == tree
    # The raw form is the 2048-byte image through the tests' own Mode 1 code.
    assert samples["cd.bin"] == iso_to_raw(samples["cd.iso"])
    assert invalid_sectors(samples["cd.bin"]) == []


def mode2_cue(audio_frame):
    """The sample's cue sheet with its audio track at audio_frame (under a second)."""
    return ('FILE "game.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
            "  TRACK 02 AUDIO\n    INDEX 00 00:00:%02d\n    INDEX 01 00:00:%02d\n" % (audio_frame, audio_frame + 3))


def patch_shown(korvane_bin):
    """korvane-patch as the demo prints it: beside korvane, after the runner."""
    name = "korvane-patch.exe" if korvane_bin.endswith(".exe") else "korvane-patch"
    return " ".join([*RUNNER, os.path.join(os.path.dirname(os.path.abspath(korvane_bin)), name)])


def test_mode2_sample_is_a_disc_with_a_movie_and_an_audio_track():
    samples = sample_bytes()
    image, cue = samples["game.bin"], samples["game.cue"].decode()
    view = user_view(image)
    assert sorted(pycdlib_contents(view)) == ["/DATA/LEVEL.BIN;1", "/MAIN.EXE;1", "/MOVIE/INTRO.STR;1",
                                              "/SYSTEM.CNF;1"]
    data_end = struct.unpack_from("<I", view, 16 * 2048 + 80)[0]
    assert len(image) == (data_end + 15) * 2352
    assert cue == mode2_cue(data_end)
    # Every data sector valid for its address and form (the system area's
    # licence sectors are left as a pressing leaves them), the movie in Form 2.
    assert image_problems(image[:data_end * 2352]) == []
    movie = find_record(view, "/MOVIE/INTRO.STR;1")
    assert all(image[(movie.lba + k) * 2352 + 18] & 0x20 for k in range(movie.sectors))
    assert len(image) < 200 * 1024


def test_demo_notices_a_tool_that_changes_nothing(tmp_path):
    # Without this the demo's checks could pass whatever the tool did.
    done = run_demo(shutil.which("true"), tmp_path / "demo", runner=[])

    assert done.returncode != 0
    assert "FAIL /README.TXT;1 reads back" in done.stdout
    assert done.stdout.rstrip().endswith("A check failed")


@pytest.fixture
def fake_apt(tmp_path):
    """A PATH whose dpkg-query reports installed only the packages in
    $FAKE_INSTALLED and whose apt-get logs its arguments to $FAKE_APT_LOG;
    in a directory an unprivileged user can reach."""
    base = Path(tempfile.mkdtemp(prefix="korvane-apt-", dir="/tmp"))
    os.chmod(base, 0o755)
    (base / "dpkg-query").write_text(
        '#!/bin/sh\nfor p in $FAKE_INSTALLED; do [ "$p" = "$3" ] && printf "ii " && exit 0; done\nexit 1\n')
    (base / "apt-get").write_text('#!/bin/sh\necho "$@" >> "$FAKE_APT_LOG"\n')
    for tool in ("dpkg-query", "apt-get"):
        os.chmod(base / tool, 0o755)
    log = tmp_path / "apt.log"
    yield dict(os.environ, PATH="%s:%s" % (base, os.environ["PATH"]), FAKE_APT_LOG=str(log)), log
    shutil.rmtree(base, ignore_errors=True)


@pytest.mark.parametrize("installed, calls", [
    ("cmake make", ["update", "install -y --no-install-recommends g++ python3-pycdlib"]),
    ("cmake g++ make python3-pycdlib", None),
])
def test_packages_missing_as_root_are_installed(fake_apt, installed, calls):
    if os.geteuid() != 0:
        pytest.skip("the install path runs only as root")
    env, log = fake_apt
    env["FAKE_INSTALLED"] = installed

    done = subprocess.run(["bash", "-c", 'source "$0"; korvane_ensure_packages "${KORVANE_DEMO_PACKAGES[@]}"',
                           str(PACKAGES)], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=60)

    assert done.returncode == 0, done.stdout
    assert (log.read_text().splitlines() if log.exists() else None) == calls


def test_demo_without_root_prints_the_one_apt_get_line(fake_apt, tmp_path):
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv (util-linux) to run the demo as an unprivileged user")
    env, log = fake_apt
    env["FAKE_INSTALLED"] = "g++"
    env.pop("KORVANE_BIN", None)

    done = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                           "bash", str(DEMO)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=60)

    assert done.returncode == 1
    assert done.stdout == "apt-get update && apt-get install -y --no-install-recommends cmake make python3-pycdlib\n"
    assert not log.exists()


def test_install_puts_binary_and_manual_under_the_prefix(korvane_bin, tmp_path):
    build_dir = Path(korvane_bin).parent
    if not (build_dir / "cmake_install.cmake").exists():
        pytest.skip("KORVANE_BIN is not in a CMake build directory")
    prefix = tmp_path / "prefix"

    subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(prefix)],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    installed = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file())
    if WINDOWS:
        # All in one folder, the manual page as text.
        binary = prefix / "korvane.exe"
        assert installed == ["LICENSE", "README.md", "korvane-patch.exe", "korvane-patch.txt", "korvane.exe",
                             "korvane.txt"]
        text = (prefix / "korvane.txt").read_text()
        assert text.split()[:4] == ["KORVANE(1)", "User", "Commands", "KORVANE(1)"]
        assert "korvane %s" % project_version() in text and ".TH" not in text and "\b" not in text
    else:
        binary = prefix / "bin" / "korvane"
        assert installed == ["bin/korvane", "bin/korvane-patch", "share/doc/korvane/copyright",
                             "share/man/man1/korvane-patch.1", "share/man/man1/korvane.1"]
        page = (prefix / "share" / "man" / "man1" / "korvane.1").read_text()
        assert page == manual_page()
        assert page.startswith('.TH KORVANE 1 ') and '"korvane %s"' % project_version() in page.splitlines()[0]
        assert (prefix / "share" / "doc" / "korvane" / "copyright").read_bytes() == (ROOT / "LICENSE").read_bytes()
    out, _, status = ToolRun([*RUNNER, str(binary)]).result(120)
    assert status == 1 and "Usage: KORVANE imagename filename newfile" in console_text(out)


@pytest.mark.parametrize("lint", [
    ["groff", "-man", "-Tutf8", "-ww", "-z"],
    ["mandoc", "-Tlint", "-Wwarning"],
])
def test_manual_page_formats_without_warnings(lint, tmp_path):
    if shutil.which(lint[0]) is None:
        pytest.skip("%s is not installed" % lint[0])
    page = tmp_path / "korvane.1"
    page.write_text(manual_page())
    done = subprocess.run(lint + [str(page)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    assert done.returncode == 0 and done.stdout == "", done.stdout


def test_manual_page_sends_cue_sheets_to_the_companion():
    page = manual_page()
    see_also = page[page.index(".SH SEE ALSO"):]
    assert ".BR korvane\\-patch (1)," in see_also
    cue_sheets = page[page.index(".SH CUE SHEETS"):page.index(".SH OUTPUT")]
    assert "korvane\\-patch \\-\\-cue" in cue_sheets and "by hand" not in cue_sheets


@pytest.mark.parametrize("ci", [False, True])
def test_configure_names_missing_test_prerequisites(tmp_path, ci):
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    # Debian's interpreter without its site packages: no pytest, no pycdlib.
    bare = tmp_path / "python3"
    bare.write_text('#!/bin/sh\nexec /usr/bin/python3 -S "$@"\n')
    bare.chmod(0o755)
    env = dict(os.environ)
    env.pop("CI", None)
    if ci:
        env["CI"] = "true"
    build = tmp_path / "build"

    done = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DPython3_EXECUTABLE=%s" % bare],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)

    missing = "missing python3-pytest python3-pycdlib"
    if ci:
        assert done.returncode != 0
        assert "the end-to-end tests cannot run: " + missing in " ".join(done.stdout.split())
        return
    assert done.returncode == 0, done.stdout
    assert "end-to-end tests skipped: " + missing in " ".join(done.stdout.split())
    listed = subprocess.run(["ctest", "--test-dir", str(build), "-R", "^e2e"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=300)
    assert listed.returncode == 0, listed.stdout
    assert re.findall(r"Test +#\d+: (\S+) \.+\*+(\w+)", listed.stdout) == [("e2e", "Skipped")], listed.stdout
