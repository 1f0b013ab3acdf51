#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that the updater program holds the archive library's signature
checking and none of its signing: the updater never has a secret key, so
the code that makes keys and signatures has no business in it.

Reads the program's symbol table with nm. The checking function must be
there (a program without symbols would otherwise pass), no signing
function may be, defined or not.
"""
import argparse
import subprocess
import sys

REQUIRED = ["kab_check_signatures"]
FORBIDDEN = ["kab_sign_message", "kab_new_seed", "kab_public_key_of_seed",
             "kab_build_signed_items"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    args = parser.parse_args()
    out = subprocess.run(["nm", args.program], check=True, capture_output=True,
                         text=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    problems = [f"missing: {name}" for name in REQUIRED if name not in names]
    problems += [f"signing code linked: {name}" for name in FORBIDDEN if name in names]
    for problem in problems:
        print(f"{args.program}: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
