#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A normal update with the progress window shown (under Xvfb): the worker
thread, the window's timer reading the shared progress and quit flag, and
the join. In a ThreadSanitizer build any data race ends the updater with a
report, which fails this check; in every build the update must succeed.

    window.py --build-dir BUILD
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    updater, kit = harness.tool_paths(args.build_dir)
    scratch = tempfile.mkdtemp(prefix="zav-window-")
    try:
        update = harness.build_update(os.path.join(scratch, "fixture"), kit)
        problems = []
        for run in range(3):
            update_dir, install_dir = harness.prepare_run(update, os.path.join(scratch, "run"))
            outcome = harness.run_updater(updater, update_dir, install_dir,
                                          ["xvfb-run", "-a", "-s", "-screen 0 640x480x24"],
                                          keep_display=True)
            if "ThreadSanitizer" in outcome.output:
                problems.append(f"run {run}: data race reported:\n{outcome.output}")
            if outcome.status != "succeeded\n":
                problems.append(f"run {run}: status {outcome.status!r}\n{outcome.output}")
            problems += harness.check_invariant(outcome, update)
        print("window runs: " + ("ok" if not problems else "\n".join(problems)))
        return 1 if problems else 0
    finally:
        harness.remove_tree(scratch)


if __name__ == "__main__":
    sys.exit(main())
