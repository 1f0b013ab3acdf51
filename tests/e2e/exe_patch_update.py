#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A partial update of a real x86-64 program in the executable-aware patch
form: mkupdate makes an xz archive from a tree holding the first version of
the program to one holding the second, the program's patch item must be a
ZDELTX10 patch, and the updater must turn a copy of the old tree into the
new one byte for byte (and `--rollback` back again). The updated program
must then run and print what the second version prints.

    exe_patch_update.py --build-dir BUILD OLD_PROGRAM NEW_PROGRAM
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from debian_trees import apply_update, check_update_and_rollback, run  # noqa: E402

EXE_TAG = b"ZDELTX10"


def make_tree(root, program, readme):
    os.makedirs(os.path.join(root, "bin"))
    shutil.copyfile(program, os.path.join(root, "bin", "program"))
    os.chmod(os.path.join(root, "bin", "program"), 0o755)
    with open(os.path.join(root, "readme"), "w") as f:
        f.write(readme)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("old_program")
    parser.add_argument("new_program")
    args = parser.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build_dir), "bin")
    mkupdate, updater, kab = (os.path.join(bin_dir, n) for n in ("mkupdate", "updater", "kab"))

    old_umask = os.umask(0o022)
    work = tempfile.mkdtemp(prefix="zav-exe-patch-")
    try:
        old_tree, new_tree = os.path.join(work, "old"), os.path.join(work, "new")
        make_tree(old_tree, args.old_program, "first version\n")
        make_tree(new_tree, args.new_program, "second version\n")
        for tree in (old_tree, new_tree):
            run([mkupdate, "precomplete", tree])
        archive = os.path.join(work, "update.kab")
        run([mkupdate, "--compress", "xz", "partial", old_tree, new_tree, archive,
             "-c", "release", "-V", "2.0"])

        items = os.path.join(work, "items")
        os.makedirs(items)
        run([kab, "extract", "-z", "-C", items, archive])
        with open(os.path.join(items, "bin", "program.patch"), "rb") as f:
            tag = f.read(len(EXE_TAG))
        problems = []
        if tag != EXE_TAG:
            problems.append(f"the program's patch starts with {tag!r}, not {EXE_TAG!r}")

        result = apply_update(updater, archive, old_tree, os.path.join(work, "apply"))
        updated = run([os.path.join(result, "bin", "program"), "7"])
        expected = run([os.path.join(new_tree, "bin", "program"), "7"])
        if updated != expected or not expected.startswith("v2 "):
            problems.append(f"the updated program printed {updated!r}, not {expected!r}")
        problems += check_update_and_rollback(updater, result, old_tree, new_tree)
        for p in problems:
            print("FAIL " + p)
        if not problems:
            print("ok   the program's ZDELTX10 patch applied and the tree is the new one")
        return 1 if problems else 0
    except RuntimeError as e:
        print(f"FAIL {e}")
        return 1
    finally:
        os.umask(old_umask)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
