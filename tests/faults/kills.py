#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Kill sweep: the updater killed with SIGKILL at its N-th file-changing
system call, counted over the whole process (every thread) by kill_at, then
started again with the same arguments, as an application does after a
crash (while update.status still says "applying"). Before it is started
again, every file and link of a normal or keeping update must be its
complete old or new version (never partial, never missing). After the second run the installation must be exactly the old or
exactly the new version, with no backup, journal or marker left, and the
status and log must say which.

Four kinds of update: a partial update, a complete update with precomplete
removals, a background update and a replace request, all with KeepPrevious=0;
then the complete update keeping its previous version ("keep": the store
must afterwards be absent or exactly what an uninterrupted run keeps, which
`--rollback` must turn back into the old version), and the rollback itself
("rollback": `updater --rollback` of that update killed and started again
must leave exactly the old version).

    kills.py --build-dir BUILD [--step K] [--full] [--kinds partial,complete,...]

--full kills at every call; the default at every --step-th, starting with
the first. When the kill came after the outcome was written, the updater
is not started again (an application would not), and only its recovery runs
(`updater --recover INSTALL_DIR`), as the next start would. Exit status 0 when every run held and every planned kill point
was reached.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

# What the precomplete list removes and a partial update therefore keeps.
PRECOMPLETE_ONLY = ["bin", "bin/old-tool", "lib/gone.so", "lib/old"]
TRACES = (harness.BACKUP_SUFFIX, ".zav-journal", ".zav-replacing")
STORE = ".zav-previous"


def split_store(tree):
    """(the installation without the store, the store's entries)."""
    store = {rel: e for rel, e in tree.items() if rel == STORE or rel.startswith(STORE + "/")}
    return {rel: e for rel, e in tree.items() if rel not in store}, store


def build_updates(scratch, kit):
    complete = harness.build_update(os.path.join(scratch, "complete"), kit)
    saved = harness.MANIFEST_LINES
    harness.MANIFEST_LINES = [line for line in saved if line != 'type "complete"']
    try:
        partial = harness.build_update(os.path.join(scratch, "partial"), kit)
    finally:
        harness.MANIFEST_LINES = saved
    for rel in PRECOMPLETE_ONLY:
        partial.new[rel] = partial.old[rel]
    return {"partial": partial, "complete": complete}


