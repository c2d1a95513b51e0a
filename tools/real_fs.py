"""The power-loss kind of tools/fault_check.py on the kernel's own file systems: xfs, ext4 and btrfs, each on a
loop device.

A trial makes a new image (a sparse file), puts it on a loop device, makes the file system and mounts it with
the default options. A child forked from the check (fault_check.run) puts the state from before the operation in
place and waits; the file system is synced (syncfs), and the child runs the operation. It stops at one chosen
point: right after the operation has returned (it stops itself once it has said so), or right after one call of
the operation that changes something on the file system (a write, a sync, a new name, a rename, a removal), which
strace's fault injection marks with SIGSTOP (`-e inject=CALL:signal=STOP:when=K`: the K-th call runs whole, and
the process stops as it returns from it). While it is stopped, the file system is shut down without a log
flush (FS_IOC_SHUTDOWN with FS_SHUTDOWN_FLAG_NOLOGFLUSH, as `xfs_io -x -c shutdown` issues it): what its log had
not committed is lost, as in a power cut, and every later write fails. The process is killed, the file system
unmounted and mounted again (its log recovered), and a process forked from the check, which has run nothing there,
loads what is stored and saves once more. A fault-free run on a scratch directory lists the calls (per thread,
counted by name, as the other kinds count them); each trial checks that the stop landed on its call.

Judged as a power loss is judged (StoreOperation.check_power): at the return the new record, always; after a call
before it the record from before or the new one, never a damaged file or nothing where a record was; and the
store saves again (a key file that came back short would refuse it). Each file system runs in a process of its
own, its trials one after another. Every mount and loop device is undone when its trial ends, on a failure or an
interrupt too, and a last sweep undoes whatever one that was cut short left below the check's directory.
Needs root, loop devices and each file system's tools; where one is missing, it is skipped with the reason.

    python tools/fault_check.py --real-fs [operation ...]
"""

import collections
import contextlib
import ctypes
import fcntl
import json
import os
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import fault_check

FS_IOC_SHUTDOWN = 0x8004587D  # _IOR('X', 125, __u32)
FS_SHUTDOWN_FLAG_NOLOGFLUSH = 2
# Each file system: how to make it, its image's size (sparse; recent xfsprogs refuse less than 300 MB, btrfs
# about 110 MB) and Debian's package of its tools.
FILE_SYSTEMS = {
    "xfs": (("mkfs.xfs", "-q", "-f"), 300 << 20, "xfsprogs"),
    "ext4": (("mkfs.ext4", "-q", "-F"), 64 << 20, "e2fsprogs"),
    "btrfs": (("mkfs.btrfs", "-q", "-f"), 128 << 20, "btrfs-progs"),
}
# What the model-based power-loss kind covers and users meet on their disks: the store on its file, a first save
# into a directory the constructor makes, and a keyring save that removes an older file.
OPERATIONS = ("file _save", "file save_session", "file save_token", "file clear", "file _save (new directory)",
              "keyring _save (older file)")
# Traced besides fault_check.FILE_CALLS: the host's cipher puts its key in place by a hard link.
LINKS = ("link", "linkat")
CHANGING = ("creat", "write", "pwrite64", "writev", "ftruncate", "fsync", "fdatasync", "fchmod", "chmod",
            "fchmodat", "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat", "rmdir",
            "symlink", "symlinkat", "link", "linkat")
COMMAND_LIMIT = 60  # seconds for one mkfs, losetup, mount or umount
LIMIT = 900  # seconds for the whole kind
PROBE = {"session_id": "s-probe", "tokens": {}}


def changes(call):
    """Whether a call changes something below the run's directory (or syncs it)."""
    if "<dir>" not in call.text:
        return False
    return call.name in CHANGING or (call.name in fault_check.OPENING
                                     and ("O_CREAT" in call.text or "O_TRUNC" in call.text))


def unavailable():
    """Why no file system can be tried here, or None."""
    if os.geteuid() != 0:
        return "not root (loop devices and mounts need it)"
    if not os.path.exists("/dev/loop-control"):
        return "no loop devices (/dev/loop-control is missing)"
    for tool in ("losetup", "mount", "umount"):
        if shutil.which(tool) is None:
            return f"{tool} is missing"
    return None


def missing(fs):
    """Why this file system cannot be tried here, or None."""
    mkfs, _, package = FILE_SYSTEMS[fs]
    if shutil.which(mkfs[0]) is None:
        return f"{mkfs[0]} is missing (Debian: apt-get install {package})"
    if fs not in kernel_file_systems() and shutil.which("modprobe"):
        subprocess.run(["modprobe", "-q", fs], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=COMMAND_LIMIT)
    if fs not in kernel_file_systems():
        return f"the kernel has no {fs}"
    return None


def kernel_file_systems():
    with open("/proc/filesystems") as f:
        return {line.split()[-1] for line in f if line.strip()}


def command(*argv):
    done = subprocess.run([str(a) for a in argv], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=COMMAND_LIMIT)
    if done.returncode != 0:
        raise fault_check.Trouble(f"{' '.join(map(str, argv))}: {(done.stderr or done.stdout).strip()}")
    return done.stdout


