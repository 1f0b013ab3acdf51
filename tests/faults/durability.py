#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Durability: the updater flushes the installation's file system to disk
(syncfs) before the finish phase deletes the first backup, and again before
it writes the outcome to update.status, both when the update commits and
when it rolls back; the intent journal is deleted only after the outcome
is written. Checked on the order of the system calls under strace.

    durability.py --build-dir BUILD
"""

import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

JOURNAL = '.zav-journal"'
CALL = re.compile(r'^\d+\s+([a-z0-9_]+)\((.*)$')


def traced_calls(update, updater, run_dir, damage=None):
    update_dir, install_dir = harness.prepare_run(update, run_dir)
    if damage:
        damage(install_dir)
    trace = os.path.join(run_dir, "trace")
    outcome = harness.run_updater(updater, update_dir, install_dir, [
        "strace", "-f", "-qq", "-o", trace, "-e",
        "trace=syncfs,openat,unlink,unlinkat,rename,renameat,renameat2"])
    calls = []
    with open(trace, errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if m:
                calls.append((m.group(1), m.group(2)))
    return outcome, calls


def first(calls, predicate):
    return next((i for i, call in enumerate(calls) if predicate(call)), None)


def last(calls, predicate):
    found = [i for i, call in enumerate(calls) if predicate(call)]
    return found[-1] if found else None


def is_sync(call):
    return call[0] == "syncfs"


def is_backup_delete(call):
    return call[0] in ("unlink", "unlinkat") and harness.BACKUP_SUFFIX + '"' in call[1]


def is_status_write(call):
    # The status takes its name from the staged text in one rename.
    return (call[0] in ("rename", "renameat", "renameat2")
            and re.search(r'update\.status"(, 0)?\)\s+= 0$', call[1]) is not None)


def check_order(name, outcome, calls, expected_status, commits):
    problems = []
    if outcome.status != expected_status:
        problems.append(f"status {outcome.status!r}, expected {expected_status!r}")
    outcome_write = last(calls, is_status_write)
    # The journal goes after the outcome is written, on purpose: a restart
    # must find it until the status says how the update ended. Writing the
    # status (removing a stale staged text, the rename) is not a change.
    last_change = max(i for i, call in enumerate(calls)
                      if call[0] in ("rename", "renameat", "renameat2", "unlink", "unlinkat")
                      and JOURNAL not in call[1] and "update.status" not in call[1])
    journal_delete = last(calls, lambda call: call[0] in ("unlink", "unlinkat")
                          and JOURNAL in call[1])
    if journal_delete is None or outcome_write is None or journal_delete < outcome_write:
        problems.append("the journal is not deleted after the outcome's status write")
    sync_before_outcome = last(calls[:outcome_write or 0], is_sync)
    if sync_before_outcome is None or sync_before_outcome < last_change:
        problems.append("no syncfs between the last change and the outcome's status write")
    if commits:
        first_delete = first(calls, is_backup_delete)
        first_sync = first(calls, is_sync)
        if first_delete is None:
            problems.append("no backup was deleted")
        elif first_sync is None or first_sync > first_delete:
            problems.append("the first backup is deleted before any syncfs")
    print(f"{name}: " + ("ok" if not problems else "; ".join(problems)))
    return problems


def corrupt_patched_file(install_dir):
    with open(os.path.join(install_dir, "data", "big.dat"), "r+b") as f:
        f.write(b"changed")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    updater, kit = harness.tool_paths(args.build_dir)
    scratch = tempfile.mkdtemp(prefix="zav-durability-")
    try:
        update = harness.build_update(os.path.join(scratch, "fixture"), kit)
        problems = check_order("commit", *traced_calls(update, updater,
                                                       os.path.join(scratch, "commit")),
                               "succeeded\n", commits=True)
        # A patch source that no longer matches fails at Execute, after
        # earlier actions changed files: the rollback must be flushed too.
        problems += check_order("rollback", *traced_calls(update, updater,
                                                          os.path.join(scratch, "rollback"),
                                                          corrupt_patched_file),
                                "failed: 4\n", commits=False)
        return 1 if problems else 0
    finally:
        harness.remove_tree(scratch)


if __name__ == "__main__":
    sys.exit(main())
