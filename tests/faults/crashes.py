#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Crash-state explorer: what a power loss at any moment of an update can
leave on disk, and whether the next start makes of each such state exactly
the old or exactly the new installation.

Each kind of update (a partial update, a complete update with precomplete
removals, a background update, a replace request, and the complete update
keeping its previous version, judged as in the kill sweep) is recorded once under
strace. crash_model.py replays the record on a model of the files and builds
every state a journaling file system that writes data before the metadata
that refers to it (ext4's default mode) can show after the power comes
back: a crash after any prefix of the calls, with the metadata operations
since the last flush missing as a suffix, and the data written to a file
since its last fsync/fdatasync/syncfs missing, half kept or cut. Each state
is written to the disk at the recorded paths, the updater is started again
as the application would (the same arguments while update.status does not
yet say how the update ended, else `updater --recover`). Before that, every
file and link of a normal or keeping update must be its complete old or new
version (never missing, never partial: a new file's data reaches the disk
before the rename that puts it in place). After it, the outcome is
judged as in the kill sweep: exactly old or exactly new, no backup, journal
or swap directory left, status and log agreeing.

Files that existed before the update keep their inode numbers in every
state (they are hard links to one pristine copy, repaired after each run),
as they do on a real disk: recovery tells its own backups by them.

    crashes.py --build-dir BUILD [--sample N] [--full] [--kinds partial,...]

The default explores --sample states per kind, spread evenly over all of
them; --full explores every state. Exit status 0 when every explored state
held.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash_model  # noqa: E402
import harness  # noqa: E402
import kills  # noqa: E402

TRACED = "trace=%file,%desc,sync,syncfs,fsync,fdatasync,umask,chdir,fchdir"
STRING_LIMIT = 1 << 24  # bytes of a written buffer strace prints in full


class Pool:
    """A second name for every file and symbolic link of the tree before the
    update, so that each state can bring back the very inode, in its
    pristine contents and mode."""

    def __init__(self, model, directory):
        self.model, self.directory = model, directory
        os.makedirs(directory)
        for path, ino in model.initial_names.items():
            if model.inodes[ino].kind != "d" and not os.path.lexists(self.path(ino)):
                os.link(path, self.path(ino), follow_symlinks=False)

    def path(self, ino):
        return os.path.join(self.directory, str(ino))

    def repair(self):
        """Puts back what a run changed in place (a mode, contents)."""
        for ino in self.model.real_inodes:
            path = self.path(ino)
            st = os.lstat(path)
            if st.st_ino != self.model.real_inodes[ino]:
                raise RuntimeError(f"the pristine copy of inode {ino} was replaced")
            if self.model.inodes[ino].kind == "l":
                continue
            pristine = self.model.initial_contents[ino]
            if st.st_mode & 0o7777 != self.model.initial_modes[ino]:
                os.chmod(path, self.model.initial_modes[ino])
            with open(path, "rb") as f:
                if f.read() == pristine:
                    continue
            os.chmod(path, 0o600)
            with open(path, "r+b") as f:
                f.truncate(0)
                f.write(pristine)
            os.chmod(path, self.model.initial_modes[ino])


def materialize(explorer, pool, state):
    """Writes the state's tree at the recorded root."""
    model = explorer.model
    if os.path.lexists(model.root):
        harness.remove_tree(model.root)
    first_name = {}
    for path in sorted(state.names, key=lambda p: (p.count("/"), p)):
        ino = state.names[path]
        inode = model.inodes[ino]
        if inode.kind == "d":
            os.mkdir(path, 0o700)
        elif inode.kind == "l" and not inode.initial:
            os.symlink(inode.target, path)
        elif ino in first_name:
            os.link(first_name[ino], path)
        else:
            first_name[ino] = path
            contents = explorer.contents(ino, state.data.get(ino, (0, 0)))
            if inode.initial:
                os.link(pool.path(ino), path, follow_symlinks=False)
                if inode.kind == "f" and contents != model.initial_contents[ino]:
                    os.chmod(path, 0o600)
                    with open(path, "r+b") as f:
                        f.truncate(0)
                        f.write(contents)
            else:
                with open(path, "wb") as f:
                    f.write(contents)
    for path in sorted(state.names, key=lambda p: (-p.count("/"), p)):
        ino = state.names[path]
        if model.inodes[ino].kind != "l":
            os.chmod(path, state.modes[ino])


def record(kind, updater, scratch, env):
    """Runs the update once under strace on a fresh tree; returns the model
    of that tree and the record, and the pool of its first files."""
    run_dir = os.path.join(scratch, "run")
    kind.prepare(run_dir)
    model = crash_model.Replay(run_dir, scratch)
    pool = Pool(model, os.path.join(scratch, "pool-" + kind.name))
    trace = os.path.join(scratch, kind.name + ".trace")
    command = ["strace", "-f", "-qq", "-y", "-xx", "-s", str(STRING_LIMIT), "-o", trace,
               "-e", TRACED, "-e", "signal=none", kind.updater] + kind.args()
    proc = subprocess.run(command, env=env, cwd=scratch, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=harness.RUN_TIME_LIMIT * 4)
    problems = kind.judge(0 if kind.status() in ("succeeded\n", "applied\n") else 1)
    if problems or kind.status() not in ("succeeded\n", "applied\n"):
        raise RuntimeError(f"{kind.name}: the recorded update does not succeed: {problems}\n"
                           + proc.stdout.decode(errors="replace"))
    crash_model.feed(model, trace)
    return model, pool


def pick(states, sample):
    if sample <= 0 or sample >= len(states):
        return states
    step = len(states) / sample
    return [states[int(i * step)] for i in range(sample)]


def explore(kind, updater, scratch, env, sample, keep):
    model, pool = record(kind, updater, scratch, env)
    explorer = crash_model.Explorer(model)
    states = list(explorer.states())
    chosen = pick(states, sample)
    held = 0
    for n, state in enumerate(chosen):
        materialize(explorer, pool, state)
        problems = kind.check_before_recovery()
        problems += kind.judge(kills.restart(kind, kind.updater, env))
        pool.repair()
        if not problems:
            held += 1
            continue
        print(f"FAIL {kind.name} state {n} ({state.label}):\n  " + "\n  ".join(problems[:10]),
              flush=True)
        if keep:
            materialize(explorer, pool, state)
            shutil.copytree(model.root, os.path.join(scratch, f"fail-{kind.name}-{n}"),
                            symlinks=True)
    ops = model.ops
    print(f"{kind.name}: {len(ops)} operations ({sum(op.kind == 'meta' for op in ops)} metadata, "
          f"{sum(op.kind == 'data' for op in ops)} data, {sum(op.kind == 'sync' for op in ops)} "
          f"flushes), {len(states)} crash states, {len(chosen)} explored, held in {held}")
    harness.remove_tree(pool.directory)
    return len(chosen), held


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--sample", type=int, default=40, help="states per kind (0: all)")
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--kinds", default="partial,complete,background,replace,keep")
    parser.add_argument("--keep", action="store_true", help="keep the states that failed")
    args = parser.parse_args()
    updater, kit = harness.tool_paths(os.path.abspath(args.build_dir))
    keeping_updater, _ = harness.tool_paths(os.path.abspath(args.build_dir), keep_previous=True)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    os.umask(0o022)

    scratch = tempfile.mkdtemp(prefix="zav-crashes-")
    explored = held = 0
    try:
        updates = kills.build_updates(scratch, kit)
        kinds = kills.make_kinds(updates, updater, keeping_updater)
        kills.learn_kept(kinds, os.path.join(scratch, "run"), env)
        for name in args.kinds.split(","):
            n, h = explore(kinds[name], updater, scratch, env, 0 if args.full else args.sample,
                           args.keep)
            explored += n
            held += h
        print(f"crash states: {explored} explored, held in {held}")
        return 0 if explored and held == explored else 1
    finally:
        if args.keep:
            print("kept", scratch)
        else:
            harness.remove_tree(scratch)


if __name__ == "__main__":
    sys.exit(main())
