#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that the build itself refuses an include across the layers.

Reads the build's compile_commands.json. No compile command may name the
project root as an include directory (that would make every header
reachable). Then, for each case of the table, it compiles a one-line file
that includes a header with the exact command of a real source of the
library in question: the header of a library that library does not link
must not be found, one that it does link must be.
"""
import argparse
import json
import pathlib
import shlex
import subprocess
import sys
import tempfile

# (a source of the library, the header it tries, whether the build lets it)
CASES = [
    ("common/update_log.cpp", "updater/fileops.h", False),
    ("common/update_log.cpp", "archive/kab.h", False),
    ("archive/kab_reader.cpp", "archive/archive_extractor.h", False),
    ("archive/kab_reader.cpp", "updater/fileops.h", False),
    ("archive/item_encoder.cpp", "archive/kab.h", False),
    ("zdelta/apply.cpp", "archive/kab.h", False),
    ("zdelta/exe/projection.cpp", "zdelta/apply.h", False),
    ("updater/fileops/fileops.cpp", "updater/actions.h", False),
    ("updater/fileops/fileops.cpp", "common/errors.h", True),
    ("updater/state/update_state.cpp", "updater/actions.h", False),
    ("updater/actions/manifest.cpp", "updater/driver/driver.h", False),
    ("updater/actions/manifest.cpp", "updater/previous/previous.h", False),
    ("updater/actions/manifest.cpp", "updater/progressui/progressui.h", False),
    ("updater/actions/manifest.cpp", "archive/archive_extractor.h", True),
    ("updater/settings/update_settings.cpp", "updater/fileops.h", False),
    ("updater/previous/store.cpp", "updater/actions.h", False),
    ("updater/driver/driver.cpp", "updater/progressui/progressui.h", False),
    ("updater/driver/driver.cpp", "updater/actions.h", True),
    ("updater/progressui/progressui.cpp", "updater/fileops.h", False),
    ("tools/kab/kab_main.cpp", "updater/actions.h", False),
    ("tools/mkupdate/tree.cpp", "updater/fileops.h", False),
    ("client/feed.cpp", "updater/fileops.h", False),
]

# Options that write files beside the object; the probe compiles for syntax only.
WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
WITHOUT_VALUE = {"-MD", "-MMD", "-c"}


def words_of(entry):
    return shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])


def probe_command(entry, probe):
    source = pathlib.Path(entry["directory"], entry["file"]).resolve()
    command, skip = [], False
    for word in words_of(entry):
        if skip:
            skip = False
            continue
        if word in WITH_VALUE:
            skip = True
            continue
        if word in WITHOUT_VALUE:
            continue
        if pathlib.Path(entry["directory"], word).resolve() == source:
            continue
        command.append(word)
    return command + ["-fsyntax-only", str(probe)]


def include_dirs(entry):
    words = words_of(entry)
    dirs = []
    for i, word in enumerate(words):
        if word in ("-I", "-isystem", "-iquote") and i + 1 < len(words):
            dirs.append(words[i + 1])
        elif word.startswith("-I"):
            dirs.append(word[2:])
    return [pathlib.Path(entry["directory"], d).resolve() for d in dirs]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    args = parser.parse_args()
    root = pathlib.Path(args.source_dir).resolve()
    entries = json.loads(pathlib.Path(args.build_dir, "compile_commands.json").read_text())
    by_source = {}
    failures = []
    for entry in entries:
        source = pathlib.Path(entry["directory"], entry["file"]).resolve()
        name = source.relative_to(root).as_posix() if source.is_relative_to(root) else str(source)
        if root in include_dirs(entry):
            failures.append(f"{name}: the project root is an include directory")
        by_source.setdefault(name, entry)

    with tempfile.TemporaryDirectory() as scratch:
        probe = pathlib.Path(scratch, "probe.cpp")
        for source, header, allowed in CASES:
            entry = by_source.get(source)
            if entry is None:
                failures.append(f"{source}: not in compile_commands.json")
                continue
            probe.write_text(f'#include "{header}"\n')
            result = subprocess.run(probe_command(entry, probe), cwd=entry["directory"],
                                    capture_output=True, text=True)
            missing = f"{header}: No such file or directory" in result.stderr
            if allowed and result.returncode != 0:
                failures.append(f"{source}: may include {header}, but: {result.stderr.strip()}")
            elif not allowed and not missing:
                failures.append(f"{source}: the build lets it include {header}")
    for line in failures:
        print(line)
    if not failures:
        print(f"no include of the project root; the build refuses every include across "
              f"the layers of the table ({len(CASES)} cases)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
