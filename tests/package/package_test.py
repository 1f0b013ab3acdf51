#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Installs the build into a scratch prefix and checks the documented tree,
then builds the Debian package, unpacks it into a scratch root and applies a
real update with the packaged tools."""
import argparse
import filecmp
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = None

INSTALLED_FILES = [
    "bin/kab",
    "bin/mkupdate",
    "lib/zav-updater/updater",
    "lib/zav-updater/updater.ini",
    "lib/zav-updater/updater.png",
    "share/man/man1/updater.1",
    "share/man/man1/kab.1",
    "share/man/man1/mkupdate.1",
    "lib/libkab.a",
    "include/kab.h",
    "lib/pkgconfig/kab.pc",
]

# A vendor's own tool: builds an archive with the installed library and
# reads it back.
VENDOR_TOOL = r"""
#include <kab.h>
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

        source = self.scratch / "vendor_tool.c"
        source.write_text(VENDOR_TOOL)
        env = dict(os.environ, PKG_CONFIG_PATH=str(prefix / "lib/pkgconfig"))
        flags = run("pkg-config", "--cflags", "--libs", "kab", env=env).stdout.split()
        tool = self.scratch / "vendor_tool"
        run("cc", "-o", tool, source, *flags)
        payload = self.scratch / "hello.txt"
        payload.write_text("hello\n")
        out = run(tool, payload, self.scratch / "made.kab").stdout
        self.assertEqual(out, "hello.txt 6\n")
        listing = run(prefix / "bin/kab", "list", self.scratch / "made.kab").stdout
        self.assertIn("hello.txt", listing)


class PackageTest(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="zav-package-"))

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def test_packaged_tools_make_and_apply_an_update(self):
        out_dir = self.scratch / "out"
        run("cpack", "-G", "DEB", "--config", pathlib.Path(BUILD_DIR) / "CPackConfig.cmake",
            "-B", out_dir)
        debs = list(out_dir.glob("*.deb"))
        self.assertEqual(len(debs), 1)
        depends = run("dpkg-deb", "-f", debs[0], "Depends").stdout
        for package in ("libbz2", "libgtk2.0-0"):
            self.assertIn(package, depends)

        root = self.scratch / "root"
        run("dpkg-deb", "-x", debs[0], root)
        mkupdate = root / "usr/bin/mkupdate"
        updater = root / "usr/lib/zav-updater/updater"
        self.assertEqual(run(mkupdate, "--version").stdout.split()[0], "mkupdate")
        self.assertEqual(run(updater, "--version").stdout.split()[0], "updater")

        old, new = self.scratch / "old", self.scratch / "new"
        write_tree(old, {"bin/app": (b"\x7fELF old" * 500, 0o755),
                         "share/readme": (b"version 1\n", 0o644),
                         "share/gone": (b"removed in 2\n", 0o644)})
        write_tree(new, {"bin/app": (b"\x7fELF new" * 500, 0o755),
                         "share/readme": (b"version 2\n", 0o644),
                         "share/added": (b"new in 2\n", 0o600)})
        update_dir = self.scratch / "update"
        update_dir.mkdir()
        run(mkupdate, "partial", "-V", "2.0", old, new, update_dir / "update.kab")

        installation = self.scratch / "installation"
        shutil.copytree(old, installation, symlinks=True)
        result = subprocess.run([str(updater), str(update_dir), str(installation)],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((update_dir / "update.status").read_text(), "succeeded\n")
        # The replaced files are kept as the previous version; set aside,
        # the rest is the new tree.
        kept, aside = installation / ".zav-previous", self.scratch / "kept"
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
