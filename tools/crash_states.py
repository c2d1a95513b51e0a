"""The persistent states that a power loss may leave, from one operation's traced file-system calls.

A killed process leaves the page cache behind, and the kernel writes it out; a power loss loses whatever was never
made durable. From strace's record of the calls an operation made below one directory (`strace -f -y -xx`, every
string in hexadecimal), this module replays them on a model of that directory and lists, for a power loss after
each call that changes or syncs something and after the operation's return, every state the disk may hold. Two
models, each call kept whole (a call is on disk entirely or not at all; a write of one call is never torn):

POSIX-strict, what fsync(2) promises and nothing more:
  - a file's data (its writes and truncations) is durable once that file was synced (fsync or fdatasync);
  - a directory entry (a file created, a directory made, a rename, a link, a removal) is durable once its
    directory was synced; a new directory is reachable once its parent's entry for it is durable;
  - anything not yet durable may or may not be on disk, in any combination, in no particular order.

ext4 with data=ordered (the default mount option; delayed allocation and auto_da_alloc on, as by default):
  - metadata (the directory entries above, and truncations) reaches the disk in the order of the calls, through
    the journal: a power loss leaves a prefix of the metadata calls. A journal commit takes whole transactions,
    so a prefix at the grain of calls allows more states than the disk can show, never fewer;
  - fsync of a file or a directory commits the journal up to the last metadata call that touched it (its entry,
    or for a directory the entries in it): every earlier metadata call is durable with it. ext4 commits the whole
    running transaction, usually more; assuming less only adds states;
  - file data reaches the disk at writeback, at any time, or when the file is synced. Delayed allocation means
    that a file's entry may be on disk while its data is not (the file reads empty); data=ordered means that
    data never shows stale blocks. A rename over an existing name flushes the renamed file's data first
    (auto_da_alloc), so where that rename is on disk, the file's earlier writes are too.

Not modelled: modes and times (the store's states do not depend on them), extended attributes, the data of files
that are truncated while open elsewhere, writes through memory maps. Calls on paths outside the directory are
left out; an operation that reaches outside it is not described by these states.
"""

import itertools
import os
import re

# The calls the model replays (and those that may name the end mark); every other call leaves the disk as it is.
CALLS = ("open", "openat", "creat", "close", "write", "pwrite64", "lseek", "ftruncate", "truncate", "fsync",
         "fdatasync", "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat", "rmdir", "link",
         "linkat", "access", "faccessat", "faccessat2")
MODELS = ("POSIX-strict", "ext4 data=ordered")
# Past this many undecided calls at one point the states are too many to list, and the check says so.
MOST_UNDECIDED = 16

LINE = re.compile(r"^(\d+)\s+(.*)$")
UNFINISHED = " <unfinished ...>"
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>\s?(.*)$")
RETURNED = re.compile(r"\)\s+= ")  # strace pads a short call's line before its result
HEX = re.compile(r"\\x([0-9a-f]{2})")
ANNOTATED = re.compile(r"^(-?\d+|AT_FDCWD)<(.*)>$")


class Unmodelled(Exception):
    """A traced call that the model cannot replay."""


def unhex(text):
    return bytes(int(h, 16) for h in HEX.findall(text))


def split_args(text):
    """Top-level arguments: strings and annotations are hexadecimal under -xx, so no comma hides inside them."""
    args, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
    if text.strip():
        args.append(text[start:].strip())
    return args


