#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Kill sweep of updates that replace the updater itself: an installation
laid out as vendors ship it (a launcher, a shared library, `updater`,
`updater.ini` and `updater.png` at its top), updated by the updater in the
tree with a partial and a complete update that replace all of them.

At each kill point, before anything recovers the update:
  - every file and link of the installation is its complete old or new
    version, and none that both versions have is missing;
  - `INSTALL/updater --version` runs;
then `INSTALL/updater` started again with the same arguments (or with
`--recover` once the outcome was written, as the next start does) must
leave exactly the old or exactly the new installation, with no trace.

    self_update.py --build-dir BUILD [--step K] [--full] [--kinds partial,complete]
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import kills  # noqa: E402

REPLACED = ["app", "lib/libapp.so", "updater", "updater.ini", "updater.png"]
SETTINGS = b"[Update]\nKeepPrevious=0\n"


def updater_bytes(build_dir, scratch):
    """The built updater without its debug sections: the same program, far
    fewer bytes to write at each kill point."""
    stripped = os.path.join(scratch, "updater.stripped")
    built = os.path.join(build_dir, "bin", "updater")
    if subprocess.run(["strip", "-o", stripped, built]).returncode != 0:
        stripped = built
    with open(stripped, "rb") as f:
        return f.read()


def installation(program, version, complete):
    """One version of the installation. The two updaters are the same
    program with different trailing bytes, so that a file cut short or of
    the wrong version shows, and either one runs."""
    tag = version.encode()
    tree = {
        "app": ("f", 0o755, b"#!/bin/sh\necho app " + tag + b"\n"),
        "lib": ("d", 0o755),
        "lib/libapp.so": ("f", 0o644, b"\x7fELF" + tag * 3000),
        "updater": ("f", 0o755, program + b"\0" + tag),
        "updater.ini": ("f", 0o644, SETTINGS + b"[Strings]\nTitle=App " + tag + b"\n"),
        "updater.png": ("f", 0o644, b"\x89PNG\r\n\x1a\n" + tag * 200),
        "data.txt": ("f", 0o644, b"the same in both versions\n"),
    }
    if complete:
        tree["precomplete"] = ("f", 0o644, "".join(
            f'remove "{rel}"\n' for rel in REPLACED + ["precomplete"]).encode() + b'rmdir "lib/"\n')
    return tree


def build(work_dir, kit, program, complete):
    old = installation(program, "1.0", complete)
    new = installation(program, "2.0", complete)
    old_dir, new_dir = os.path.join(work_dir, "old"), os.path.join(work_dir, "new")
    harness.write_tree(old_dir, old)
    harness.write_tree(new_dir, new)
    added = (["precomplete"] if complete else []) + REPLACED
    manifest = os.path.join(work_dir, "updatev2.manifest")
    with open(manifest, "w") as f:
        f.write('type "complete"\n' if complete else "")
        f.write("".join(f'add "{rel}"\n' for rel in added))
    archive = os.path.join(work_dir, "update.kab")
    items = ["updatev2.manifest=" + manifest] + [f"{rel}={os.path.join(new_dir, rel)}"
                                                 for rel in added]
    subprocess.run([kit, "archive", archive, "release", "2.0"] + items, check=True)
    return harness.Update(old=old, new=new, old_dir=old_dir, archive=archive,
                          names=sorted(set(old) | set(new)))


def status_of(update_dir):
    try:
        with open(os.path.join(update_dir, "update.status")) as f:
            return f.read()
    except OSError:
        return ""


def judge(update, install, update_dir, exit_status):
    """The problems after the updater in the tree finished the update."""
    status = status_of(update_dir)
    actual = harness.snapshot(install)
    problems = [f"trace left: {rel}" for rel in actual if rel.endswith(kills.TRACES + (".zav-new",))]
    if status == "succeeded\n":
        problems += harness.describe_difference(actual, update.new)
    elif status.startswith("failed: "):
        problems += harness.describe_difference(actual, update.old)
    else:
        problems.append(f"status {status!r}")
    if exit_status != (0 if status == "succeeded\n" else 1):
        problems.append(f"exit status {exit_status} with status {status!r}")
    return problems


def sweep(name, update, run_dir, kill_at, step, env):
    """Kills at every step-th call; returns (kills, held)."""
    def start(n):
        update_dir, install = harness.prepare_run(update, run_dir)
        args = [os.path.join(install, "updater"), update_dir, install]
        code, stderr = kills.run([kill_at, str(n)] + args, env)
        return update_dir, install, args, code, stderr

    def whole_run():
        update_dir, install, _, code, stderr = start(0)
        return kills.kill_report(stderr)[0], judge(update, install, update_dir, code)

    def killed_run(n):
        update_dir, install, args, _, stderr = start(n)
        _, killed, call = kills.kill_report(stderr)
        problems = [] if killed else ["the planned kill point was not reached"]
        problems += ["before recovery: " + p for p in harness.check_every_path(
            harness.snapshot(install), update.old, update.new)]
        version = subprocess.run([args[0], "--version"], env=env, capture_output=True,
                                 timeout=harness.RUN_TIME_LIMIT)
        if version.returncode != 0 or not version.stdout.strip():
            problems.append(f"the updater in the tree does not run: {version.returncode}")
        if status_of(update_dir) in ("", "applying"):
            code = kills.run(args, env)[0]
        else:
            code, output = kills.run([args[0], "--recover", install], env)
            code = (0 if status_of(update_dir) == "succeeded\n" else 1) if code == 0 else code
        return call, problems + judge(update, install, update_dir, code)

    return kills.sweep_kill_points(name, step, whole_run, killed_run)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--step", type=int, default=1)
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--kinds", default="partial,complete")
    args = parser.parse_args()
    step = 1 if args.full else max(1, args.step)
    kit = os.path.join(args.build_dir, "bin", "update_kit")
    kill_at = os.path.join(args.build_dir, "bin", "kill_at")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    os.umask(0o022)
    scratch = tempfile.mkdtemp(prefix="zav-self-update-")
    total = failures = 0
    try:
        program = updater_bytes(args.build_dir, scratch)
        for name in args.kinds.split(","):
            update = build(os.path.join(scratch, name), kit, program, name == "complete")
            runs, held = sweep(name, update, os.path.join(scratch, "run"), kill_at, step, env)
            total += runs
            failures += runs - held
        return 1 if failures or total == 0 else 0
    finally:
        harness.remove_tree(scratch)


if __name__ == "__main__":
    sys.exit(main())
