#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Damaged archives: applies deterministic corruptions of a valid update
archive with the real updater binary and checks after every run that it
neither crashed nor hung, and that the installation is either the new
version with "succeeded" or the old one, exactly.

    damaged.py --build-dir BUILD

Corruptions: bytes flipped in the header, the product information block,
every field of every index entry, and the start, block header, middle and
end of every item's stream; truncations at the structure's boundaries
and at evenly spaced lengths. The low nine bits of an entry's flags are left
alone: they are the new file's permission bits, which the format carries
without any check, so a flip there is a valid archive with other modes.
The same update is swept with bzip2, xz and zstd items (`--codec` picks
one).
"""

import argparse
import collections
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

MASKS = (0x01, 0x80, 0xFF)


def parse_index(data):
    """[(entry position, offset, length, flags, name)] of a valid archive."""
    index_offset = struct.unpack_from(">I", data, 4)[0]
    size = struct.unpack_from(">I", data, index_offset)[0]
    entries = []
    p = index_offset + 4
    end = p + size
    while p < end:
        offset, length, flags = struct.unpack_from(">III", data, p)
        name_end = data.index(b"\0", p + 12)
        entries.append((p, offset, length, flags, data[p + 12:name_end].decode()))
        p = name_end + 1
    return index_offset, entries


def corruptions(data):
    """(label, damaged bytes) for every corruption, in a fixed order."""
    index_offset, entries = parse_index(data)
    flips = []  # (label, position)
    flips += [(f"header byte {i}", i) for i in range(24)]
    flips += [(f"product information byte {i}", i) for i in (24, 27, 28, 31, 32, 40, 127)]
    flips += [(f"index size byte {i}", index_offset + i) for i in range(4)]
    for pos, offset, length, _, name in entries:
        flips += [(f"{name}: offset byte {i}", pos + i) for i in range(4)]
        flips += [(f"{name}: length byte {i}", pos + 4 + i) for i in range(4)]
        flips += [(f"{name}: flags byte {i}", pos + 8 + i) for i in range(2)]
        name_end = pos + 12 + len(name.encode())
        flips += [(f"{name}: name first byte", pos + 12), (f"{name}: name last byte", name_end - 1),
                  (f"{name}: name terminator", name_end)]
        # bzip2: "BZh9", the block header magic, the middle, the stream's end;
        # xz and zstd: the magic, the stream flags or frame header, the
        # middle, the index or last block, the check.
        for i in (0, 3, 4, 9, length // 2, length - 5, length - 1):
            if 0 <= i < length:
                flips.append((f"{name}: data byte {i}", offset + i))
    result = []
    for n, (label, position) in enumerate(flips):
        mask = MASKS[n % len(MASKS)]
        damaged = bytearray(data)
        damaged[position] ^= mask
        result.append((f"{label} ^ {mask:#04x}", bytes(damaged)))

    lengths = {0, 1, 3, 4, 7, 8, 16, 23, 24, 100, 128, index_offset, index_offset + 2,
               index_offset + 4, len(data) - 14, len(data) - 1}
    for _, offset, length, _, _ in entries:
        lengths |= {offset + 1, offset + length // 2, offset + length - 1}
    lengths |= {len(data) * k // 40 for k in range(40)}
    for length in sorted(x for x in lengths if 0 <= x < len(data)):
        result.append((f"truncated to {length} bytes", data[:length]))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--codec", choices=("bzip2", "xz", "zstd"), action="append")
    args = parser.parse_args()
    updater, kit = harness.tool_paths(args.build_dir)
    failed = 0
    for codec in args.codec or ("bzip2", "xz", "zstd"):
        failed |= sweep(updater, kit, codec)
    return failed


def sweep(updater, kit, codec):

    scratch = tempfile.mkdtemp(prefix="zav-damaged-")
    try:
        update = harness.build_update(os.path.join(scratch, "fixture"), kit, codec)
        with open(update.archive, "rb") as f:
            data = f.read()
        outcomes = collections.Counter()
        failures = 0
        cases = corruptions(data)
        damaged_path = os.path.join(scratch, "damaged.kab")
        for label, damaged in cases:
            with open(damaged_path, "wb") as f:
                f.write(damaged)
            update_dir, install_dir = harness.prepare_run(update, os.path.join(scratch, "run"),
                                                          damaged_path)
            outcome = harness.run_updater(updater, update_dir, install_dir)
            outcomes["succeeded" if outcome.status == "succeeded\n" else "failed"] += 1
            problems = harness.check_invariant(outcome, update)
            if problems:
                failures += 1
                print(f"FAIL {label}: status {outcome.status!r}, exit {outcome.exit_status}\n  "
                      + "\n  ".join(problems[:10]))
        print(f"damaged {codec} archives: {len(cases)} runs, {outcomes['succeeded']} succeeded, "
              f"{outcomes['failed']} failed, invariant held in {len(cases) - failures} "
              f"of {len(cases)}")
        return 1 if failures or not cases else 0
    finally:
        harness.remove_tree(scratch)


if __name__ == "__main__":
    sys.exit(main())