def parsed_calls(lines, end_mark):
    """(name, args, result) of each traced call in completion order, up to the call that names end_mark."""
    pending, calls = {}, []
    mark = end_mark.encode()
    for line in lines:
        found = LINE.match(line.rstrip("\n"))
        if not found:
            continue
        pid, body = found.groups()
        if body.startswith(("+++", "---")):
            continue
        if body.endswith(UNFINISHED):
            pending[pid] = body[: -len(UNFINISHED)]
            continue
        resumed = RESUMED.match(body)
        if resumed:
            body = pending.pop(pid) + resumed.group(2)
        name, _, rest = body.partition("(")
        ends = list(RETURNED.finditer(rest))
        if not ends:
            continue  # a call that never returned (the process ended in it)
        args, result = split_args(rest[: ends[-1].start()]), rest[ends[-1].end():].strip()
        if any(mark in unhex(arg) for arg in args if arg.startswith('"')):
            break
        calls.append((name, args, result))
    return calls


def path_of(arg, dirfd=None):
    """The absolute path a call names: a string, joined to its directory descriptor's annotation when relative."""
    path = os.fsdecode(unhex(arg))
    if not os.path.isabs(path) and dirfd is not None:
        path = os.path.join(os.fsdecode(unhex(ANNOTATED.match(dirfd).group(2))), path)
    return os.path.normpath(path)


def fd_of(arg):
    found = ANNOTATED.match(arg)
    return int(found.group(1)) if found else int(arg)


class Change:
    """One call's change: directory entries set or removed, or data written or cut, or a sync."""

    def __init__(self, index, kind, inode, entries=(), data=None, offset=0, length=None):
        self.index, self.kind, self.inode = index, kind, inode
        self.entries = tuple(entries)  # (directory inode, name, inode or None)
        self.data, self.offset, self.length = data, offset, length
        self.replaced = None  # a rename's: the inode that stood at the new name
        self.text = ""

    @property
    def directories(self):
        return {d for d, _, _ in self.entries}

    def touches(self, inode):
        return any(d == inode or i == inode for d, _, i in self.entries)


