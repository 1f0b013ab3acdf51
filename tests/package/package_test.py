#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Installs the build into a scratch prefix and checks the documented tree;
builds the Debian packages from a copy of the source tree the way Debian
does (dpkg-buildpackage), checks them with lintian, unpacks them into a
scratch root, runs every packaged program and applies a real update with
the packaged tools."""
import argparse
import filecmp
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = None
SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]

INSTALLED_FILES = [
    "bin/kab",
    "bin/mkupdate",
    "bin/zav-update",
    "lib/zav-updater/updater",
    "lib/zav-updater/updater.ini",
    "lib/zav-updater/updater.png",
    "share/man/man1/updater.1",
    "share/man/man1/kab.1",
    "share/man/man1/mkupdate.1",
    "share/man/man1/zav-update.1",
    "include/zav/kab.h",
    "include/zav/kab_format.h",
    "include/zav/kab_read.h",
    "include/zav/kab_sign.h",
    "include/zav/kab_signature.h",
    "include/zav/kab_verify.h",
    "include/zav/kab_version.h",
    "include/zav/kab_write.h",
    "include/zav/client.h",
]

# An application's use of the client library (check, then download).
CLIENT_PROGRAM = SOURCE_DIR / "tests" / "client" / "c_client.c"

# A vendor's own tool: builds an archive with the installed library and
# reads it back.
VENDOR_TOOL = r"""
#include <zav/kab.h>
#include <zav/kab_signature.h> /* finds kab.h beside it */
#include <zav/kab_version.h>   /* one direction alone, as well */
#include <stdio.h>

int main(int argc, char** argv) {
  char channel[] = "release", version[] = "3.1";
  ProductInfo info = {channel, version};
  KabBuildItem items[] = {{"hello.txt", argv[1], 0644}};
  if (kab_build_items(argv[2], 1, items, &info) != 0) return 1;
  KabArchive* archive = kab_open(argv[2]);
  if (!archive) return 2;
  const KabItem* item = kab_find_item(archive, "hello.txt");
  printf("%s %u\n", item ? item->name : "-", item ? item->length : 0);
  kab_close(archive);
  return 0;
}
"""


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, text=True,
                          **kwargs)


def write_tree(root, files):
    for rel, (content, mode) in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        path.chmod(mode)


def same_tree(a, b):
    def listing(root):
        return sorted(p.relative_to(root).as_posix() for p in root.rglob("*"))
    if listing(a) != listing(b):
        return False
    for rel in listing(a):
        pa, pb = a / rel, b / rel
        if pa.is_file() and (not filecmp.cmp(pa, pb, shallow=False)
                             or pa.stat().st_mode != pb.stat().st_mode):
            return False
    return True


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="zav-install-"))

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def test_install_gives_the_documented_tree_and_a_usable_library(self):
        prefix = self.scratch / "prefix"
        run("cmake", "--install", BUILD_DIR, "--prefix", prefix)
        missing = [f for f in INSTALLED_FILES if not (prefix / f).is_file()]
        self.assertEqual(missing, [])
        # The library's directory is the build's CMAKE_INSTALL_LIBDIR.
        pc_files = list(prefix.glob("lib*/**/pkgconfig/kab.pc"))
        self.assertEqual(len(pc_files), 1)
        self.assertTrue((pc_files[0].parent.parent / "libkab.a").is_file())

        source = self.scratch / "vendor_tool.c"
        source.write_text(VENDOR_TOOL)
        env = dict(os.environ, PKG_CONFIG_PATH=str(pc_files[0].parent))
        flags = run("pkg-config", "--cflags", "--libs", "kab", env=env).stdout.split()
        tool = self.scratch / "vendor_tool"
        run("cc", "-o", tool, source, *flags)
        payload = self.scratch / "hello.txt"
        payload.write_text("hello\n")
        out = run(tool, payload, self.scratch / "made.kab").stdout
        self.assertEqual(out, "hello.txt 6\n")
        listing = run(prefix / "bin/kab", "list", self.scratch / "made.kab").stdout
        self.assertIn("hello.txt", listing)

        # The client library: its .pc file, found beside kab.pc, leads to
        # the shared library and zav/client.h.
        program = build_client_program(self.scratch, pc_files[0].parent)
        installation, archive = signed_release_and_installation(self.scratch,
                                                                prefix / "bin/mkupdate")
        out = run(program, installation, env=dict(os.environ, ZAV_UPDATE_METERED="0")).stdout
        self.assertIn("check 0 update 1 version 2.0", out)
        self.assertIn("download 0", out)
        self.assertTrue(filecmp.cmp(installation / "updates/0/update.kab", archive,
                                    shallow=False))


def build_client_program(scratch, pc_dir):
    """The client example built against zav-client.pc in `pc_dir`, run from
    the library directory that .pc file names."""
    env = dict(os.environ, PKG_CONFIG_PATH=str(pc_dir))
    flags = run("pkg-config", "--cflags", "--libs", "zav-client", env=env).stdout.split()
    libdir = run("pkg-config", "--variable=libdir", "zav-client", env=env).stdout.strip()
    program = scratch / "c_client"
    run("cc", "-o", program, CLIENT_PROGRAM, *flags, f"-Wl,-rpath,{libdir}")
    return program


def signed_release_and_installation(scratch, mkupdate):
    """Version 2.0 released with a signed feed in scratch/www, and an
    installation of 1.0 whose FeedURL is that feed's file:// URL."""
    run(mkupdate, "keygen", scratch / "release")
    for version in ("1.0", "2.0"):
        write_tree(scratch / version, {
            "bin/app": (f"\x7fELF app {version}".encode() * 300, 0o755),
            "updater.ini": (f"[Update]\nChannels=stable\nVersion={version}\n".encode(), 0o644)})
        run(mkupdate, "precomplete", scratch / version)
    www = scratch / "www"
    run(mkupdate, "release", "--no-verify", "--sign", scratch / "release.key", scratch / "2.0", www)
    installation = scratch / "installation"
    shutil.copytree(scratch / "1.0", installation)
    public = (scratch / "release.pub").read_text().strip()
    with open(installation / "updater.ini", "a") as f:
        f.write(f"PublicKeys={public}\nFeedURL=file://{www}/release.json\n")
    archive = json.loads((www / "release.json").read_text())["archives"][0]
    return installation, www / archive["file"]


