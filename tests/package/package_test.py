#!/usr/bin/env python3
"""The Debian package, built by scripts/package into a build folder of the
test tree, then looked at as a user's machine would see it: its file list
and modes, its control fields, the binary extracted into a scratch root
(never installed) serving its panel, lintian, the desktop entry and the
manual page.

    package_test.py build BUILD_DIR     makes the package (the CTest setup)
    package_test.py BUILD_DIR [TEST...] checks the package made there
"""

import gzip
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
NAME = "brimvale-resolve-helper"
DEB_PATH_FILE = "deb-path"
BUILD_DIR = None


def build(build_dir):
    """Runs the documented command with its build folder in the test tree."""
    build_dir.mkdir(parents=True, exist_ok=True)
    for old in build_dir.glob(NAME + "_*.deb"):
        old.unlink()
    env = dict(os.environ)
    env["BRIMVALE_PACKAGE_BUILD_DIR"] = str(build_dir)
    env["BRIMVALE_NO_APT"] = "1"  # a test installs nothing on the machine
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    done = subprocess.run([str(SOURCE_DIR / "scripts" / "package")], env=env,
                          stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        print(done.stdout)
        return done.returncode
    deb = done.stdout.strip().splitlines()[-1]
    print("built", deb)
    (build_dir / DEB_PATH_FILE).write_text(deb + "\n")
    return 0


def deb_path():
    return Path((BUILD_DIR / DEB_PATH_FILE).read_text().strip())


def run(*args, **kwargs):
    return subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kwargs)


def tree_entries(root, prefix):
    """Every folder and file under `root` as package paths below `prefix`."""
    entries = set()
    for path in root.rglob("*"):
        rel = prefix + "/" + path.relative_to(root).as_posix()
        entries.add(rel + "/" if path.is_dir() else rel)
    return entries


def expected_entries():
    """What the package must hold: the fixed files (the joined script for
    inside Resolve and its install command among them) and the panel as it is
    in the source tree."""
    files = {
        "usr/bin/" + NAME,
        "usr/bin/brimvale-resolve-install-script",
        "usr/share/brimvale-resolve/resolve/Brimvale.lua",
        "usr/share/applications/" + NAME + ".desktop",
        "usr/share/icons/hicolor/scalable/apps/" + NAME + ".svg",
        "usr/share/man/man1/" + NAME + ".1.gz",
        "usr/share/man/man1/brimvale-resolve-install-script.1.gz",
        "usr/share/doc/" + NAME + "/copyright",
        "usr/share/doc/" + NAME + "/changelog.gz",
        "usr/share/lintian/overrides/" + NAME,
    }
    share = "usr/share/brimvale-resolve"
    files |= tree_entries(SOURCE_DIR / "panel", share + "/panel")
    files.add(share + "/panel/")
    # Every parent folder is an entry of its own.
    entries = set(files)
    for entry in files:
        parts = entry.rstrip("/").split("/")
        for i in range(1, len(parts)):
            entries.add("/".join(parts[:i]) + "/")
    return entries


