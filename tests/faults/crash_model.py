# SPDX-License-Identifier: MIT
"""The file-system model of the crash-state explorer (crashes.py).

A recorded strace log (taken with -f -y -xx) is replayed on an in-memory
model of a directory tree: names map to inodes, inodes hold their contents
and modes. The replay turns the system calls into abstract operations:

  metadata   create, link, unlink, rename (also exchange), chmod
  data       write at an offset, truncate (one inode each)
  flushes    fsync / fdatasync of one inode (a directory's fsync flushes the
             names in it), syncfs or sync (everything)

From those the states a power loss can leave on a journaling file system
that orders data before metadata (ext4's default) are built: the crash
comes after any prefix of the operations; metadata operations reach the
disk in order, so a suffix of those not yet flushed may be missing; the
data written to a file since its last flush may be missing entirely or in
part, and a write may be cut. Every state is a tree of paths with the
contents and modes they would show after the reboot.

Calls the model does not know (a new system call that changes files) make
the replay fail loudly rather than build wrong states.
"""

import dataclasses
import os
import re
import stat

# --- reading the strace log --------------------------------------------------

LINE = re.compile(r"^(\d+)\s+(.*)$")
CALL = re.compile(r"^([a-z0-9_]+)\((.*)\)\s+=\s+(-?\d+|0x[0-9a-f]+)(?:<([^>]*)>)?(.*)$", re.S)
UNFINISHED = " <unfinished ...>"
RESUMED = re.compile(r"^<\.\.\. ([a-z0-9_]+) resumed>(.*)$", re.S)

# Calls that change files or the names of files, and the descriptor calls
# the model needs to follow offsets and identities. Anything else that the
# trace classes bring (stat, mmap, getdents...) is read-only for the model.
CHANGING = {
    "open", "openat", "openat2", "creat", "write", "pwrite64", "writev", "pwritev",
    "pwritev2", "rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "mkdir",
    "mkdirat", "mknod", "mknodat", "chmod", "fchmod", "fchmodat", "fchmodat2", "truncate",
    "ftruncate", "fallocate", "symlink", "symlinkat", "link", "linkat", "fsync", "fdatasync",
    "syncfs", "sync", "copy_file_range", "sendfile", "splice",
}
# Calls that write through a mapping or in ways the trace does not show.
UNSUPPORTED = {"msync", "io_uring_enter", "io_submit", "vmsplice"}


class TraceError(Exception):
    pass


def split_args(text):
    """Top-level arguments of a call, split at commas outside quotes and
    brackets."""
    args, depth, start, i, quoted = [], 0, 0, 0, False
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "[{(<":
            depth += 1
        elif c in "]})>":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    if text[start:].strip():
        args.append(text[start:].strip())
    return args


def decode_string(text):
    """The bytes of a quoted strace string printed with -xx. A string cut
    by the -s limit ends in '...' and cannot be replayed."""
    text = text.strip()
    if not text.startswith('"'):
        raise TraceError(f"not a string: {text[:60]}")
    end = text.rfind('"')
    if text[end + 1:].startswith("..."):
        raise TraceError("a string was cut by strace's -s limit")
    body = text[1:end]
    out = bytearray()
    i = 0
    while i < len(body):
        if body.startswith("\\x", i):
            out.append(int(body[i + 2:i + 4], 16))
            i += 4
        elif body[i] == "\\":
            out.extend({"n": b"\n", "t": b"\t", "\\": b"\\", '"': b'"'}
                       .get(body[i + 1], body[i + 1].encode()))
            i += 2
        else:
            out.extend(body[i].encode())
            i += 1
    return bytes(out)


def decode_annotation(text):
    """The path in an fd's <...> annotation (hex-escaped with -xx)."""
    return os.fsdecode(decode_string('"' + text + '"')) if text is not None else None


FD_ARG = re.compile(r"^(-?\d+|AT_FDCWD)(?:<(.*)>)?(\(deleted\))?$", re.S)