class Kind:
    """How one kind of update is set up, started and judged."""

    def __init__(self, name, update, mode, updater):
        self.name, self.update, self.mode, self.updater = name, update, mode, updater
        self.kept = None  # the store an uninterrupted run keeps ("keep", "rollback")

    def prepare(self, run_dir):
        update_dir, install = harness.prepare_run(self.update, run_dir)
        if self.mode == "replace":
            harness.write_tree(os.path.join(install, "updated"), self.update.new)
        if self.mode == "rollback":
            harness.remove_tree(install)
            harness.write_tree(install, {**self.update.new, **self.kept})
        self.update_dir, self.install = update_dir, install

    def args(self):
        if self.mode == "rollback":
            return ["--rollback", self.install]
        if self.mode == "background":
            return [self.update_dir, os.path.join(self.install, "updated"), "-1"]
        if self.mode == "replace":
            return [self.update_dir, os.path.join(self.install, "updated"), "0/replace"]
        return [self.update_dir, self.install]

    def status(self):
        try:
            with open(os.path.join(self.update_dir, "update.status")) as f:
                return f.read()
        except OSError:
            return ""

    def log(self):
        for path in [os.path.join(self.update_dir, "update.log"),
                     os.path.join(self.install, "updates", "update.log"),
                     os.path.join(self.install, "updated", "updates", "update.log")]:
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    return f.read().splitlines()
        return []

    def check_before_recovery(self):
        """The per-path promise of a killed update, before anything recovers
        it: every file and link of the installation old or new, never partial
        or missing. (A background update never touches the installation, and
        a replace request or a rollback swaps whole trees: judged after.)"""
        if self.mode not in ("normal", "keep"):
            return []
        rest, _ = split_store(harness.snapshot(self.install))
        return ["before recovery: " + p
                for p in harness.check_every_path(rest, self.update.old, self.update.new)]

    def judge(self, exit_status):
        """The problems after the second run (empty when it held)."""
        status = self.status()
        actual = harness.snapshot(self.install) if os.path.isdir(self.install) else {}
        problems = [f"trace left: {rel}" for rel in actual if rel.endswith(TRACES)]
        if os.path.exists(self.install + ".bak"):
            problems.append("swap directory left")
        old, new = self.update.old, self.update.new
        staged = {rel[len("updated/"):]: e for rel, e in actual.items()
                  if rel.startswith("updated/")}
        outside = {rel: e for rel, e in actual.items()
                   if rel != "updated" and not rel.startswith("updated/")}
        if self.mode == "background":
            if status != "applied\n":
                problems.append(f"status {status!r}")
            problems += harness.describe_difference(staged, new)
            # Copying opens each file with owner write added (a documented
            # side effect of the copy): modes are not compared outside.
            problems += harness.describe_difference(
                {k: v[:1] + v[2:] for k, v in outside.items()},
                {k: v[:1] + v[2:] for k, v in old.items()})
        elif self.mode == "rollback":
            # Started again, it completes the rollback or finds it done.
            problems += harness.describe_difference(actual, old)
            if exit_status not in (0, 46):  # 46: done already, nothing kept
                problems.append(f"exit status {exit_status}")
            return problems
        elif self.mode == "replace":
            if status == "succeeded\n":
                problems += harness.describe_difference(actual, new)
            elif status in ("pending", ) or status.startswith("failed: "):
                problems += harness.describe_difference(outside, old)
                problems += harness.describe_difference(staged, new)
            else:
                problems.append(f"status {status!r}")
        elif self.mode == "keep":
            rest, store = split_store(actual)
            if status == "succeeded\n":
                problems += harness.describe_difference(rest, new)
                # Recovery drops a store it cannot vouch for; any other is whole.
                if store and self.kept is not None:
                    problems += ["kept: " + p
                                 for p in harness.describe_difference(store, self.kept)]
            elif status.startswith("failed: "):
                problems += harness.describe_difference(actual, old)
            else:
                problems.append(f"status {status!r}")
        else:
            if status == "succeeded\n":
                problems += harness.describe_difference(actual, new)
            elif status.startswith("failed: "):
                problems += harness.describe_difference(actual, old)
            else:
                problems.append(f"status {status!r}")
        expected_exit = 0 if status in ("succeeded\n", "applied\n") else 1
        if exit_status != expected_exit:
            problems.append(f"exit status {exit_status} with status {status!r}")
        log = self.log()
        word = {"succeeded\n": "succeeded", "applied\n": "succeeded"}.get(status)
        if self.mode != "replace" and word and word not in log:
            problems.append("the log does not say " + word)
        if status.startswith("failed: ") and f"failed: {status[8:].strip()}" not in log:
            problems.append("the log does not name the failure")
        return problems


def run(command, env):
    proc = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=harness.RUN_TIME_LIMIT)
    return proc.returncode, proc.stderr.decode(errors="replace")


def make_kinds(updates, updater, keeping_updater):
    return {"partial": Kind("partial", updates["partial"], "normal", updater),
            "complete": Kind("complete", updates["complete"], "normal", updater),
            "background": Kind("background", updates["complete"], "background", updater),
            "replace": Kind("replace", updates["complete"], "replace", updater),
            "keep": Kind("keep", updates["complete"], "keep", keeping_updater),
            "rollback": Kind("rollback", updates["complete"], "rollback", keeping_updater)}


def learn_kept(kinds, run_dir, env):
    """The store an uninterrupted complete update keeps, checked once: its
    rollback gives exactly the old version."""
    keep = kinds["keep"]
    keep.prepare(run_dir)
    run([keep.updater] + keep.args(), env)
    _, kept = split_store(harness.snapshot(keep.install))
    if keep.status() != "succeeded\n" or STORE + "/record" not in kept:
        sys.exit(f"keep: the update kept no previous version ({keep.status()!r})")
    status, output = run([keep.updater, "--rollback", keep.install], env)
    problems = harness.describe_difference(harness.snapshot(keep.install), keep.update.old)
    if status != 0 or problems:
        sys.exit(f"keep: the rollback does not restore the old version: {output} {problems}")
    kinds["keep"].kept = kinds["rollback"].kept = kept


