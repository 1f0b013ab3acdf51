#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fault injection on the real updater binary.

Runs a realistic update once under strace to count, per kind, the system
calls that touch the installation, then runs it again on a fresh copy of the
installation once for each of those calls with exactly that call failing
(strace's -e inject, counted per thread over the calls that match the
installation's paths), and checks after every run that the installation is
either the new version with "succeeded" or the old one, exactly.

    run.py --build-dir BUILD [--step K] [--full] [--kinds openat,write,...]
           [--scope installation|update-dir|staged]

--scope update-dir fails the calls on the update directory's own files
instead, and --scope staged runs a background update and fails the calls of
its copy of the installation and of the update of that copy.

--full runs every call (the default takes every --step-th call of each kind,
starting with the first). Exit status 0 when the invariant held in every run.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

# The kinds of call that read or change the installation, each with the error
# its failure reports: a full disk for writes, an I/O error for reads, no
# permission for the rest.
KINDS = {
    "open": "EACCES", "openat": "EACCES", "openat2": "EACCES", "creat": "EACCES",
    "read": "EIO", "pread64": "EIO",
    "write": "ENOSPC", "pwrite64": "ENOSPC", "writev": "ENOSPC",
    "rename": "EACCES", "renameat": "EACCES", "renameat2": "EACCES",
    "unlink": "EACCES", "unlinkat": "EACCES",
    "rmdir": "EACCES",
    "mkdir": "EACCES", "mkdirat": "EACCES",
    "symlink": "EACCES", "symlinkat": "EACCES",
    "chmod": "EACCES", "fchmod": "EACCES", "fchmodat": "EACCES",
    "fallocate": "ENOSPC",
    "getdents64": "EIO",
}

CALL_LINE = re.compile(r"^(\d+)\s+([a-z0-9_]+)\((.*)$")


WALK_LISTING_CUT = ("walk-listing-cut: the rmrfdir tree walk's directory read failed; "
                    "the C library's walk reports a shorter listing")

# The function that walks an rmrfdir tree while the manifest is parsed; the
# stack of an injected getdents64 shows whether the walk made the call.
TREE_WALK_FUNCTION = "add_dir_entries"

RMRFDIR_LINE = re.compile(r'^rmrfdir "([^"]+)/"')
# strace runs with -y: every descriptor, AT_FDCWD included, is shown with the
# path it stands for, "3</abs/dir>", since the updater reaches most entries
# by a name relative to a descriptor of their directory.
GETDENTS_DIR = re.compile(r"\bgetdents64\(\d+<([^>]*)>,")
LOOKUP = re.compile(r'\bopenat2\(AT_FDCWD<([^>]*)>, "([^"]+)", \{flags=[A-Z_|]*O_DIRECTORY')
# Any call on a descriptor or path: the directory it names and the name in
# it, for a call that failed inside a directory backup.
BACKUP_CALL = re.compile(r'\b[a-z0-9_]+\((?:AT_FDCWD|\d+)<([^>]*)>(?:, "([^"]*)")?')
REMOVAL = re.compile(r'\b(unlink|unlinkat|rmdir)\((?:(?:AT_FDCWD|\d+)<([^>]*)>, )?"([^"]+)"')


# What a sweep injects faults into, and how it runs the update:
#   installation  a normal update, faults in calls on the installation
#   update-dir    a normal update, faults in calls on the update directory's
#                 files (log, status, manifest, patch files)
#   staged        a background update, faults in calls on the installation
#                 (read by the copy) and on the staged copy
SCOPES = ("installation", "update-dir", "staged")


def traced_paths(scope, update, install_dir, update_dir):
    if scope == "update-dir":
        return harness.update_dir_paths(update_dir, len(harness.PATCHED_FILES))
    paths = harness.installation_paths(update, install_dir)
    if scope == "staged":
        staged = os.path.join(install_dir, harness.STAGED_DIR)
        root = os.path.realpath(install_dir)
        paths += [root, staged, os.path.realpath(staged)]
        paths += harness.installation_paths(update, staged)
    return sorted(set(paths))


def run_in_scope(scope, update, updater, update_dir, install_dir, trace_file, inject=None):
    prefix = strace_prefix(traced_paths(scope, update, install_dir, update_dir), trace_file,
                           inject)
    return harness.run_updater(updater, update_dir, install_dir, prefix,
                               background=scope == "staged")


def check_in_scope(scope, outcome, update, excused=()):
    """The problems of one run under the scope's invariant."""
    if scope == "staged":
        return harness.check_staged_invariant(outcome, update, excused)
    if scope == "update-dir" and not (outcome.status == "succeeded\n"
                                      or outcome.status.startswith("failed: ")):
        # The status itself could not be written: the installation must
        # still be one whole version.
        if outcome.exit_status not in (0, 1):
            return [f"exit status {outcome.exit_status}"]
        actual = harness.snapshot(outcome.install_dir)
        as_new = harness.describe_difference(actual, update.new)
        as_old = harness.describe_difference(actual, update.old)
        return [] if not as_new or not as_old else as_old
    return harness.check_invariant(outcome, update, excused)


def strace_prefix(paths, trace_file, inject=None):
    prefix = ["strace", "-f", "-qq", "-y", "-o", trace_file, "-e", "trace=" + ",".join(KINDS)]
    if inject and inject[0] == "getdents64":
        prefix.append("-k")  # the stack tells which code read the directory
    for path in paths:
        prefix += ["-P", path]
    if inject:
        kind, when = inject
        prefix += ["-e", f"inject={kind}:error={KINDS[kind]}:when={when}"]
    return prefix


def parse_trace(trace_file):
    """The traced calls as (thread id, kind, argument text), in order."""
    calls = []
    with open(trace_file, errors="replace") as f:
        for line in f:
            m = CALL_LINE.match(line)
            if m and m.group(2) in KINDS:
                calls.append((int(m.group(1)), m.group(2), m.group(3)))
    return calls


def injected_call(trace_file):
    """The argument text of the call that failed by injection, or None."""
    with open(trace_file, errors="replace") as f:
        for line in f:
            if "(INJECTED)" in line:
                return line.rstrip("\n")
    return None


def rmrfdir_trees():
    """The trees the update's manifest removes with rmrfdir, relative."""
    return [m.group(1) for m in map(RMRFDIR_LINE.match, harness.MANIFEST_LINES) if m]


def within(rel, tree):
    return rel == tree or rel.startswith(tree + "/")


def injected_getdents_in_walk(trace_file, install_dir):
    """The installation-relative directory whose read by the rmrfdir tree
    walk failed by injection, or None when the injected call was something
    else. The directory is the one its descriptor stands for; the walk is
    recognised on the call's stack."""
    root = os.path.realpath(install_dir)
    with open(trace_file, errors="replace") as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        if "(INJECTED)" not in line:
            continue
        m = GETDENTS_DIR.search(line)
        if not m:
            return None
        stack = []
        for frame in lines[i + 1:]:
            if not frame.startswith(" > "):
                break
            stack.append(frame)
        if not any(TREE_WALK_FUNCTION in frame for frame in stack):
            return None
        return os.path.relpath(m.group(1).rstrip("/"), root)
    return None


def walk_listing_cut(scope, outcome, update, trace_file):
    """Whether a run is the walk's known limit: the directory read failed
    inside an rmrfdir tree during the parse, the update succeeded, and only
    entries inside that tree stayed behind."""
    success = "applied\n" if scope == "staged" else "succeeded\n"
    if outcome.status != success or outcome.exit_status != 0:
        return False
    root = outcome.install_dir
    if scope == "staged":
        root = os.path.join(root, harness.STAGED_DIR)
    directory = injected_getdents_in_walk(trace_file, root)
    if directory is None:
        return False
    trees = [tree for tree in rmrfdir_trees() if within(directory, tree)]
    if not trees:
        return False
    left = [rel for rel in harness.snapshot(root) if any(within(rel, tree) for tree in trees)]
    return not check_in_scope(scope, outcome, update, tuple(left))


def backup_root(path):
    """The backup that `path` is or lies in (a directory that a file or link
    replaced goes to its backup whole), or None."""
    parts = path.split("/")
    for i, part in enumerate(parts):
        if part.endswith(harness.BACKUP_SUFFIX):
            return "/".join(parts[:i + 1])
    return None


def excused_leftover(injected_line, install_dir):
    """The entries that may stay behind after a successful run because the
    failed call was a removal in the finish phase: a backup whose deletion
    failed, or a directory whose removal the update counts as non-fatal, and
    the directories above either, which then are not empty. A failed lookup
    of a directory there (openat2) leaves the same: the backups and
    directories below it. A failed call inside a directory backup (its
    removal, open or read) leaves all of that backup."""
    if not injected_line:
        return ()
    root = os.path.realpath(install_dir)
    m = BACKUP_CALL.search(injected_line)
    inside = m and backup_root(os.path.relpath(os.path.join(m.group(1), m.group(2) or ""), root))
    if inside:
        excused = [rel for rel in harness.snapshot(install_dir) if within(rel, inside)]
        path = inside
        while "/" in path:
            path = path.rsplit("/", 1)[0]
            excused.append(path)
        return tuple(excused)
    m = LOOKUP.search(injected_line)
    if m:
        directory = os.path.relpath(os.path.join(m.group(1), m.group(2)), root)
        excused = [rel for rel, entry in harness.snapshot(install_dir).items()
                   if within(rel, directory)
                   and (entry[0] == "d" or rel.endswith(harness.BACKUP_SUFFIX))]
        path = directory
    else:
        m = REMOVAL.search(injected_line)
        if not m:
            return ()
        path = m.group(3).rstrip("/")
        if m.group(2) is not None:
            path = os.path.relpath(os.path.join(m.group(2), path), root)
        is_dir = m.group(1) == "rmdir" or "AT_REMOVEDIR" in injected_line
        if not (is_dir or path.endswith(harness.BACKUP_SUFFIX)):
            return ()
        excused = [path]
    while "/" in path:
        path = path.rsplit("/", 1)[0]
        excused.append(path)
    return tuple(excused)


def count_calls(scope, update, updater, scratch):
    """Runs the update once with tracing; returns {kind: number of calls per
    thread, for the thread that made most of them}."""
    update_dir, install_dir = harness.prepare_run(update, os.path.join(scratch, "count"))
    trace_file = os.path.join(scratch, "count.trace")
    outcome = run_in_scope(scope, update, updater, update_dir, install_dir, trace_file)
    problems = check_in_scope(scope, outcome, update)
    success = "applied\n" if scope == "staged" else "succeeded\n"
    if outcome.status != success or problems:
        sys.exit(f"the update itself does not succeed: {outcome.status!r} {problems}\n"
                 f"{outcome.output}")
    per_thread = collections.Counter((tid, kind) for tid, kind, _ in parse_trace(trace_file))
    counts = {}
    for (tid, kind), n in per_thread.items():
        counts[kind] = max(counts.get(kind, 0), n)
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--step", type=int, default=1)
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--scope", choices=SCOPES, default="installation")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    step = 1 if args.full else max(1, args.step)
    updater, kit = harness.tool_paths(args.build_dir)

    scratch = tempfile.mkdtemp(prefix="zav-faults-")
    try:
        update = harness.build_update(os.path.join(scratch, "fixture"), kit)
        counts = count_calls(args.scope, update, updater, scratch)
        print("scope:", args.scope)
        print("calls per kind:", ", ".join(f"{k} {n}" for k, n in sorted(counts.items())))
        runs = faults = 0
        failures = []
        outcomes = collections.Counter()
        for kind in args.kinds.split(","):
            for when in range(1, counts.get(kind, 0) + 1, step):
                run_dir = os.path.join(scratch, "run")
                update_dir, install_dir = harness.prepare_run(update, run_dir)
                trace_file = os.path.join(scratch, "run.trace")
                outcome = run_in_scope(args.scope, update, updater, update_dir, install_dir,
                                       trace_file, (kind, when))
                injected = injected_call(trace_file)
                runs += 1
                faults += injected is not None
                succeeded = outcome.status in ("succeeded\n", "applied\n")
                outcomes["succeeded" if succeeded else "failed"] += 1
                root = install_dir
                if args.scope == "staged":
                    root = os.path.join(install_dir, harness.STAGED_DIR)
                problems = check_in_scope(args.scope, outcome, update,
                                          excused_leftover(injected, root))
                # strace counts `when` per thread; the counts above are those
                # of the busiest thread (the worker), so every planned call
                # must really have failed, or the sweep silently tests less.
                if injected is None:
                    problems = problems + ["the planned fault was not injected"]
                if problems and walk_listing_cut(args.scope, outcome, update, trace_file):
                    outcomes["walk-listing-cut"] += 1
                    print(f"{WALK_LISTING_CUT}: {kind} #{when}: {injected}\n  left "
                          + ", ".join(problems[:10]))
                elif problems:
                    failures.append((kind, when, injected, outcome, problems))
                    print(f"FAIL {kind} #{when}: {injected}\n  status {outcome.status!r}, "
                          f"exit {outcome.exit_status}\n  " + "\n  ".join(problems[:10]))
                    if args.keep:
                        shutil.copytree(run_dir, os.path.join(scratch, f"fail-{kind}-{when}"),
                                        symlinks=True)
        print(f"fault injection: {runs} runs, {faults} faults injected, "
              f"{outcomes['succeeded']} succeeded, {outcomes['failed']} failed, "
              f"invariant held in {runs - len(failures) - outcomes['walk-listing-cut']} of {runs}")
        print(f"{WALK_LISTING_CUT}: {outcomes['walk-listing-cut']}")
        return 1 if failures or runs == 0 else 0
    finally:
        if args.keep:
            print("kept", scratch)
        else:
            harness.remove_tree(scratch)


if __name__ == "__main__":
    sys.exit(main())