class Disk:
    """The directory below `top` as the calls leave it, and the log of what each call changed."""

    def __init__(self, top):
        self.top = os.path.normpath(str(top))
        self.kinds, self.base_data, self.base_entries = {}, {}, {}
        self.next_inode = 0
        self.root = self.snapshot(self.top)
        self.data = {i: bytearray(d) for i, d in self.base_data.items()}
        self.entries = {i: dict(e) for i, e in self.base_entries.items()}
        self.fds = {}  # descriptor -> [inode, offset]
        self.log = []

    def new_inode(self, kind):
        self.next_inode += 1
        self.kinds[self.next_inode] = kind
        if kind == "dir":
            self.base_entries[self.next_inode] = {}
        else:
            self.base_data[self.next_inode] = b""
        return self.next_inode

    def snapshot(self, path):
        if os.path.isdir(path) and not os.path.islink(path):
            inode = self.new_inode("dir")
            for name in sorted(os.listdir(path)):
                self.base_entries[inode][name] = self.snapshot(os.path.join(path, name))
            return inode
        if os.path.islink(path):
            raise Unmodelled(f"a symbolic link in the directory: {path}")
        inode = self.new_inode("file")
        with open(path, "rb") as f:
            self.base_data[inode] = f.read()
        return inode

    def inside(self, path):
        return path == self.top or path.startswith(self.top + os.sep)

    def lookup(self, path):
        """(directory inode, name, inode or None) of a path below top in the current state."""
        parts = os.path.relpath(path, self.top).split(os.sep)
        directory = self.root
        for part in parts[:-1]:
            directory = self.entries.get(directory, {}).get(part)
            if directory is None or self.kinds[directory] != "dir":
                raise Unmodelled(f"a path below a missing directory: {path}")
        return directory, parts[-1], self.entries[directory].get(parts[-1])

    def record(self, kind, inode, **what):
        change = Change(len(self.log), kind, inode, **what)
        for d, name, i in change.entries:
            if i is None:
                self.entries[d].pop(name, None)
            else:
                self.entries[d][name] = i
        if kind == "data":
            apply_data(self.data[inode], change)
        self.log.append(change)

    def replay(self, name, args, result):
        if result.startswith("-1") or result.startswith("?"):
            return  # a failed call changes nothing
        if name in ("open", "openat", "creat"):
            dirfd = args[0] if name == "openat" else None
            path = path_of(args[1] if name == "openat" else args[0], dirfd)
            flags = "O_CREAT|O_WRONLY|O_TRUNC" if name == "creat" else args[2 if name == "openat" else 1]
            fd = fd_of(result)
            if not self.inside(path) or path == self.top:
                self.fds.pop(fd, None)
                if path == self.top:
                    self.fds[fd] = [self.root, 0]
                return
            directory, entry, inode = self.lookup(path)
            if inode is None:
                if "O_CREAT" not in flags:
                    raise Unmodelled(f"{name} of a missing file succeeded: {path}")
                inode = self.new_inode("file")
                self.data[inode] = bytearray()
                self.record("entry", inode, entries=[(directory, entry, inode)])
            elif "O_TRUNC" in flags and self.kinds[inode] == "file":
                self.record("data", inode, data=b"", offset=0, length=0)
            self.fds[fd] = [inode, 0]
        elif name == "close":
            self.fds.pop(fd_of(args[0]), None)
        elif name in ("write", "pwrite64"):
            held = self.fds.get(fd_of(args[0]))
            if held is None:
                return
            written = unhex(args[1])[: int(result)]
            offset = int(args[3]) if name == "pwrite64" else held[1]
            self.record("data", held[0], data=written, offset=offset)
            if name == "write":
                held[1] = offset + len(written)
        elif name == "lseek":
            held = self.fds.get(fd_of(args[0]))
            if held is not None:
                held[1] = int(result)
        elif name in ("ftruncate", "truncate"):
            if name == "ftruncate":
                held = self.fds.get(fd_of(args[0]))
                inode = held[0] if held else None
            else:
                path = path_of(args[0])
                inode = self.lookup(path)[2] if self.inside(path) else None
            if inode is not None:
                self.record("data", inode, data=b"", offset=0, length=int(args[1]))
        elif name in ("fsync", "fdatasync"):
            held = self.fds.get(fd_of(args[0]))
            if held is not None:
                self.record("sync", held[0])
        elif name in ("rename", "renameat", "renameat2"):
            old, new = ((path_of(args[0]), path_of(args[1])) if name == "rename"
                        else (path_of(args[1], args[0]), path_of(args[3], args[2])))
            if not (self.inside(old) and self.inside(new)):
                if self.inside(old) or self.inside(new):
                    raise Unmodelled(f"a rename across the directory's edge: {old} -> {new}")
                return
            od, oname, inode = self.lookup(old)
            nd, nname, replaced = self.lookup(new)
            self.record("entry", inode, entries=[(od, oname, None), (nd, nname, inode)])
            self.log[-1].replaced = replaced
        elif name in ("link", "linkat"):
            old, new = ((path_of(args[0]), path_of(args[1])) if name == "link"
                        else (path_of(args[1], args[0]), path_of(args[3], args[2])))
            if self.inside(new):
                inode = self.lookup(old)[2]
                nd, nname, _ = self.lookup(new)
                self.record("entry", inode, entries=[(nd, nname, inode)])
        elif name in ("unlink", "unlinkat", "rmdir"):
            path = path_of(args[1], args[0]) if name == "unlinkat" else path_of(args[0])
            if self.inside(path):
                directory, entry, inode = self.lookup(path)
                self.record("entry", inode, entries=[(directory, entry, None)])
        elif name in ("mkdir", "mkdirat"):
            path = path_of(args[1], args[0]) if name == "mkdirat" else path_of(args[0])
            if self.inside(path):
                directory, entry, _ = self.lookup(path)
                inode = self.new_inode("dir")
                self.entries[inode] = {}
                self.record("entry", inode, entries=[(directory, entry, inode)])

    def replay_all(self, calls, describe):
        for name, args, result in calls:
            before = len(self.log)
            self.replay(name, args, result)
            for change in self.log[before:]:
                change.text = describe(name, args)

    # --- the states ---------------------------------------------------------------------------------------

    def points(self):
        """The points after each change or sync, as the number of log entries done, and the return (the last)."""
        return list(range(1, len(self.log) + 1)) or [0]

    def states(self, model, done):
        """Every state the disk may hold after the first `done` changes, under the model: trees of relative
        paths to file contents (None for a directory)."""
        log = self.log[:done]
        if model == MODELS[0]:
            choices = strict_choices(log)
        else:
            choices = ordered_choices(log)
        found = {}
        for applied in choices:
            tree = self.tree(applied)
            found[freeze(tree)] = tree
        return [found[k] for k in sorted(found)]

    def tree(self, applied):
        data = {i: bytearray(d) for i, d in self.base_data.items()}
        entries = {i: dict(e) for i, e in self.base_entries.items()}
        for change in sorted(applied, key=lambda c: c.index):
            for d, name, i in change.entries:
                if i is None:
                    entries[d].pop(name, None)
                else:
                    entries[d][name] = i
            if change.kind == "data":
                apply_data(data[change.inode], change)
        tree = {}

        def walk(inode, prefix, seen):
            for name, child in sorted(entries[inode].items()):
                path = os.path.join(prefix, name) if prefix else name
                if self.kinds[child] == "dir":
                    if child in seen:
                        continue
                    tree[path] = None
                    walk(child, path, seen | {child})
                else:
                    tree[path] = bytes(data[child])

        walk(self.root, "", {self.root})
        return tree


