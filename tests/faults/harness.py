# SPDX-License-Identifier: MIT
"""Shared pieces of the reliability sweeps.

A realistic update (an old installation, the new one it should become, and
the archive between them), snapshots of installation trees, one run of the
updater binary on a fresh copy, and the check of the one invariant that every
run must hold: the updater ends with exit status 0 or 1 within a time limit,
and either reports "succeeded\\n" with the installation equal to the new
version, or reports a failure with the installation equal to the old version
in every byte, mode and link, without a backup file left.
"""

import dataclasses
import os
import random
import shutil
import stat
import subprocess

BACKUP_SUFFIX = ".zav-backup"
STAGED_DIR = "updated"  # where a background update stages its copy
RUN_TIME_LIMIT = 30  # seconds; a run that takes longer counts as a hang


def tool_paths(build_dir, keep_previous=False):
    """The updater under test and the helper that builds the test update.
    Without keep_previous the updater is a copy of the built one whose
    settings say KeepPrevious=0: the sweeps of the update itself compare the
    installation with the two versions alone (kills.py covers keeping)."""
    updater = os.path.join(build_dir, "bin", "updater")
    kit = os.path.join(build_dir, "bin", "update_kit")
    return (updater if keep_previous else _updater_keeping_nothing(build_dir, updater)), kit


def _updater_keeping_nothing(build_dir, updater):
    copy_dir = os.path.join(build_dir, "faults-updater")
    copy = os.path.join(copy_dir, "updater")
    os.makedirs(copy_dir, exist_ok=True)
    # Made under temporary names and renamed: sweeps may start side by side.
    settings = os.path.join(copy_dir, f"updater.ini.{os.getpid()}")
    with open(settings, "w") as f:
        f.write("[Update]\nKeepPrevious=0\n")
    os.replace(settings, copy + ".ini")
    if not os.path.exists(copy) or os.path.getmtime(copy) < os.path.getmtime(updater):
        temp = f"{copy}.{os.getpid()}"
        shutil.copy2(updater, temp)
        os.replace(temp, copy)
    return copy


# --- trees ------------------------------------------------------------------

