#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails when a source file includes a header of a component it may not use.

The table below is the dependency rule of the project: every file belongs to
the component of the first matching path prefix, and a component may include
its own headers and those of the components it lists. Tests, fuzz targets and
benchmarks may use everything, but nothing else may use them, and only the
window's own tests may include the window.
"""
import pathlib
import re
import sys

# (path prefix, component), most specific first.
COMPONENT_OF_PATH = [
    ("common/", "common"),
    ("archive/archive_extractor", "extractor"),
    ("archive/item_decoder", "extractor"),
    ("archive/read_ahead", "extractor"),
    ("archive/item_encoder", "kab_encoder"),
    ("archive/kab_write", "kab_write"),
    ("archive/kab_writer", "kab_write"),
    # The signer, and the headers that gather several (kab.h, kab_signature.h):
    # only what may use all of the library includes them.
    ("archive/kab_sign", "kab_sign"),
    ("archive/kab.h", "kab_sign"),
    ("archive/", "kab"),
    ("zdelta/exe/exe_patch", "zdelta_exe_patch"),
    ("zdelta/exe/exe_write", "zdelta_exe_patch"),
    ("zdelta/exe/", "zdelta_exe"),
    ("zdelta/", "zdelta"),
    ("updater/fileops.h", "fileops"),
    ("updater/fileops/", "fileops"),
    ("updater/state/", "state"),
    ("updater/progress.h", "progress"),
    ("updater/actions.h", "actions"),
    ("updater/actions/", "actions"),
    ("updater/driver/main.cpp", "updater_program"),
    ("updater/driver/checked_archive", "checked_archive"),
    ("updater/driver/", "driver"),
    ("updater/settings/", "settings"),
    ("updater/previous/", "previous"),
    ("updater/progressui/", "progressui"),
    ("tools/common/", "tools_common"),
    ("tools/kab/", "kab_tool"),
    ("tools/mkupdate/", "mkupdate"),
    ("tools/zav-update/", "zav_update_tool"),
    ("client/", "client"),
    ("zav/client.h", "client"),
    ("tests/support/format_bytes", "format_builders"),
    ("tests/support/kab_builder", "format_builders"),
    ("tests/support/zdelta_builder", "format_builders"),
    ("tests/support/elf_builder", "format_builders"),
    ("tests/progressui/", "window_tests"),
    ("tests/", "tests"),
    ("fuzz/", "tests"),
    ("bench/", "tests"),
]

CORE = {"common", "kab", "extractor", "fileops", "state", "zdelta", "zdelta_exe",
        "zdelta_exe_patch", "progress"}
ALLOWED = {
    "common": set(),
    "kab": {"common"},
    "extractor": {"common", "kab"},
    "kab_write": {"common", "kab"},
    "kab_sign": {"common", "kab", "kab_write"},
    "kab_encoder": {"common"},
    "fileops": {"common"},
    "state": {"common", "fileops"},
    "zdelta": {"common"},
    "zdelta_exe": set(),
    "zdelta_exe_patch": {"common", "zdelta", "zdelta_exe"},
    "progress": set(),
    "actions": CORE,
    "previous": {"common", "fileops", "kab", "kab_write", "kab_encoder"},
    # The updater checks signatures but never signs: no kab_sign below.
    "checked_archive": {"common", "kab", "extractor", "settings"},
    "driver": CORE | {"actions", "settings", "previous", "checked_archive"},
    "settings": {"common", "kab"},
    "progressui": {"common", "progress"},
    "updater_program": {"driver", "progressui"},
    "tools_common": set(),
    "kab_tool": {"common", "kab", "kab_write", "extractor", "kab_encoder", "tools_common",
                 "checked_archive"},
    "mkupdate": {"common", "kab", "kab_write", "kab_sign", "kab_encoder", "extractor", "zdelta", "zdelta_exe",
                 "zdelta_exe_patch", "tools_common",
                 "settings"},
    "client": {"common", "kab", "settings"},
    "zav_update_tool": {"client"},
    # The tests' own format builders stay apart from the code they check.
    "format_builders": set(),
}
EVERYTHING_BUT_WINDOW = set(ALLOWED) - {"progressui", "updater_program"} | {"tests"}
ALLOWED["tests"] = EVERYTHING_BUT_WINDOW
ALLOWED["window_tests"] = EVERYTHING_BUT_WINDOW | {"progressui"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_DIRS = ["common", "archive", "zdelta", "updater", "client", "tools", "tests", "fuzz", "bench"]


def component(path):
    for prefix, name in COMPONENT_OF_PATH:
        if path.startswith(prefix):
            return name
    return None


def violations(root):
    found = []
    for top in SOURCE_DIRS:
        for file in sorted((root / top).rglob("*")):
            if file.suffix not in (".h", ".cpp", ".c") or not file.is_file():
                continue
            rel = file.relative_to(root).as_posix()
            owner = component(rel)
            if owner is None:
                found.append(f"{rel}: belongs to no component of the table")
                continue
            for header in INCLUDE.findall(file.read_text(errors="replace")):
                used = component(header)
                if used is None or used == owner or used in ALLOWED[owner]:
                    continue
                found.append(f"{rel}: {owner} may not include {header} ({used})")
            if owner not in ("progressui", "window_tests") and re.search(
                    r'#\s*include\s+<gtk/', file.read_text(errors="replace")):
                found.append(f"{rel}: only the progress window includes GTK")
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = violations(root)
    for line in found:
        print(line)
    if not found:
        print("every include follows the dependency rule")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