def fd_arg(text):
    """(number or 'AT_FDCWD', annotated path or None; None also for a file
    without a name)."""
    m = FD_ARG.match(text.strip())
    if not m:
        raise TraceError(f"not a descriptor: {text[:60]}")
    number = m.group(1) if m.group(1) == "AT_FDCWD" else int(m.group(1))
    return number, None if m.group(3) else decode_annotation(m.group(2))


def flag_set(text):
    return set(text.strip().split("|"))


def number(text):
    text = text.strip()
    return int(text, 0) if not text.startswith("0") or text in ("0",) or text.startswith("0x") \
        else int(text, 8)


@dataclasses.dataclass
class Call:
    tid: int
    name: str
    args: list
    ret: int
    ret_path: str  # the annotation of a returned descriptor


def read_calls(trace_file):
    """The completed calls of the log in completion order (an interrupted
    call counts where it resumed)."""
    pending = {}
    calls = []
    with open(trace_file, errors="replace") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            tid, text = int(m.group(1)), m.group(2)
            if text.endswith(UNFINISHED):
                pending[tid] = text[:-len(UNFINISHED)]
                continue
            resumed = RESUMED.match(text)
            if resumed:
                text = pending.pop(tid, resumed.group(1) + "(") + resumed.group(2)
            if text.startswith(("+++", "---")):
                continue
            call = CALL.match(text)
            if not call:
                continue
            calls.append(Call(tid, call.group(1), split_args(call.group(2)),
                              number(call.group(3)), decode_annotation(call.group(4))))
    return calls


# --- the model ---------------------------------------------------------------

@dataclasses.dataclass
class Inode:
    kind: str           # 'f', 'd' or 'l'
    mode: int
    target: str = ""    # of a link
    initial: bool = False


@dataclasses.dataclass
class Op:
    kind: str           # 'meta', 'data' or 'sync'
    what: str           # create, link, unlink, rename, exchange, chmod; write, truncate;
                        # fsync, fdatasync, syncfs
    ino: int = None
    path: str = None
    path2: str = None
    offset: int = 0
    data: bytes = b""
    size: int = 0
    mode: int = 0
    dirs: tuple = ()    # parent directories (inodes) whose entries a metadata op changes
    call: str = ""      # the system call, for reports


@dataclasses.dataclass
class Description:
    """An open file description: inode, offset, flags."""
    ino: object
    offset: int = 0
    append: bool = False
    sync: bool = False