def apply_data(data, change):
    if change.length is not None:
        del data[change.length:]
        data.extend(b"\0" * (change.length - len(data)))
        return
    end = change.offset + len(change.data)
    if len(data) < change.offset:
        data.extend(b"\0" * (change.offset - len(data)))
    data[change.offset:end] = change.data


def freeze(tree):
    return tuple(sorted(tree.items(), key=lambda item: item[0]))


def subsets(undecided):
    if len(undecided) > MOST_UNDECIDED:
        raise Unmodelled(f"{len(undecided)} undecided calls at one point: too many states to list")
    for n in range(len(undecided) + 1):
        yield from itertools.combinations(undecided, n)


def strict_choices(log):
    """Durable: data synced after it was written, entries whose directories were all synced after; the rest in
    any combination."""
    durable, undecided = [], []
    for change in log:
        if change.kind == "sync":
            continue
        later = [c for c in log[change.index + 1:] if c.kind == "sync"]
        if change.kind == "data":
            made = any(c.inode == change.inode for c in later)
        else:
            made = all(any(c.inode == d for c in later) for d in change.directories)
        (durable if made else undecided).append(change)
    for chosen in subsets(undecided):
        yield durable + list(chosen)


def ordered_choices(log):
    """Metadata as a prefix, at least up to what each sync committed; data synced, or flushed by a rename over an
    existing name that is in the prefix, and the rest of it in any combination."""
    metadata = [c for c in log if c.kind == "entry" or (c.kind == "data" and c.length is not None)]
    committed = 0
    for sync in (c for c in log if c.kind == "sync"):
        touched = [n for n, c in enumerate(metadata, 1) if c.index < sync.index and c.touches(sync.inode)]
        committed = max([committed, *touched])
    writes = [c for c in log if c.kind == "data" and c.length is None]
    for length in range(committed, len(metadata) + 1):
        prefix = metadata[:length]
        durable, undecided = [], []
        for write in writes:
            synced = any(c.kind == "sync" and c.inode == write.inode and c.index > write.index for c in log)
            flushed = any(getattr(c, "replaced", None) is not None and c.inode == write.inode
                          and c.index > write.index for c in prefix)
            (durable if synced or flushed else undecided).append(write)
        for chosen in subsets(undecided):
            yield prefix + durable + list(chosen)