def multiarch():
    return run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").stdout.strip()


def contents(deb):
    """The paths a package installs (files and links), without the leading '.'."""
    out = run("dpkg-deb", "-c", deb).stdout
    paths = []
    for line in out.splitlines():
        name = line.split(None, 5)[5].split(" -> ")[0]
        if not name.endswith("/"):
            paths.append(name[1:])
    return sorted(paths)


class DebianPackagesTest(unittest.TestCase):
    """One dpkg-buildpackage run in <build>/package (a fixed path, so that
    ccache finds the objects of an earlier run), checked by every test."""

    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(BUILD_DIR) / "package"
        shutil.rmtree(cls.work, ignore_errors=True)
        source = cls.work / "src"
        # dpkg-buildpackage writes the packages beside the tree, and the
        # build into it: a copy keeps both out of the source tree.
        shutil.copytree(SOURCE_DIR, source, symlinks=True,
                        ignore=shutil.ignore_patterns(".git", "build*", ".cache", "__pycache__",
                                                      "compile_commands.json"))
        env = dict(os.environ, DEB_BUILD_OPTIONS="parallel=2 nocheck")
        if shutil.which("ccache"):
            env.update(CMAKE_C_COMPILER_LAUNCHER="ccache", CMAKE_CXX_COMPILER_LAUNCHER="ccache",
                       CCACHE_BASEDIR=str(cls.work), CCACHE_NOHASHDIR="1")
        result = subprocess.run(["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=source, env=env,
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError("dpkg-buildpackage failed:\n" + result.stdout[-6000:] +
                                 result.stderr[-4000:])
        cls.build_log = result.stdout
        cls.debs = {p.name.split("_")[0]: p for p in cls.work.glob("*.deb")}
        cls.root = cls.work / "root"
        for deb in cls.debs.values():
            run("dpkg-deb", "-x", deb, cls.root)

    def test_packages_hold_what_each_is_for(self):
        arch = multiarch()
        self.assertEqual(sorted(self.debs), [
            "libzav-updater-dev", "libzavclient1", "libzavclient1-dbgsym", "zav-update",
            "zav-update-dbgsym", "zav-updater", "zav-updater-dbgsym", "zav-updater-tools",
            "zav-updater-tools-dbgsym"])
        expected = {
            "zav-updater": [
                "/usr/lib/zav-updater/updater", "/usr/lib/zav-updater/updater.ini",
                "/usr/lib/zav-updater/updater.png", "/usr/share/doc/zav-updater/changelog.gz",
                "/usr/share/doc/zav-updater/copyright", "/usr/share/man/man1/updater.1.gz"],
            "zav-updater-tools": [
                "/usr/bin/kab", "/usr/bin/mkupdate",
                "/usr/share/doc/zav-updater-tools/changelog.gz",
                "/usr/share/doc/zav-updater-tools/copyright",
                "/usr/share/man/man1/kab.1.gz", "/usr/share/man/man1/mkupdate.1.gz"],
            "zav-update": [
                "/usr/bin/zav-update", "/usr/share/doc/zav-update/changelog.gz",
                "/usr/share/doc/zav-update/copyright", "/usr/share/man/man1/zav-update.1.gz"],
            "libzavclient1": [
                f"/usr/lib/{arch}/libzavclient.so.1", f"/usr/lib/{arch}/libzavclient.so.1.0.0",
                "/usr/share/doc/libzavclient1/changelog.gz",
                "/usr/share/doc/libzavclient1/copyright"],
            "libzav-updater-dev": [
                "/usr/include/zav/client.h", "/usr/include/zav/kab.h",
                "/usr/include/zav/kab_format.h", "/usr/include/zav/kab_read.h",
                "/usr/include/zav/kab_sign.h", "/usr/include/zav/kab_signature.h",
                "/usr/include/zav/kab_verify.h", "/usr/include/zav/kab_version.h",
                "/usr/include/zav/kab_write.h", f"/usr/lib/{arch}/libkab.a",
                f"/usr/lib/{arch}/libzavclient.so", f"/usr/lib/{arch}/pkgconfig/kab.pc",
                f"/usr/lib/{arch}/pkgconfig/zav-client.pc",
                "/usr/share/doc/libzav-updater-dev/changelog.gz",
                "/usr/share/doc/libzav-updater-dev/copyright"],
        }
        for package, paths in expected.items():
            with self.subTest(package=package):
                self.assertEqual(contents(self.debs[package]), sorted(paths))
        # Stripped programs, their symbols in the -dbgsym packages.
        for program in ("usr/lib/zav-updater/updater", "usr/bin/kab", "usr/bin/mkupdate",
                        "usr/bin/zav-update", f"usr/lib/{arch}/libzavclient.so.1.0.0"):
            with self.subTest(program=program):
                sections = run("readelf", "-S", self.root / program).stdout
                self.assertNotIn(".debug_info", sections)
                self.assertNotIn(".symtab", sections)
        for package in ("zav-updater-dbgsym", "zav-updater-tools-dbgsym", "zav-update-dbgsym",
                        "libzavclient1-dbgsym"):
            self.assertTrue(any(p.startswith("/usr/lib/debug/.build-id/")
                                for p in contents(self.debs[package])))
        # The packaging build makes neither the tests nor the benchmarks.
        built = sorted(p.name for p in (self.work / "src").glob("obj-*/bin/*"))
        self.assertEqual(built, ["kab", "mkupdate", "updater", "updater.ini", "updater.png",
                                 "zav-update"])

    def test_only_the_updater_depends_on_gtk(self):
        for package, wants_gtk in (("zav-updater", True), ("zav-updater-tools", False),
                                   ("zav-update", False), ("libzavclient1", False),
                                   ("libzav-updater-dev", False)):
            with self.subTest(package=package):
                depends = run("dpkg-deb", "-f", self.debs[package], "Depends").stdout
                self.assertEqual("libgtk2.0-0" in depends, wants_gtk, depends)
        self.assertIn("libbz2", run("dpkg-deb", "-f", self.debs["zav-updater"], "Depends").stdout)
        # The command and the headers reach the shared library through its
        # runtime package, which the symbols file versions.
        self.assertIn("libzavclient1 (>= 1.0.0)",
                      run("dpkg-deb", "-f", self.debs["zav-update"], "Depends").stdout)
        self.assertIn("libzavclient1 (= ",
                      run("dpkg-deb", "-f", self.debs["libzav-updater-dev"], "Depends").stdout)

    def test_lintian_reports_no_error_and_no_warning(self):
        debs = sorted(str(p) for p in self.debs.values())
        result = subprocess.run(["lintian", "--fail-on", "error,warning", "--tag-display-limit",
                                 "0", *debs], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [])

    def test_each_installed_program_runs(self):
        usr = self.root / "usr"
        cases = [
            (usr / "lib/zav-updater/updater", ["--version"], "updater "),
            (usr / "bin/kab", ["--version"], "kab "),
            (usr / "bin/kab", ["--help"], "usage: kab COMMAND"),
            (usr / "bin/mkupdate", ["--version"], "mkupdate "),
            (usr / "bin/mkupdate", ["--help"], "usage: mkupdate"),
            (usr / "bin/zav-update", ["--version"], "zav-update "),
            (usr / "bin/zav-update", ["--help"], "usage: zav-update COMMAND"),
        ]
        # The packaged command finds the packaged library, not the build's.
        env = dict(os.environ, LD_LIBRARY_PATH=str(usr / "lib" / multiarch()))
        for program, args, first in cases:
            with self.subTest(program=program.name, args=args):
                result = subprocess.run([str(program), *args], capture_output=True, text=True,
                                        env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(first), result.stdout)
        result = subprocess.run([str(usr / "bin/zav-update"), "--bogus"], capture_output=True,
                                text=True, env=env)
        self.assertEqual(result.returncode, 2)
        self.assertIn("usage: zav-update COMMAND", result.stderr)

    def test_a_vendor_tool_builds_against_the_packaged_library(self):
        scratch = pathlib.Path(tempfile.mkdtemp(prefix="zav-package-"))
        self.addCleanup(shutil.rmtree, scratch)
        source = scratch / "vendor_tool.c"
        source.write_text(VENDOR_TOOL)
        pc_dir = self.root / "usr/lib" / multiarch() / "pkgconfig"
        env = dict(os.environ, PKG_CONFIG_PATH=str(pc_dir))
        flags = run("pkg-config", "--cflags", "--libs", "kab", env=env).stdout.split()
        tool = scratch / "vendor_tool"
        run("cc", "-o", tool, source, *flags)
        payload = scratch / "hello.txt"
        payload.write_text("hello\n")
        self.assertEqual(run(tool, payload, scratch / "made.kab").stdout, "hello.txt 6\n")

    def test_packaged_client_checks_and_downloads_a_signed_release(self):
        scratch = pathlib.Path(tempfile.mkdtemp(prefix="zav-package-"))
        self.addCleanup(shutil.rmtree, scratch)
        libdir = self.root / "usr/lib" / multiarch()
        env = dict(os.environ, LD_LIBRARY_PATH=str(libdir), ZAV_UPDATE_METERED="0")
        installation, archive = signed_release_and_installation(scratch,
                                                                self.root / "usr/bin/mkupdate")
        offer = json.loads(run(self.root / "usr/bin/zav-update", "check", installation,
                               env=env).stdout)
        self.assertEqual((offer["update"], offer["version"]), (True, "2.0"))
        # An application's own program, built against the packaged headers
        # and zav-client.pc, downloads it through the packaged library.
        program = build_client_program(scratch, libdir / "pkgconfig")
        named = run("pkg-config", "--variable=libdir", "zav-client",
                    env=dict(os.environ, PKG_CONFIG_PATH=str(libdir / "pkgconfig"))).stdout
        self.assertEqual(pathlib.Path(named.strip()).resolve(), libdir.resolve())
        out = run(program, installation, env=env).stdout
        self.assertIn("download 0", out)
        self.assertTrue(filecmp.cmp(installation / "updates/0/update.kab", archive,
                                    shallow=False))

    def test_packaged_tools_make_and_apply_an_update(self):
        scratch = pathlib.Path(tempfile.mkdtemp(prefix="zav-package-"))
        self.addCleanup(shutil.rmtree, scratch)
        mkupdate = self.root / "usr/bin/mkupdate"
        updater = self.root / "usr/lib/zav-updater/updater"

        old, new = scratch / "old", scratch / "new"
        write_tree(old, {"bin/app": (b"\x7fELF old" * 500, 0o755),
                         "share/readme": (b"version 1\n", 0o644),
                         "share/gone": (b"removed in 2\n", 0o644)})
        write_tree(new, {"bin/app": (b"\x7fELF new" * 500, 0o755),
                         "share/readme": (b"version 2\n", 0o644),
                         "share/added": (b"new in 2\n", 0o600)})
        update_dir = scratch / "update"
        update_dir.mkdir()
        # Verified with the packaged updater (../lib/zav-updater/updater).
        run(mkupdate, "partial", "-V", "2.0", old, new, update_dir / "update.kab")

        installation = scratch / "installation"
        shutil.copytree(old, installation, symlinks=True)
        result = subprocess.run([str(updater), str(update_dir), str(installation)],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((update_dir / "update.status").read_text(), "succeeded\n")
        # The replaced files are kept as the previous version; set aside,
        # the rest is the new tree.
        kept, aside = installation / ".zav-previous", scratch / "kept"
        self.assertTrue((kept / "record").is_file())
        kept.rename(aside)
        self.assertTrue(same_tree(installation, new))
        aside.rename(kept)
        result = subprocess.run([str(updater), "--rollback", str(installation)],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(same_tree(installation, old))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    args, rest = parser.parse_known_args()
    BUILD_DIR = os.path.abspath(args.build_dir)
    unittest.main(argv=[sys.argv[0]] + rest)
