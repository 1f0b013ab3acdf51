#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The crash-state explorer's model on small recorded programs whose crash
behaviour is known: a file replaced by rename without a flush can come
back empty; flushed first, it is always the old or the new text; the
descriptor plumbing of a shell redirection, appends, directory renames,
links and exchanged names are followed."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash_model  # noqa: E402

EXCHANGE = r"""
import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
if libc.renameat2(-100, b"a", -100, b"b", 2) != 0:  # RENAME_EXCHANGE
    raise SystemExit(os.strerror(ctypes.get_errno()))
"""

# A file made unnamed (O_TMPFILE) and linked in through /proc, and one
# created by openat2.
TMPFILE_AND_OPENAT2 = r"""
import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open(".", os.O_TMPFILE | os.O_WRONLY, 0o644)
os.write(fd, b"tmp")
if libc.linkat(-100, f"/proc/self/fd/{fd}".encode(), -100, b"linked", 0x400) != 0:
    raise SystemExit(os.strerror(ctypes.get_errno()))  # 0x400: AT_SYMLINK_FOLLOW
class OpenHow(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64), ("resolve", ctypes.c_uint64)]
how = OpenHow(os.O_WRONLY | os.O_CREAT, 0o600, 0)
fd2 = libc.syscall(437, -100, b"made", ctypes.byref(how), ctypes.sizeof(how))
if fd2 < 0:
    raise SystemExit(os.strerror(ctypes.get_errno()))
os.write(fd2, b"by openat2")
os.fsync(fd2)
"""


class Recorded:
    """A tree below a scratch directory, a command recorded in it, and the
    contents of one file in every crash state."""

    def __init__(self, files, command, watched):
        self.scratch = tempfile.mkdtemp(prefix="zav-crash-model-")
        self.root = os.path.join(self.scratch, "root")
        os.makedirs(self.root)
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.root, rel)), exist_ok=True)
            with open(os.path.join(self.root, rel), "wb") as f:
                f.write(text)
        self.model = crash_model.Replay(self.root, self.root)
        trace = os.path.join(self.scratch, "trace")
        subprocess.run(["strace", "-f", "-qq", "-y", "-xx", "-s", "65536", "-o", trace, "-e",
                        "trace=%file,%desc,sync,syncfs,fsync,fdatasync,umask,chdir,fchdir"]
                       + command, cwd=self.root, check=True)
        crash_model.feed(self.model, trace)
        self.explorer = crash_model.Explorer(self.model)
        self.watched = [os.path.join(self.root, rel) for rel in watched]

    def outcomes(self):
        """{(contents of each watched path, None when missing): a state label}."""
        found = {}
        for state in self.explorer.states():
            seen = tuple(self.explorer.contents(state.names[path], state.data.get(
                state.names[path], (0, 0))) if path in state.names else None
                for path in self.watched)
            found.setdefault(seen, state.label)
        return found

    def final(self):
        with open(self.watched[0], "rb") as f:
            return f.read()


def sh(script):
    return ["sh", "-c", script]


class CrashModelTest(unittest.TestCase):
    def test_replacing_without_a_flush_can_leave_an_empty_file(self):
        run = Recorded({"f": b"old"}, sh("printf new > f.tmp && mv f.tmp f"), ["f"])
        self.assertEqual(run.final(), b"new")
        outcomes = run.outcomes()
        self.assertIn((b"",), outcomes)
        self.assertIn((b"old",), outcomes)
        self.assertIn((b"new",), outcomes)

    def test_replacing_after_a_flush_keeps_old_or_new(self):
        run = Recorded({"f": b"old"}, sh("printf new > f.tmp && sync f.tmp && mv f.tmp f"),
                       ["f"])
        self.assertEqual(set(run.outcomes()), {(b"old",), (b"new",)})

    def test_appends_follow_the_offset_and_may_be_cut(self):
        run = Recorded({"log": b"one\n"}, sh("printf 'two\\n' >> log && printf 'three\\n' >> log"),
                       ["log"])
        outcomes = set(run.outcomes())
        self.assertIn((b"one\ntwo\nthree\n",), outcomes)
        self.assertIn((b"one\n",), outcomes)
        self.assertIn((b"one\ntwo\nthr",), outcomes)  # the last write cut in half
        self.assertTrue(all(o[0].startswith(b"one\n") for o in outcomes))

    def test_a_flushed_directory_keeps_its_renames(self):
        # sync DIR flushes the directory: the move before it stays.
        run = Recorded({"d/a": b"x"}, sh("mv d/a d/b && sync d && touch d/c"),
                       ["d/a", "d/b", "d/c"])
        outcomes = set(run.outcomes())
        self.assertIn((b"x", None, None), outcomes)          # nothing reached the disk
        self.assertIn((None, b"x", None), outcomes)
        self.assertIn((None, b"x", b""), outcomes)
        self.assertNotIn((b"x", None, b""), outcomes)        # metadata stays in order

    def test_a_directory_moves_with_its_files_and_links_share_an_inode(self):
        run = Recorded({"d/a": b"x"}, sh("mv d e && ln e/a e/hard && sync -f e"),
                       ["e/a", "e/hard", "d/a"])
        outcomes = set(run.outcomes())
        self.assertIn((b"x", b"x", None), outcomes)
        self.assertIn((None, None, b"x"), outcomes)
        self.assertEqual(run.model.names[os.path.join(run.root, "e/a")],
                         run.model.names[os.path.join(run.root, "e/hard")])

    def test_an_exchange_swaps_both_names(self):
        run = Recorded({"a": b"A", "b": b"B"}, [sys.executable, "-c", EXCHANGE], ["a", "b"])
        self.assertEqual(set(run.outcomes()), {(b"A", b"B"), (b"B", b"A")})

    def test_unnamed_files_linked_in_and_openat2(self):
        run = Recorded({}, [sys.executable, "-c", TMPFILE_AND_OPENAT2], ["linked", "made"])
        outcomes = set(run.outcomes())
        self.assertIn((b"tmp", b"by openat2"), outcomes)
        self.assertIn((b"", None), outcomes)  # linked, its data not yet on disk
        self.assertIn((None, None), outcomes)
        made = run.model.inodes[run.model.names[os.path.join(run.root, "made")]]
        self.assertEqual(made.mode, 0o600)


if __name__ == "__main__":
    unittest.main()