class ExtractedPackage(unittest.TestCase):
    """A fixture: the package unpacked with dpkg-deb -x into a scratch root."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="brimvale-deb-"))
        cls.root = cls.scratch / "root"
        subprocess.run(["dpkg-deb", "-x", str(deb_path()), str(cls.root)], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)


class Contents(unittest.TestCase):
    def test_holds_exactly_the_expected_entries_with_their_modes(self):
        listing = run("dpkg-deb", "-c", str(deb_path()))
        self.assertEqual(listing.returncode, 0, listing.stderr)
        found = {}
        for line in listing.stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            found[path.removeprefix("./")] = (mode, owner)
        found.pop("", None)  # the root "./" itself
        self.assertEqual(set(found), expected_entries())
        for path, (mode, owner) in sorted(found.items()):
            if path.endswith("/"):
                want = "drwxr-xr-x"
            elif path.startswith("usr/bin/"):
                want = "-rwxr-xr-x"
            else:
                want = "-rw-r--r--"
            self.assertEqual((mode, owner), (want, "root/root"), path)

    def test_control_fields(self):
        def field(name):
            return run("dpkg-deb", "-f", str(deb_path()), name).stdout.strip()

        self.assertEqual(field("Package"), NAME)
        self.assertEqual(field("Version"), "1.0.7")
        self.assertEqual(field("Architecture"), run("dpkg", "--print-architecture").stdout.strip())
        depends = [d.strip().split(" ")[0] for d in field("Depends").split(",")]
        self.assertEqual(sorted(depends), ["curl", "libc6", "procps", "xdg-utils"])
        self.assertEqual(field("Recommends"), "ffmpeg")
        self.assertTrue(field("Maintainer"))
        self.assertTrue(field("Description"))


class InstalledLayout(ExtractedPackage):
    def helper(self):
        return self.root / "usr" / "bin" / NAME

    def test_binary_is_stripped_and_prints_its_version(self):
        sections = run("readelf", "-S", "-W", str(self.helper()))
        self.assertEqual(sections.returncode, 0, sections.stderr)
        self.assertNotIn(".symtab", sections.stdout)
        self.assertNotIn(".debug_", sections.stdout)
        version = run(str(self.helper()), "--version")
        self.assertEqual((version.returncode, version.stdout, version.stderr), (0, "1.0.7\n", ""))

    def test_serves_the_panel_of_the_installed_share_folder(self):
        # A mark only the extracted copy has: the helper must have found the
        # panel beside itself, not in the source or build tree.
        index = self.root / "usr/share/brimvale-resolve/panel/index.html"
        marked = index.read_bytes() + b"\n<!-- extracted copy -->\n"
        index.write_bytes(marked)
        home = self.scratch / "home"
        home.mkdir(exist_ok=True)
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMVALE_")}
        env.update(HOME=str(home), BRIMVALE_HELPER_PORT=str(port))
        env.pop("XDG_DATA_HOME", None)
        helper = subprocess.Popen([str(self.helper()), "--no-browser"], env=env, cwd=str(home),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertEqual(get_when_up(port, "/ping")[0], 200)
            status, body = get_when_up(port, "/")
            self.assertEqual(status, 200)
            self.assertEqual(body, marked)
        finally:
            helper.send_signal(signal.SIGKILL)
            helper.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_when_up(port, target, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("GET", target)
            reply = conn.getresponse()
            return reply.status, reply.read()
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
        finally:
            conn.close()


class Lintian(unittest.TestCase):
    def test_reports_no_error_or_warning(self):
        report = run("lintian", "--fail-on", "error", str(deb_path()))
        found = [line for line in report.stdout.splitlines() if line.startswith(("E:", "W:"))]
        self.assertEqual(found, [], report.stdout)
        self.assertEqual(report.returncode, 0, report.stdout + report.stderr)

    def test_binary_is_built_with_the_hardening_flags(self):
        # lintian names a binary built without them only among its notes.
        report = run("lintian", "--display-info", str(deb_path()))
        found = [line for line in report.stdout.splitlines() if "hardening-" in line]
        self.assertEqual(found, [], report.stdout)


class DesktopEntry(ExtractedPackage):
    def test_validates_and_launches_the_installed_binary_with_its_icon(self):
        entry = self.root / "usr/share/applications" / (NAME + ".desktop")
        check = run("desktop-file-validate", str(entry))
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        keys = dict(line.split("=", 1) for line in entry.read_text().splitlines() if "=" in line)
        for key in ("Name", "Comment", "Exec", "Icon", "Categories"):
            self.assertTrue(keys.get(key), key)
        self.assertTrue((self.root / "usr/bin" / keys["Exec"].split()[0]).is_file(), keys["Exec"])
        icon = self.root / "usr/share/icons/hicolor/scalable/apps" / (keys["Icon"] + ".svg")
        self.assertTrue(icon.is_file(), keys["Icon"])
        self.assertIn("AudioVideo", keys["Categories"].split(";"))


class ManualPage(ExtractedPackage):
    def page(self):
        return self.root / "usr/share/man/man1" / (NAME + ".1.gz")

    def test_renders_without_warnings_and_has_its_sections(self):
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
        shown = run("man", "--warnings", "-l", str(self.page()), env=env)
        self.assertEqual((shown.returncode, shown.stderr), (0, ""))
        heads = re.findall(r"^([A-Z][A-Z ]+)$", shown.stdout, re.M)
        for head in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES",
                     "EXIT STATUS", "EXAMPLES"):
            self.assertIn(head, heads)
        for switch in ("--version", "--no-browser"):
            self.assertIn(switch, shown.stdout)

    def test_the_install_command_has_a_page_of_its_own(self):
        page = self.root / "usr/share/man/man1/brimvale-resolve-install-script.1.gz"
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
        shown = run("man", "--warnings", "-l", str(page), env=env)
        self.assertEqual((shown.returncode, shown.stderr), (0, ""))
        self.assertIn("Scripts/Utility", shown.stdout)

    def test_names_every_variable_the_helper_reads(self):
        text = gzip.decompress(self.page().read_bytes()).decode()
        text = text.replace("\\_", "_")
        read = set()
        for source in (SOURCE_DIR / "src").rglob("*.cc"):
            if not source.name.endswith("_test.cc"):
                read |= set(re.findall(r'"(BRIMVALE_[A-Z_]+)"', source.read_text()))
        self.assertTrue(read)
        self.assertEqual(sorted(v for v in read if v not in text), [])


def main(argv):
    global BUILD_DIR
    if len(argv) >= 3 and argv[1] == "build":
        return build(Path(argv[2]))
    BUILD_DIR = Path(argv[1])
    if not (BUILD_DIR / DEB_PATH_FILE).is_file():
        print("no package in", BUILD_DIR, "- the package_build test makes it", file=sys.stderr)
        return 1
    program = unittest.main(argv=[argv[0]] + argv[2:], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
