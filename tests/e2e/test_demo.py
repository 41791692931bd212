"""What a newcomer runs first: the demonstration, the install rules and the
manual page."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "demo" / "demo.sh"
MAN_PAGE_SOURCE = ROOT / "doc" / "korvane.1.in"


def project_version():
    cmake = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(korvane VERSION ([0-9.]+)", cmake).group(1)


def manual_page():
    """The page as the build makes it: the source with the project's version."""
    return MAN_PAGE_SOURCE.read_text().replace("@PROJECT_VERSION@", project_version())


def run_demo(binary, directory):
    env = dict(os.environ, KORVANE_BIN=binary)
    return subprocess.run(["bash", str(DEMO), str(directory)], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=300)


def test_demo_replaces_and_checks_in_both_layouts(korvane_bin, tmp_path):
    done = run_demo(korvane_bin, tmp_path / "demo")

    assert done.returncode == 0, done.stdout
    assert "FAIL" not in done.stdout
    assert done.stdout.rstrip().endswith("The images are in %s" % (tmp_path / "demo"))
    assert "All checks passed" in done.stdout
    assert done.stdout.count("all 61 raw sectors are valid Mode 1 sectors") == 1
    assert done.stdout.count("moved from sector") == 6     # three files, two images
    assert not (tmp_path / "demo" / "korvane.$").exists()


def test_demo_notices_a_tool_that_changes_nothing(tmp_path):
    # Without this the demo's checks could pass whatever the tool did.
    done = run_demo(shutil.which("true"), tmp_path / "demo")

    assert done.returncode != 0
    assert "FAIL /README.TXT;1 reads back" in done.stdout
    assert done.stdout.rstrip().endswith("A check failed")


def test_install_puts_binary_and_manual_under_the_prefix(korvane_bin, tmp_path):
    build_dir = Path(korvane_bin).parent
    if not (build_dir / "cmake_install.cmake").exists():
        pytest.skip("KORVANE_BIN is not in a CMake build directory")
    prefix = tmp_path / "prefix"

    subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(prefix)],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    installed = prefix / "bin" / "korvane"
    usage = subprocess.run([str(installed)], stdout=subprocess.PIPE, text=True)
    assert usage.returncode == 1 and "Usage: KORVANE imagename filename newfile" in usage.stdout
    page = (prefix / "share" / "man" / "man1" / "korvane.1").read_text()
    assert page == manual_page()
    assert page.startswith('.TH KORVANE 1 ') and '"korvane %s"' % project_version() in page.splitlines()[0]
    assert sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file()) == [
        "bin/korvane", "share/man/man1/korvane.1"]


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
