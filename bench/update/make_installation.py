#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fills a directory with an installation made of real files of this machine:
about COUNT files totalling about MEGABYTES, a few large binaries and many
small text files, so that the update's items compress like real ones.

usage: make_installation.py DESTINATION [COUNT [MEGABYTES]]
Prints the relative paths of the files, one per line."""
import os
import shutil
import stat
import sys


def candidates(roots, low, high):
    """Regular, readable files with a size in [low, high), sorted by path."""
    found = []
    for top in roots:
        for directory, _, names in os.walk(top):
            for name in names:
                path = os.path.join(directory, name)
                try:
                    info = os.lstat(path)
                except OSError:
                    continue
                if stat.S_ISREG(info.st_mode) and low <= info.st_size < high and os.access(path, os.R_OK):
                    found.append((path, info.st_size))
    return sorted(found)


def spread(items, count):
    """`count` items taken evenly from the sorted list."""
    if len(items) <= count:
        return items
    step = len(items) / count
    return [items[int(i * step)] for i in range(count)]


def main():
    destination = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    target = (int(sys.argv[3]) if len(sys.argv) > 3 else 200) * 1024 * 1024

    large = spread(candidates(["/usr/lib", "/usr/bin"], 512 * 1024, 8 * 1024 * 1024), 400)
    small = spread(candidates(["/usr/share/doc", "/usr/include", "/usr/share/perl",
                               "/usr/lib/python3"], 1024, 64 * 1024), count)
    chosen, total = [], 0
    for path, size in large:
        if total + size > target * 0.9:
            break
        chosen.append(path)
        total += size
    for path, size in small:
        if len(chosen) >= count:
            break
        chosen.append(path)
        total += size

    used = set()
    for path in chosen:
        relative = path.lstrip("/")
        if relative in used:
            continue
        used.add(relative)
        out = os.path.join(destination, relative)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        shutil.copyfile(path, out)
        os.chmod(out, 0o755 if os.access(path, os.X_OK) else 0o644)
        print(relative)
    print(f"{len(used)} files, {total / 1048576:.0f} MB", file=sys.stderr)


main()