class Replay:
    """Replays calls on the model of the tree below `root` and collects the
    abstract operations. Paths outside the root are not modelled."""

    def __init__(self, root, cwd, umask=0o022):
        self.root = os.path.realpath(root)
        self.cwd = cwd
        self.umask = umask
        self.inodes = {}
        self.names = {}       # absolute path -> inode number
        self.contents = {}    # inode number -> bytearray (the full run's view)
        self.fds = {}         # (descriptor number) -> Description
        self.ops = []
        self.initial_names = None
        self.initial_contents = None
        self.real_inodes = {}  # inode number -> real st_ino of an initial file or link
        self._scan()

    # -- the initial tree --
    def _new_inode(self, kind, mode, target="", initial=False):
        number_ = len(self.inodes)
        self.inodes[number_] = Inode(kind, mode, target, initial)
        self.contents[number_] = bytearray()
        return number_

    def _scan(self):
        seen = {}
        for dirpath, dirnames, filenames in os.walk(self.root):
            for name in [""] + dirnames + filenames:
                if name == "" and dirpath != self.root:
                    continue
                path = os.path.join(dirpath, name) if name else dirpath
                st = os.lstat(path)
                key = (st.st_dev, st.st_ino)
                if key in seen:
                    self.names[path] = seen[key]
                    continue
                mode = stat.S_IMODE(st.st_mode)
                if stat.S_ISLNK(st.st_mode):
                    ino = self._new_inode("l", mode, os.readlink(path), True)
                    self.real_inodes[ino] = st.st_ino
                elif stat.S_ISDIR(st.st_mode):
                    ino = self._new_inode("d", mode, initial=True)
                else:
                    ino = self._new_inode("f", mode, initial=True)
                    with open(path, "rb") as f:
                        self.contents[ino] = bytearray(f.read())
                    self.real_inodes[ino] = st.st_ino
                seen[key] = ino
                self.names[path] = ino
        self.initial_names = dict(self.names)
        self.initial_modes = {ino: inode.mode for ino, inode in self.inodes.items()}
        self.initial_contents = {ino: bytes(c) for ino, c in self.contents.items()}

    # -- paths --
    def inside(self, path):
        return path == self.root or path.startswith(self.root + "/")

    def absolute(self, path, base):
        return os.path.normpath(path if path.startswith("/") else os.path.join(base, path))

    def resolve(self, path, follow_last=True):
        """The model path a path names after following links in the model
        (the last component only with follow_last)."""
        for _ in range(40):
            parts = path.split("/")
            done = True
            for i in range(2, len(parts) + 1):
                prefix = "/".join(parts[:i])
                ino = self.names.get(prefix)
                if ino is None or self.inodes[ino].kind != "l":
                    continue
                if i == len(parts) and not follow_last:
                    break
                target = self.inodes[ino].target
                rest = parts[i:]
                path = os.path.normpath(os.path.join(os.path.dirname(prefix), target, *rest))
                done = False
                break
            if done:
                return path
        raise TraceError(f"too many links: {path}")

    def path_arg(self, call, dirfd_index, path_index, follow_last=True):
        raw = os.fsdecode(decode_string(call.args[path_index]))
        base = self.cwd
        if dirfd_index is not None:
            fd, annotated = fd_arg(call.args[dirfd_index])
            if not raw.startswith("/"):
                if fd != "AT_FDCWD" and annotated is None:
                    raise TraceError(f"{call.name}: no path for descriptor {fd}")
                base = annotated if annotated is not None else self.cwd
        return self.resolve(self.absolute(raw, base), follow_last)

    def fd_inode(self, text):
        """The inode behind a descriptor argument (None outside the root)."""
        fd, annotated = fd_arg(text)
        if fd in self.fds:
            return self.fds[fd].ino
        if annotated:
            return self.names.get(self.resolve(annotated))
        return None

    def parent_inode(self, path):
        return self.names.get(os.path.dirname(path))

    # -- operations --
    def meta(self, what, call, **fields):
        self.ops.append(Op("meta", what, call=call.name, **fields))

    def data(self, ino, what, call, **fields):
        if ino is None or not self.inodes[ino].kind == "f":
            return
        self.ops.append(Op("data", what, ino=ino, call=call.name, **fields))
        content = self.contents[ino]
        if what == "write":
            offset, data = fields["offset"], fields["data"]
            if len(content) < offset:
                content.extend(bytes(offset - len(content)))
            content[offset:offset + len(data)] = data
        else:
            size = fields["size"]
            del content[size:]
            content.extend(bytes(size - len(content)))

    def sync(self, what, ino, call):
        self.ops.append(Op("sync", what, ino=ino, call=call.name))

    def create(self, path, kind, mode, call, target=""):
        ino = self._new_inode(kind, mode & ~self.umask if kind != "l" else 0o777, target)
        self.names[path] = ino
        self.meta("create", call, ino=ino, path=path, mode=self.inodes[ino].mode,
                  dirs=(self.parent_inode(path),))
        return ino

    def rename(self, source, destination, call, exchange=False):
        moved = {p: i for p, i in self.names.items()
                 if p == source or p.startswith(source + "/")}
        if exchange:
            other = {p: i for p, i in self.names.items()
                     if p == destination or p.startswith(destination + "/")}
        else:
            other = {}
            for p in [p for p in self.names
                      if p == destination or p.startswith(destination + "/")]:
                del self.names[p]
        for p in moved:
            del self.names[p]
        for p in other:
            del self.names[p]
        for p, i in moved.items():
            self.names[destination + p[len(source):]] = i
        for p, i in other.items():
            self.names[source + p[len(destination):]] = i
        self.meta("exchange" if exchange else "rename", call, path=source, path2=destination,
                  dirs=(self.parent_inode(source), self.parent_inode(destination)))

    def open_(self, call, path, flags, mode):
        if not self.inside(path):
            return None
        ino = self.names.get(path)
        if "O_TMPFILE" in flags or "__O_TMPFILE" in flags:
            return self._new_inode("f", mode & ~self.umask)
        if ino is None and "O_CREAT" in flags:
            return self.create(path, "f", mode, call)
        if ino is not None and "O_TRUNC" in flags and flags & {"O_WRONLY", "O_RDWR"}:
            self.data(ino, "truncate", call, size=0)
        return ino

    def apply(self, call):  # noqa: C901 - one dispatch over the system calls
        name, a = call.name, call.args
        if name in UNSUPPORTED:
            raise TraceError(f"{name} changes files in a way the trace does not show")
        if call.ret < 0:
            return
        if name == "chdir":
            self.cwd = self.absolute(os.fsdecode(decode_string(a[0])), self.cwd)
        elif name == "fchdir":
            self.cwd = fd_arg(a[0])[1] or self.cwd
        elif name == "umask":
            self.umask = number(a[0])
        elif name in ("open", "openat", "openat2", "creat"):
            if name == "creat":
                path, flags, mode = self.path_arg(call, None, 0), {"O_CREAT", "O_WRONLY",
                                                                  "O_TRUNC"}, number(a[1])
            elif name == "open":
                flags = flag_set(a[1])
                path = self.path_arg(call, None, 0, "O_NOFOLLOW" not in flags)
                mode = number(a[2]) if len(a) > 2 else 0
            elif name == "openat":
                flags = flag_set(a[2])
                path = self.path_arg(call, 0, 1, "O_NOFOLLOW" not in flags)
                mode = number(a[3]) if len(a) > 3 else 0
            else:
                how = dict(re.findall(r"(\w+)=([^,}]+)", a[2]))
                flags = flag_set(how.get("flags", "O_RDONLY"))
                path = self.path_arg(call, 0, 1, "O_NOFOLLOW" not in flags)
                mode = number(how.get("mode", "0"))
            ino = self.open_(call, path, flags, mode)
            self.fds[call.ret] = Description(ino, append="O_APPEND" in flags,
                                             sync=bool(flags & {"O_SYNC", "O_DSYNC"}))
        elif name in ("dup", "dup2", "dup3") or (name == "fcntl" and "F_DUPFD" in a[1]):
            fd = fd_arg(a[0])[0]
            if fd in self.fds:
                self.fds[call.ret] = self.fds[fd]
        elif name == "close":
            self.fds.pop(fd_arg(a[0])[0], None)
        elif name in ("read", "readv"):
            fd = fd_arg(a[0])[0]
            if fd in self.fds:
                self.fds[fd].offset += call.ret
        elif name == "lseek":
            fd = fd_arg(a[0])[0]
            if fd in self.fds:
                self.fds[fd].offset = call.ret
        elif name in ("write", "writev", "pwrite64", "pwritev", "pwritev2"):
            self._write(call)
        elif name in ("copy_file_range", "sendfile", "splice"):
            self._copy(call)
        elif name in ("ftruncate", "truncate"):
            ino = self.fd_inode(a[0]) if name == "ftruncate" else \
                self.names.get(self.path_arg(call, None, 0))
            self.data(ino, "truncate", call, size=number(a[1]))
        elif name == "fallocate":
            ino = self.fd_inode(a[0])
            end = number(a[2]) + number(a[3])
            if ino is not None and a[1].strip() == "0" and end > len(self.contents[ino]):
                self.data(ino, "truncate", call, size=end)
        elif name in ("mkdir", "mkdirat"):
            path = self.path_arg(call, 0 if name == "mkdirat" else None,
                                 1 if name == "mkdirat" else 0, False)
            if self.inside(path):
                self.create(path, "d", number(a[-1]), call)
        elif name in ("mknod", "mknodat"):
            path = self.path_arg(call, 0 if name == "mknodat" else None,
                                 1 if name == "mknodat" else 0, False)
            if self.inside(path):
                self.create(path, "f", 0o644, call)
        elif name in ("symlink", "symlinkat"):
            target = os.fsdecode(decode_string(a[0]))
            path = self.path_arg(call, 1 if name == "symlinkat" else None,
                                 2 if name == "symlinkat" else 1, False)
            if self.inside(path):
                self.create(path, "l", 0o777, call, target)
        elif name in ("link", "linkat"):
            self._link(call)
        elif name in ("unlink", "unlinkat", "rmdir"):
            path = self.path_arg(call, 0 if name == "unlinkat" else None,
                                 1 if name == "unlinkat" else 0, False)
            if self.inside(path):
                for p in [p for p in self.names if p.startswith(path + "/")]:
                    del self.names[p]  # cannot happen for a successful call; defensive
                self.names.pop(path, None)
                self.meta("unlink", call, path=path, dirs=(self.parent_inode(path),))
        elif name in ("rename", "renameat", "renameat2"):
            at = name != "rename"
            source = self.path_arg(call, 0 if at else None, 1 if at else 0, False)
            destination = self.path_arg(call, 2 if at else None, 3 if at else 1, False)
            exchange = name == "renameat2" and "RENAME_EXCHANGE" in a[4]
            if self.inside(source) != self.inside(destination):
                raise TraceError(f"{name} across the explored tree's border: {source}")
            if self.inside(source):
                self.rename(source, destination, call, exchange)
        elif name in ("chmod", "fchmodat", "fchmodat2", "fchmod"):
            if name == "fchmod":
                ino = self.fd_inode(a[0])
                mode = number(a[1])
            else:
                at = name != "chmod"
                path = self.path_arg(call, 0 if at else None, 1 if at else 0,
                                     not (at and len(a) > 3 and "AT_SYMLINK_NOFOLLOW" in a[3]))
                ino = self.names.get(path) if self.inside(path) else None
                mode = number(a[2] if at else a[1])
            if ino is not None:
                self.inodes[ino].mode = mode & 0o7777
                self.meta("chmod", call, ino=ino, mode=mode & 0o7777)
        elif name in ("fsync", "fdatasync"):
            ino = self.fd_inode(a[0])
            if ino is not None:
                self.sync(name, ino, call)
        elif name in ("syncfs", "sync"):
            self.sync("syncfs", None, call)
        elif name in CHANGING:
            raise TraceError(f"{name}: not modelled")

    def _write(self, call):
        a = call.args
        fd = fd_arg(a[0])[0]
        description = self.fds.get(fd)
        ino = description.ino if description else self.fd_inode(a[0])
        if call.name in ("write", "pwrite64"):
            data = decode_string(a[1])[:call.ret]
        else:
            data = b"".join(decode_string(m) for m in
                            re.findall(r'iov_base=("(?:[^"\\]|\\.)*"(?:\.\.\.)?)', a[1]))[:call.ret]
        positional = call.name in ("pwrite64", "pwritev", "pwritev2")
        if positional:
            offset = number(a[3])
        elif description and description.append and ino is not None:
            offset = len(self.contents[ino])
        else:
            offset = description.offset if description else 0
        if description and not positional:
            description.offset = offset + len(data)
        if ino is None:
            return
        self.data(ino, "write", call, offset=offset, data=data)
        if description and description.sync:
            self.sync("fsync", ino, call)

    def _copy(self, call):
        a = call.args
        source = self.fd_inode(a[0]) if call.name != "sendfile" else self.fd_inode(a[1])
        target_text = a[2] if call.name != "sendfile" else a[0]
        description = self.fds.get(fd_arg(target_text)[0])
        target = self.fd_inode(target_text)
        if target is None:
            return
        if source is None:
            raise TraceError(f"{call.name} from outside the explored tree")
        source_description = self.fds.get(fd_arg(a[0] if call.name != "sendfile" else a[1])[0])
        start = source_description.offset if source_description else 0
        data = bytes(self.contents[source][start:start + call.ret])
        if source_description:
            source_description.offset += call.ret
        offset = description.offset if description else 0
        if description:
            description.offset += len(data)
        self.data(target, "write", call, offset=offset, data=data)

    def _link(self, call):
        a = call.args
        if call.name == "link":
            source, ino = self.path_arg(call, None, 0, False), None
            destination = self.path_arg(call, None, 1, False)
        else:
            flags = a[4] if len(a) > 4 else ""
            raw = os.fsdecode(decode_string(a[1]))
            destination = self.path_arg(call, 2, 3, False)
            source, ino = None, None
            if raw == "" and "AT_EMPTY_PATH" in flags:
                ino = self.fd_inode(a[0])
            else:
                source = self.path_arg(call, 0, 1, "AT_SYMLINK_FOLLOW" in flags)
                proc = re.match(r"^/proc/(?:self|\d+)/fd/(\d+)$", source)
                if proc:
                    ino, source = self.fds[int(proc.group(1))].ino, None
        if source is not None:
            ino = self.names.get(source) if self.inside(source) else None
        if not self.inside(destination):
            return
        if ino is None:
            raise TraceError(f"{call.name} of a file from outside the explored tree")
        self.names[destination] = ino
        self.meta("link", call, ino=ino, path=destination,
                  dirs=(self.parent_inode(destination),))