def snapshot(root):
    """Every entry below root: relative path -> ('d', mode) for directories,
    ('f', mode, bytes) for files, ('l', target) for symbolic links."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                entries[rel] = ("l", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                entries[rel] = ("d", mode)
            else:
                with open(path, "rb") as f:
                    entries[rel] = ("f", mode, f.read())
    return entries


def describe_difference(actual, expected, excused=()):
    """A list of readable differences between two snapshots; entries named in
    `excused` may be present in `actual` without being expected."""
    problems = []
    for rel in sorted(set(actual) | set(expected)):
        if rel in expected and rel not in actual:
            problems.append(f"missing {rel}")
        elif rel in actual and rel not in expected:
            if rel not in excused:
                problems.append(f"unexpected {rel}")
        elif actual[rel] != expected[rel]:
            a, e = actual[rel], expected[rel]
            if a[0] != e[0]:
                problems.append(f"{rel}: type {a[0]} instead of {e[0]}")
            elif a[0] == "l":
                problems.append(f"{rel}: link to {a[1]} instead of {e[1]}")
            elif a[1] != e[1]:
                problems.append(f"{rel}: mode {a[1]:o} instead of {e[1]:o}")
            else:
                problems.append(f"{rel}: contents differ ({len(a[2])} bytes, expected {len(e[2])})")
    return problems


def write_tree(root, tree):
    """Creates a snapshot-shaped tree (parents before children)."""
    os.makedirs(root, exist_ok=True)
    for rel in sorted(tree):
        entry = tree[rel]
        path = os.path.join(root, rel)
        if entry[0] == "d":
            os.makedirs(path, exist_ok=True)
        elif entry[0] == "l":
            os.symlink(entry[1], path)
        else:
            with open(path, "wb") as f:
                f.write(entry[2])
    # Modes last, so that read-only directories do not block their contents.
    for rel in sorted(tree, reverse=True):
        if tree[rel][0] != "l":
            os.chmod(os.path.join(root, rel), tree[rel][1])


# --- the update -------------------------------------------------------------

def _random_bytes(seed, size):
    return random.Random(seed).randbytes(size)


def _text(lines):
    return "".join(line + "\n" for line in lines).encode()


def old_installation():
    files = {
        "app.bin": ("f", 0o755, b"\x7fELF" + _random_bytes(1, 6000)),
        "link-to-app": ("l", "app.bin"),
        "data": ("d", 0o755),
        "data/big.dat": ("f", 0o644, _random_bytes(2, 40000)),
        "data/config.ini": ("f", 0o644, b"[main]\nmode=old\n"),
        "readonly.txt": ("f", 0o444, b"old read-only text\n"),
        "docs": ("d", 0o755),
        "docs/readme.txt": ("f", 0o644, b"old readme\n"),
        "bin": ("d", 0o755),
        "bin/old-tool": ("f", 0o755, b"#!/bin/sh\necho old\n"),
        "lib": ("d", 0o755),
        "lib/gone.so": ("f", 0o644, _random_bytes(3, 900)),
        "lib/keep.so": ("f", 0o644, _random_bytes(4, 700)),
        "lib/old": ("d", 0o755),
        "plugins": ("d", 0o755),
        "plugins/x": ("d", 0o755),
        "plugins/x/a.so": ("f", 0o644, b"plugin a\n"),
        "plugins/x/link": ("l", "../../lib/keep.so"),
        "plugins/x/y": ("d", 0o700),
        "plugins/x/y/b.so": ("f", 0o600, b"plugin b\n"),
        "opt": ("d", 0o755),
        "opt/feature.txt": ("f", 0o644, b"feature v1\n"),
        "opt/extra.txt": ("f", 0o640, b"extra v1 " * 40),
        # Paths that change type, a link that changes target, and an empty
        # directory that the old list removes but the new version keeps.
        "tc": ("d", 0o755),
        "tc/file-to-dir": ("f", 0o644, b"a file that becomes a directory\n"),
        "tc/file-to-link": ("f", 0o600, b"a file that becomes a link\n"),
        "tc/file-to-empty": ("f", 0o644, b"a file that becomes an empty directory\n"),
        "tc/link-to-file": ("l", "../app.bin"),
        "tc/retarget": ("l", "file-to-link"),
        "empty-kept": ("d", 0o755),
        "precomplete": ("f", 0o644, _text([
            'remove "bin/old-tool"',
            'remove "lib/gone.so"',
            'remove "precomplete"',
            'rmdir "bin/"',
            'rmdir "lib/old/"',
            'rmdir "empty-kept/"',
        ])),
    }
    return files


def _new_installation(old):
    new = dict(old)
    for gone in ["docs/readme.txt", "docs", "bin/old-tool", "bin", "lib/gone.so", "lib/old",
                 "plugins/x/a.so", "plugins/x/link", "plugins/x/y/b.so", "plugins/x/y",
                 "plugins/x"]:
        del new[gone]
    big = bytearray(old["data/big.dat"][2])
    big[100:200] = bytes(100)
    big += _random_bytes(5, 3000)
    new.update({
        "app.bin": ("f", 0o755, old["app.bin"][2][:5000] + b"new code" * 50),
        "data/big.dat": ("f", 0o644, bytes(big)),
        "data/config.ini": ("f", 0o644, b"[main]\nmode=new\nflag=1\n"),
        "data/assets.bin": ("f", 0o644, _random_bytes(6, 300000)),
        "readonly.txt": ("f", 0o444, b"new read-only text\n"),
        "newdir": ("d", 0o755),
        "newdir/sub": ("d", 0o755),
        "newdir/sub/deep": ("d", 0o755),
        "newdir/sub/deep/file.txt": ("f", 0o644, b"deep new file\n"),
        "newdir/other.txt": ("f", 0o600, b"other\n"),
        "opt/feature.txt": ("f", 0o644, b"feature v2\n"),
        "opt/extra.txt": ("f", 0o640, b"extra v2 " * 45),
        "precomplete": ("f", 0o644, _text(['remove "app.bin"', 'rmdir "data/"'])),
        "tc/file-to-dir": ("d", 0o755),
        "tc/file-to-dir/inner": ("f", 0o644, b"inside what was a file\n"),
        "tc/file-to-link": ("l", "../app.bin"),
        "tc/file-to-empty": ("d", 0o755),
        "tc/link-to-file": ("f", 0o644, b"a file where a link was\n"),
        "tc/retarget": ("l", "link-to-file"),
        "tc/new-link": ("l", "../data/config.ini"),
        "fresh": ("d", 0o755),
        "fresh/links": ("d", 0o755),
        "fresh/links/app": ("l", "../../app.bin"),
        "empty-new": ("d", 0o755),
        "empty-new/a": ("d", 0o755),
        "empty-new/a/b": ("d", 0o755),
    })
    return new


MANIFEST_LINES = [
    '# complete update',
    'type "complete"',
    'add "precomplete"',
    'add "data/config.ini"',
    'add "data/assets.bin"',
    'add "readonly.txt"',
    'add "newdir/sub/deep/file.txt"',
    'add "newdir/other.txt"',
    'patch "app.bin.patch" "app.bin"',
    'patch "data/big.dat.patch" "data/big.dat"',
    'patch-if "opt/feature.txt" "opt/extra.txt.patch" "opt/extra.txt"',
    'patch-if "nothere/x" "opt/extra.txt.patch" "opt/absent.txt"',
    'add-if "opt/feature.txt" "opt/feature.txt"',
    'add-if "missing/thing" "skipped.txt"',
    # A file or link that a directory replaces goes first. (A directory that
    # a file or link replaces goes to its backup whole; the crash explorer
    # recreates directories with new inodes, which the journal's identity
    # check cannot match, so that case is in the action and e2e tests.)
    'remove "tc/file-to-dir"',
    'add "tc/file-to-dir/inner"',
    'add "tc/link-to-file"',
    'add-dir "tc/file-to-empty/"',
    'add-dir "empty-new/a/b/"',
    'add-dir "empty-kept/"',
    'add-link "tc/file-to-link" "../app.bin"',
    'add-link "tc/retarget" "link-to-file"',
    'add-link "tc/new-link" "../data/config.ini"',
    'add-link "fresh/links/app" "../../app.bin"',
    'remove "docs/readme.txt"',
    'rmdir "docs/"',
    'rmrfdir "plugins/x/"',
]

# Items that hold a whole new file; the patched files travel as patches.
ADDED_FILES = ["precomplete", "data/config.ini", "data/assets.bin", "readonly.txt",
               "newdir/sub/deep/file.txt", "newdir/other.txt", "opt/feature.txt",
               "tc/file-to-dir/inner", "tc/link-to-file"]
PATCHED_FILES = ["app.bin", "data/big.dat", "opt/extra.txt"]


@dataclasses.dataclass
class Update:
    old: dict          # snapshot of the installation before the update
    new: dict          # snapshot of the installation after a successful update
    old_dir: str       # pristine old installation, copied for every run
    archive: str       # update.kab
    names: list        # every relative path the update may create, change or remove


def build_update(work_dir, kit, codec="bzip2"):
    """Writes the old installation, the new files, the patches and the archive
    below work_dir and returns the Update. Items other than bzip2 ones are
    compressed by the kab tool beside `kit`."""
    old = old_installation()
    new = _new_installation(old)
    old_dir = os.path.join(work_dir, "old")
    new_dir = os.path.join(work_dir, "new")
    items_dir = os.path.join(work_dir, "items")
    write_tree(old_dir, old)
    write_tree(new_dir, new)
    os.makedirs(items_dir, exist_ok=True)

    manifest = os.path.join(items_dir, "updatev2.manifest")
    with open(manifest, "wb") as f:
        f.write(_text(MANIFEST_LINES))
    items = ["updatev2.manifest=" + manifest]
    for rel in ADDED_FILES:
        items.append(f"{rel}={os.path.join(new_dir, rel)}")
    for rel in PATCHED_FILES:
        patch = os.path.join(items_dir, rel.replace("/", "_") + ".patch")
        subprocess.run([kit, "patch", os.path.join(old_dir, rel), os.path.join(new_dir, rel),
                        patch], check=True)
        items.append(f"{rel}.patch={patch}")
    archive = os.path.join(work_dir, "update.kab")
    if codec == "bzip2":
        subprocess.run([kit, "archive", archive, "release", "2.0"] + items, check=True)
    else:
        _archive_with_kab(os.path.abspath(os.path.join(os.path.dirname(kit), "kab")), work_dir,
                          archive, codec,
                          items)

    names = set(old) | set(new) | {"skipped.txt", "opt/absent.txt", "nothere", "nothere/x",
                                   "missing", "missing/thing"}
    return Update(old=old, new=new, old_dir=old_dir, archive=archive, names=sorted(names))


def _archive_with_kab(kab, work_dir, archive, codec, items):
    """kab create --compress CODEC over copies of the items under their names."""
    staging = os.path.join(work_dir, "staging")
    names = []
    for item in items:
        name, path = item.split("=", 1)
        os.makedirs(os.path.dirname(os.path.join(staging, name)), exist_ok=True)
        shutil.copy(path, os.path.join(staging, name))  # with its mode
        names.append(name)
    subprocess.run([kab, "create", "-c", "release", "-V", "2.0", "--compress", codec, archive]
                   + names, check=True, cwd=staging)


def installation_paths(update, install_dir):
    """Every path text by which the updater can reach an entry of the
    installation: relative (the updater works in the installation), with a
    trailing slash for directories, the backup names, and the absolute forms
    that descriptors resolve to."""
    root = os.path.realpath(install_dir)
    paths = set()
    for rel in update.names:
        for variant in (rel, rel + "/", rel + BACKUP_SUFFIX):
            paths.add(variant)
            paths.add(os.path.join(root, variant))
    return sorted(paths)


# --- one run ----------------------------------------------------------------

@dataclasses.dataclass
class Outcome:
    exit_status: object  # int, or "timeout", or "signal N"
    status: str          # contents of update.status ("" when missing)
    install_dir: str
    output: str


def prepare_run(update, run_dir, archive=None):
    """A fresh copy of the old installation and an update directory holding
    the archive (or another one) under run_dir. Returns (update_dir, install_dir)."""
    if os.path.exists(run_dir):
        remove_tree(run_dir)
    install_dir = os.path.join(run_dir, "install")
    update_dir = os.path.join(run_dir, "update")
    os.makedirs(update_dir)
    write_tree(install_dir, update.old)
    shutil.copyfile(archive or update.archive, os.path.join(update_dir, "update.kab"))
    return update_dir, install_dir


def run_updater(updater, update_dir, install_dir, prefix=(), keep_display=False,
                background=False):
    """Runs the updater in normal mode (or, with background, staging the
    update in install_dir/updated), without a display (so no window) unless
    keep_display, and returns its Outcome."""
    env = dict(os.environ)
    if not keep_display:
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
    if prefix and os.path.basename(prefix[0]) == "strace":
        # LeakSanitizer cannot work in a traced process; the other checks can.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    apply_to = [os.path.join(install_dir, STAGED_DIR), "-1"] if background else [install_dir]
    command = list(prefix) + [updater, update_dir] + apply_to
    old_umask = os.umask(0o022)
    try:
        proc = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=RUN_TIME_LIMIT)
        exit_status = proc.returncode if proc.returncode >= 0 else f"signal {-proc.returncode}"
        output = proc.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        exit_status = "timeout"
        output = (e.stdout or b"").decode(errors="replace")
    finally:
        os.umask(old_umask)
    try:
        with open(os.path.join(update_dir, "update.status")) as f:
            status = f.read()
    except OSError:
        status = ""
    return Outcome(exit_status, status, install_dir, output)


def check_invariant(outcome, update, excused_after_success=()):
    """The problems of one run (an empty list when the invariant held)."""
    if outcome.exit_status not in (0, 1):
        return [f"exit status {outcome.exit_status}"]
    actual = snapshot(outcome.install_dir)
    if outcome.status == "succeeded\n":
        problems = [] if outcome.exit_status == 0 else ["succeeded but exit status 1"]
        return problems + describe_difference(actual, update.new, excused_after_success)
    if not outcome.status.startswith("failed: "):
        return [f"status {outcome.status!r}"]
    problems = [] if outcome.exit_status == 1 else ["failed but exit status 0"]
    return problems + describe_difference(actual, update.old)


def check_every_path(actual, old, new):
    """The problems of an installation caught part way through an update,
    before any recovery: every file and link is its complete old or its
    complete new version, one that exists in both versions (with one type)
    is never missing, and a directory of both versions exists. A path whose
    type changes may be anything in between; the updater's own traces are
    not part of either version and are left to the recovery."""
    problems = []
    for rel in sorted(set(old) | set(new)):
        before, after = old.get(rel), new.get(rel)
        if before and after and before[0] != after[0]:
            continue
        entry = actual.get(rel)
        if entry is None:
            if before and after:
                problems.append(f"missing: {rel}")
            continue
        if entry not in (before, after):
            kind = {"f": "file", "l": "link", "d": "directory"}[entry[0]]
            if entry[0] == "d" and (before or after)[0] == "d":
                continue  # a directory's mode is set when the update ends
            problems.append(f"neither old nor new {kind}: {rel}")
    return problems


def update_dir_paths(update_dir, patch_count):
    """The update directory and the files the updater writes and reads in it
    (the archive aside), as strace's -P arguments: the directory itself
    matches every call made relative to a descriptor of it."""
    names = ["update.log", "update.status", "update.status.new", "update.manifest"]
    names += [f"{i}.patch" for i in range(patch_count)]
    return [update_dir] + [os.path.join(update_dir, name) for name in names]


def check_staged_invariant(outcome, update, excused=()):
    """The problems of one background update: the installation itself stays
    exactly old whatever happens, and "applied" means the staged copy is
    exactly new (entries in `excused` may be left over in it)."""
    if outcome.exit_status not in (0, 1):
        return [f"exit status {outcome.exit_status}"]
    actual = snapshot(outcome.install_dir)
    installation = {rel: entry for rel, entry in actual.items()
                    if rel != STAGED_DIR and not rel.startswith(STAGED_DIR + "/")}
    problems = describe_difference(installation, update.old)
    if outcome.status == "applied\n":
        if outcome.exit_status != 0:
            problems.append("applied but exit status 1")
        staged = snapshot(os.path.join(outcome.install_dir, STAGED_DIR))
        problems += ["staged: " + p for p in describe_difference(staged, update.new, excused)]
    elif outcome.status.startswith("failed: "):
        if outcome.exit_status != 1:
            problems.append("failed but exit status 0")
    elif outcome.status == "applying" and outcome.exit_status == 1:
        pass  # the staged directory could not be entered: the updater stops there
    else:
        problems.append(f"status {outcome.status!r}")
    return problems


def remove_tree(path):
    """Removes a tree even where a run left directories without permissions."""
    for dirpath, dirnames, _ in os.walk(path):
        for name in dirnames:
            full = os.path.join(dirpath, name)
            if not os.path.islink(full):
                os.chmod(full, 0o755)
    shutil.rmtree(path)