def restart(kind, updater, env):
    """Starts the updater again after an interruption, as the application
    does, and returns the exit status to judge the outcome by. The
    application starts the updater again with the same arguments while the
    status still says the update is under way (or says nothing); once the
    outcome was written, what is left goes at the next start: only the
    recovery runs (`updater --recover`)."""
    if kind.mode == "rollback" or kind.status() in ("", "applying"):
        return run([updater] + kind.args(), env)[0]
    recovered, output = run([updater, "--recover", kind.install], env)
    if recovered != 0:
        print(f"{kind.name}: --recover failed: {output.strip()}")
        return "recovery failed"
    return 0 if kind.status() in ("succeeded\n", "applied\n") else 1


def kill_report(stderr):
    for line in stderr.splitlines():
        if line.startswith("kill_at: calls "):
            parts = line.split(" ", 6)
            return int(parts[2]), parts[4] == "1", parts[6] if len(parts) > 6 else ""
    return 0, False, ""


def sweep_kill_points(name, step, whole_run, killed_run):
    """Runs an update once without a kill, then killed at every step-th of
    its file-changing calls, and prints each kill point that did not hold
    and a summary. whole_run() gives (calls, problems); killed_run(n) gives
    (the call killed, problems). Returns (kills, held)."""
    calls, problems = whole_run()
    if problems or calls == 0:
        sys.exit(f"{name}: the update itself does not hold: {problems}, {calls} calls")
    runs = held = 0
    for n in range(1, calls + 1, step):
        call, problems = killed_run(n)
        runs += 1
        if problems:
            print(f"FAIL {name} kill at #{n} ({call}):\n  " + "\n  ".join(problems[:10]))
        else:
            held += 1
    print(f"{name}: {calls} file-changing calls, {runs} kills, held in {held}")
    return runs, held


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--step", type=int, default=1)
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--kinds", default="partial,complete,background,replace,keep,rollback")
    parser.add_argument("--keep", action="store_true", help="keep failing runs")
    args = parser.parse_args()
    step = 1 if args.full else max(1, args.step)
    updater, kit = harness.tool_paths(args.build_dir)
    keeping_updater, _ = harness.tool_paths(args.build_dir, keep_previous=True)
    kill_at = os.path.join(args.build_dir, "bin", "kill_at")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    os.umask(0o022)

    scratch = tempfile.mkdtemp(prefix="zav-kills-")
    failures = total = 0
    try:
        updates = build_updates(scratch, kit)
        kinds = make_kinds(updates, updater, keeping_updater)
        run_dir = os.path.join(scratch, "run")
        learn_kept(kinds, run_dir, env)
        for name in args.kinds.split(","):
            kind = kinds[name]

            def whole_run(kind=kind):
                kind.prepare(run_dir)
                exit_status, stderr = run([kill_at, "0", kind.updater] + kind.args(), env)
                return kill_report(stderr)[0], kind.judge(exit_status)

            def killed_run(n, kind=kind, name=name):
                kind.prepare(run_dir)
                _, stderr = run([kill_at, str(n), kind.updater] + kind.args(), env)
                _, killed, call = kill_report(stderr)
                problems = kind.check_before_recovery()
                problems += kind.judge(restart(kind, kind.updater, env))
                if not killed:
                    problems.append("the planned kill point was not reached")
                if problems and args.keep:
                    shutil.copytree(run_dir, os.path.join(scratch, f"fail-{name}-{n}"),
                                    symlinks=True)
                return call, problems

            runs, held = sweep_kill_points(name, step, whole_run, killed_run)
            total += runs
            failures += runs - held
        return 1 if failures or total == 0 else 0
    finally:
        if args.keep:
            print("kept", scratch)
        else:
            harness.remove_tree(scratch)


if __name__ == "__main__":
    sys.exit(main())