def feed(model, trace_file):
    """Replays a recorded trace on a model made before the recording."""
    for call in read_calls(trace_file):
        try:
            model.apply(call)
        except (TraceError, ValueError, IndexError, KeyError) as e:
            raise TraceError(f"cannot replay {call.name}({', '.join(call.args)[:200]}): {e}")


# --- crash states ------------------------------------------------------------

@dataclasses.dataclass
class State:
    """One state after a power loss: what the tree holds, and how it came."""
    names: dict       # absolute path -> inode
    modes: dict       # inode -> mode
    data: dict        # inode -> (data operations applied, bytes of the next one kept)
    label: str


class Explorer:
    """Builds the crash states of a replayed trace."""

    def __init__(self, model):
        self.model = model
        ops = model.ops
        self.meta_positions = [i for i, op in enumerate(ops) if op.kind == "meta"]
        # The tree and the modes after the first k metadata operations.
        names, modes = dict(model.initial_names), dict(model.initial_modes)
        self.trees = [(dict(names), dict(modes))]
        for i in self.meta_positions:
            self._apply_meta(ops[i], names, modes)
            self.trees.append((dict(names), dict(modes)))
        # Each inode's data operations, by position.
        self.data_positions = {}
        for i, op in enumerate(ops):
            if op.kind == "data":
                self.data_positions.setdefault(op.ino, []).append(i)

    def _apply_meta(self, op, names, modes):
        if op.what == "create":
            names[op.path] = op.ino
            modes[op.ino] = op.mode
        elif op.what == "link":
            names[op.path] = op.ino
        elif op.what == "unlink":
            names.pop(op.path, None)
        elif op.what == "chmod":
            modes[op.ino] = op.mode
        else:
            source, destination = op.path, op.path2
            moved = {p: i for p, i in names.items()
                     if p == source or p.startswith(source + "/")}
            other = {p: i for p, i in names.items()
                     if p == destination or p.startswith(destination + "/")}
            for p in list(moved) + list(other):
                del names[p]
            for p, i in moved.items():
                names[destination + p[len(source):]] = i
            if op.what == "exchange":
                for p, i in other.items():
                    names[source + p[len(destination):]] = i

    def meta_count(self, p):
        """Metadata operations among the first p operations."""
        lo, hi = 0, len(self.meta_positions)
        while lo < hi:
            mid = (lo + hi) // 2
            if self.meta_positions[mid] < p:
                lo = mid + 1
            else:
                hi = mid
        return lo

    def states(self):
        """Every distinct crash state, in trace order."""
        ops = self.model.ops
        seen = set()
        floors = self._floors()
        for p in range(len(ops) + 1):
            meta_floor, data_floor = floors[p]
            meta_all = self.meta_count(p)
            written = {ino: sum(1 for q in positions if q < p)
                       for ino, positions in self.data_positions.items()}
            where = f"after op {p}" + (f" ({ops[p - 1].call} {ops[p - 1].what})" if p else "")
            for k in range(meta_all, meta_floor - 1, -1):
                names, modes = self.trees[k]
                present = set(names.values())
                unsynced = [ino for ino in written
                            if ino in present and written[ino] > data_floor.get(ino, 0)]
                choices = [("all data", {})]
                if unsynced:
                    choices.append(("no unflushed data",
                                    {ino: (data_floor.get(ino, 0), 0) for ino in unsynced}))
                if k == meta_all:
                    for ino in unsynced:
                        name = self._name_of(ino, names)
                        floor, top = data_floor.get(ino, 0), written[ino]
                        choices.append((f"unflushed data of {name} lost",
                                        {ino: (floor, 0)}))
                        last = ops[self.data_positions[ino][top - 1]]
                        if last.what == "write" and len(last.data) > 1:
                            choices.append((f"last write to {name} cut",
                                            {ino: (top - 1, len(last.data) // 2)}))
                        if top - floor > 2:
                            choices.append((f"half the unflushed writes to {name} kept",
                                            {ino: ((floor + top) // 2, 0)}))
                for label, override in choices:
                    data = {ino: override.get(ino, (written[ino], 0))
                            for ino in written if ino in present}
                    key = (k, tuple(sorted(data.items())))
                    if key in seen:
                        continue
                    seen.add(key)
                    dropped = meta_all - k
                    text = where + (f", last {dropped} metadata ops lost" if dropped else "")
                    yield State(names, modes, data, f"{text}, {label}")

    def _floors(self):
        """durable(p) for every p, computed in one pass."""
        ops = self.model.ops
        floors = []
        meta_floor, count = 0, 0
        data_floor, data_count = {}, {}
        last_meta_touching = {}
        for i in range(len(ops) + 1):
            floors.append((meta_floor, dict(data_floor)))
            if i == len(ops):
                break
            op = ops[i]
            if op.kind == "meta":
                count += 1
                for d in op.dirs:
                    if d is not None:
                        last_meta_touching[d] = count
                if op.what == "chmod":
                    last_meta_touching[("inode", op.ino)] = count
            elif op.kind == "data":
                data_count[op.ino] = data_count.get(op.ino, 0) + 1
            elif op.what == "syncfs":
                meta_floor = count
                data_floor = dict(data_count)
            elif self.model.inodes[op.ino].kind == "d":
                meta_floor = max(meta_floor, last_meta_touching.get(op.ino, 0))
            else:
                if op.what == "fsync":
                    meta_floor = max(meta_floor, last_meta_touching.get(("inode", op.ino), 0))
                data_floor[op.ino] = data_count.get(op.ino, 0)
        return floors

    def _name_of(self, ino, names):
        for path, i in names.items():
            if i == ino:
                return os.path.relpath(path, self.model.root)
        return f"inode {ino}"

    def contents(self, ino, applied):
        """An inode's bytes with its first `applied[0]` data operations and
        the first `applied[1]` bytes of the next one."""
        count, cut = applied
        content = bytearray(self.model.initial_contents.get(ino, b""))
        positions = self.data_positions.get(ino, [])
        for j, position in enumerate(positions[:count + (1 if cut else 0)]):
            op = self.model.ops[position]
            if op.what == "write":
                data = op.data[:cut] if j == count else op.data
                if len(content) < op.offset:
                    content.extend(bytes(op.offset - len(content)))
                content[op.offset:op.offset + len(data)] = data
            else:
                del content[op.size:]
                content.extend(bytes(op.size - len(content)))
        return bytes(content)