@contextlib.contextmanager
def signals_held():
    """SIGINT and SIGTERM wait while a clean-up runs, so that an interrupt cannot cut it short."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def interrupted(signum, frame):
    raise KeyboardInterrupt(signal.Signals(signum).name)


class Image:
    """A new file system on a loop device, mounted with the default options; unmounted and detached on exit."""

    def __init__(self, fs, directory):
        self.fs = fs
        self.file = directory / f"{fs}.img"
        self.mount_point = directory / "mnt"
        self.device = None
        self.mounted = False

    def __enter__(self):
        try:
            mkfs, size, _ = FILE_SYSTEMS[self.fs]
            self.mount_point.mkdir(exist_ok=True)
            with open(self.file, "wb") as f:
                f.truncate(size)
            command(*mkfs, self.file)
            self.device = command("losetup", "--find", "--show", self.file).strip()
            self.mount()
        except BaseException:
            self.__exit__()
            raise
        return self

    def mount(self):
        command("mount", "-t", self.fs, self.device, self.mount_point)
        self.mounted = True

    def unmount(self):
        command("umount", self.mount_point)
        self.mounted = False

    def sync(self):
        fd = os.open(self.mount_point, os.O_RDONLY)
        try:
            if ctypes.CDLL(None, use_errno=True).syncfs(fd) != 0:
                raise OSError(ctypes.get_errno(), f"syncfs {self.mount_point}")
        finally:
            os.close(fd)

    def shut_down(self):
        """What a power cut leaves: the log not flushed, every later write refused."""
        fd = os.open(self.mount_point, os.O_RDONLY)
        try:
            fcntl.ioctl(fd, FS_IOC_SHUTDOWN, struct.pack("I", FS_SHUTDOWN_FLAG_NOLOGFLUSH))
        finally:
            os.close(fd)

    def recover(self):
        """Unmounted and mounted again: the mount replays the log."""
        self.unmount()
        self.mount()

    def __exit__(self, *exc):
        with signals_held():
            try:
                if self.mounted:
                    try:
                        self.unmount()
                    except fault_check.Trouble:
                        subprocess.run(["umount", "--lazy", str(self.mount_point)], capture_output=True,
                                       timeout=COMMAND_LIMIT)
                        self.mounted = False
                        raise
            finally:
                if self.device is not None:
                    command("losetup", "--detach", self.device)
                    self.device = None
                self.file.unlink(missing_ok=True)


def sweep(directory):
    """Unmounts whatever is still mounted below directory and detaches every loop device whose image lies there:
    what a process that was cut short left behind."""
    top = str(directory) + os.sep
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4].replace("\\040", " ") for line in f]
    for point in sorted((p for p in points if p.startswith(top)), reverse=True):
        subprocess.run(["umount", "--lazy", point], capture_output=True, timeout=COMMAND_LIMIT)
    for backing in Path("/sys/block").glob("loop*/loop/backing_file"):
        try:
            image = backing.read_text().strip()
        except OSError:
            continue
        if image.startswith(top):
            subprocess.run(["losetup", "--detach", f"/dev/{backing.parts[3]}"], capture_output=True,
                           timeout=COMMAND_LIMIT)


def judge(op, root):
    """What loads after the restart (as the model's states are judged), and whether the store saves again: in
    the directory of its file, with whatever key file is there."""
    found = op.judge_power(root)
    try:
        store = fault_check.lockbox.CredentialStore(op.store(root)._path.parent)
        store._save(dict(PROBE))
        found["saves again"] = store.load() == PROBE or "loads something else"
    except Exception as e:
        found["saves again"] = f"{type(e).__name__}: {e}".replace(str(root), "<dir>")
    return found


def trial(op, fs, directory, scratch, call):
    """One trial: a new image, the operation stopped right after `call` (None: after its return), the file
    system shut down, recovered and judged. Returns its problems and the name of the record that loads."""
    with Image(fs, directory) as image:
        root = image.mount_point / "trial"
        root.mkdir(mode=0o700)
        outcome, status, traced, _ = fault_check.run(op, root, scratch, (call, "SIGSTOP"), image=image)
        if call is None:
            if outcome is None or "returned" not in outcome:
                raise fault_check.Trouble(f"{op.name} did not return on {fs}: {outcome} (wait status {status})")
        else:
            texts, injected = traced.get(call.thread, ([], None))
            if injected != f"SIGSTOP after {call.text}" or len(texts) != call.k:
                raise fault_check.Trouble(f"{op.name} on {fs}: the stop did not land after {call.text} "
                                          f"(traced {texts[-3:]}, stopped {injected})")
        image.recover()
        stored, error = fault_check.judged(op, root, lambda root: judge(op, root))
    if error:
        return [f"a fresh process cannot load it: {error}"], None
    problems, _ = op.check_power(outcome if call is None else None, stored)
    if stored["saves again"] is not True:
        problems.append(f"a later save fails: {stored['saves again']}")
    return problems, op.name_of(stored["record"])


def worker(fs, plan, base, out):
    """Every trial on one file system, in order; a line of JSON per operation on `out`."""
    status = 1
    try:
        directory = Path(tempfile.mkdtemp(prefix=f"{fs}-", dir=base))
        scratch = Path(tempfile.mkdtemp(prefix=f"{fs}-trace-", dir=base))
        for op, calls in plan:
            started = time.monotonic()
            found, faults = collections.Counter(), []
            for call in [*calls, None]:
                problems, record = trial(op, fs, directory, scratch, call)
                found[record or "what cannot load"] += 1
                if problems:
                    where = "at the return" if call is None else f"after {call.thread} {call.text}"
                    faults.append(f"{where}: {'; '.join(problems)}")
            result = {"op": op.name, "trials": len(calls) + 1, "found": found, "faults": faults,
                      "seconds": time.monotonic() - started}
            os.write(out, (json.dumps(result) + "\n").encode())
        status = 0
    except BaseException as e:
        os.write(out, (json.dumps({"trouble": f"{type(e).__name__}: {e}"}) + "\n").encode())
    finally:
        os._exit(status)


def in_parallel(names, plan, directory):
    """A worker for each file system, forked from this process; their results, by file system and operation."""
    workers = {}  # read end -> [file system, process id, text not yet a line]
    results = {fs: {} for fs in names}
    deadline = time.monotonic() + LIMIT
    try:
        for fs in names:
            read_end, write_end = os.pipe()
            pid = fault_check.fork(lambda fs=fs: (os.close(read_end), worker(fs, plan, directory, write_end)))
            os.close(write_end)
            workers[read_end] = [fs, pid, b""]
        open_ends = set(workers)
        while open_ends:
            left = deadline - time.monotonic()
            if left <= 0:
                raise fault_check.Trouble("the real file systems did not finish in time")
            for fd in select.select(list(open_ends), [], [], left)[0]:
                chunk = os.read(fd, 65536)
                if not chunk:
                    open_ends.discard(fd)
                    continue
                entry = workers[fd]
                *whole, entry[2] = (entry[2] + chunk).split(b"\n")
                for line in whole:
                    result = json.loads(line)
                    if "trouble" in result:
                        raise fault_check.Trouble(f"{entry[0]}: {result['trouble']}")
                    results[entry[0]][result["op"]] = result
        for entry in workers.values():
            _, status = os.waitpid(entry[1], 0)
            entry[1] = None
            if status != 0 or len(results[entry[0]]) != len(plan):
                raise fault_check.Trouble(f"{entry[0]}: its trials ended early (wait status {status})")
        return results
    finally:
        with signals_held():
            for fd, (fs, pid, _) in workers.items():
                os.close(fd)
                if pid is not None:
                    try:
                        os.kill(pid, signal.SIGTERM)
                        fault_check.waited(pid, time.monotonic() + 10, fs)
                    except (ProcessLookupError, fault_check.Trouble):
                        pass


def check(ops, base):
    """Every trial of the chosen operations on each file system. Returns the report's lines, the faults and the
    number of trials."""
    ops = [op for op in ops if op.name in OPERATIONS]
    if not ops:
        return [], [], 0
    reason = unavailable()
    if reason:
        return [f"real file systems: skipped: {reason}"], [], 0
    missed = {fs: missing(fs) for fs in FILE_SYSTEMS}
    lines = [f"real file systems: {fs} skipped: {why}" for fs, why in missed.items() if why]
    names = [fs for fs, why in missed.items() if not why]
    if not names:
        return lines, [], 0
    started = time.monotonic()
    previous = signal.signal(signal.SIGTERM, interrupted)
    directory = Path(tempfile.mkdtemp(prefix="tarvik-real-fs-"))
    try:
        every = fault_check.FILE_CALLS + LINKS
        plan = [(op, [call for call in fault_check.learn(op, base, every) if changes(call)]) for op in ops]
        results = in_parallel(names, plan, directory)
    finally:
        with signals_held():
            sweep(directory)
            shutil.rmtree(directory, ignore_errors=True)
            signal.signal(signal.SIGTERM, previous)
    lines.insert(0, f"real file systems ({', '.join(names)}), shut down without a log flush and mounted again:")
    faults = []
    for op, calls in plan:
        lines.append(f"{op.name:32} {len(calls):3} calls change the disk: a shutdown after each and after the return")
        for fs in names:
            result = results[fs][op.name]
            kept = ", ".join(f"{name} {n}" for name, n in result["found"].items())
            lines.append(f"    {fs:6} {result['trials']:3} shutdowns, then loads {kept}; faults: "
                         f"{len(result['faults'])}")
            lines += [f"        {fault}" for fault in result["faults"]]
            faults += [f"{op.name}: {fs}: {fault}" for fault in result["faults"]]
    trials = {fs: sum(result["trials"] for result in results[fs].values()) for fs in names}
    lines.append("real file systems: " + ", ".join(
        f"{fs} {trials[fs]} shutdowns in {sum(r['seconds'] for r in results[fs].values()):.1f} s" for fs in names)
        + f"; {time.monotonic() - started:.0f} s in all")
    return lines, faults, sum(trials.values())
