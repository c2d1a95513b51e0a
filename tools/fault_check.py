"""Fails or stops every file-related system call of the store's and the linker's operations, one at a time, and
holds every bounded keyring call of the store's past its time limit; checks what is stored afterwards.

Each run is a child forked from this process, which has imported everything and run every operation once, so
that no import, first thread or cipher set-up happens for the first time inside a run. The child puts the stored
state in place and builds its store, whose cipher has not read its key yet (as in a fresh tool run), then waits
at a hand-over point until the tracer holds the thread concerned: the caller's thread, or the thread of a keyring
call (the check's own keyring back-end hands over at the start of every call). strace counts calls per system
call and per thread, and every keyring call runs on a fresh thread, so each strace is attached to one thread
alone. A first run, traced, lists the calls each thread makes; then every call in turn is failed (EIO, and ENOSPC
where it creates or writes) or has the process killed as it enters it (SIGKILL). Every keyring call that the
store bounds is then held past the bound (lowered for those runs), once never to land (HANG-NEVER) and once to
land after the operation has returned (HANG-LATE). After each run a process forked from this one, which has run
nothing on that directory, loads what is stored, and the run is judged. Where the store allows an outcome other than
the old or the new state, the operation names it with its reason; such runs are counted, not faults.

A power loss is not a kill: what was never synced is lost. Each store operation also runs once traced whole, and
every state a power loss may leave after each of its calls and after its return (tools/crash_states.py: under a
POSIX-strict model and under ext4's data=ordered) is built in a directory of its own and loaded by a fresh
process: before the return the old record or the new one, after it the new one, and on a keyring nothing older
in the file behind it.

The same power losses on the kernel's own file systems (tools/real_fs.py): each of the operations that users meet
on their disks runs on a new xfs, ext4 and btrfs image on a loop device, stopped after each call that changes
something there and after its return while the file system is shut down without a log flush, then mounted again
and loaded by a fresh process. It needs root; where that, loop devices or a file system are missing, the check
says so and passes over it.

    python tools/fault_check.py [operation ...] [--case THREAD:CALL:K:FAULT [--keep]] [--calls] [--power-loss]
                                [--real-fs]

A held keyring call is named THREAD:hold:N:HANG-NEVER (or HANG-LATE), N counting the bounded keyring calls.
"""

import argparse
import collections
import copy
import ctypes
import gc
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import keyring
import keyring.backend
import keyring.errors

import tarvik.config
import tarvik.auth.storage.crypto
from tarvik.auth.storage import lockbox
from tarvik.skills.link import linker

import crash_states

# tools/real_fs.py reaches this module by its name, also when it runs as the script.
sys.modules.setdefault("fault_check", sys.modules[__name__])
import real_fs  # noqa: E402 (after the name is there)

# The calls that touch files, by path or by descriptor; strace counts each of them separately.
FILE_CALLS = (
    "open", "openat", "creat", "close", "read", "pread64", "readv", "write", "pwrite64", "writev", "lseek",
    "fstat", "newfstatat", "stat", "lstat", "statx", "access", "faccessat", "faccessat2", "fsync", "fdatasync",
    "ftruncate", "fchmod", "chmod", "fchmodat", "rename", "renameat", "renameat2", "unlink", "unlinkat",
    "mkdir", "mkdirat", "rmdir", "symlink", "symlinkat", "readlink", "readlinkat", "getdents64",
)
OPENING = ("open", "openat")
# Calls that may run out of space: those that create or write (an open only with O_CREAT).
SPENDING = ("creat", "write", "pwrite64", "writev", "fsync", "fdatasync", "ftruncate", "rename", "renameat",
            "renameat2", "mkdir", "mkdirat", "symlink", "symlinkat")
DATA_CALLS = ("read", "pread64", "readv", "write", "pwrite64", "writev")

PR_SET_PTRACER = 0x59616D61
PR_SET_PDEATHSIG = 1
RUN_LIMIT = 30.0  # seconds for one run; a keyring call gives up after 3
# The bound in runs that hold a keyring call: far above what an unheld call of the check's keyring takes (a read
# or a write of a small file in memory), and each held call costs it once.
HANG_BOUND = 0.5
HANGS = ("HANG-NEVER", "HANG-LATE")
END_MARK = ".end-of-operation"  # a path the child asks about once the operation is over

# --- the check's keyring back-end and the hand-over point ---------------------------------------------------

_control = None  # in a run: the child's end of the pipe to this process
_hold = None  # in a run that holds a keyring call: the Hold


class Hold:
    """The bounded keyring call to hold (the n-th, counting from 1), and whether it lands once let go."""

    def __init__(self, n, lands):
        self.n, self.lands = n, lands
        self.seen = 0
        self.thread = None
        self.go = threading.Event()


def hand_over(kind, what=""):
    """Says that this thread is about to do `kind`'s part (`what`: the keyring call) and waits for the word to go
    on, by then traced if this thread is the one wanted. Outside a run, and on the main thread past its one
    hand-over (a host's direct keyring call), it does nothing. In a run that holds a keyring call, no keyring
    call is traced: the one held waits until the run lets it go, if ever."""
    if _control is None or (kind != "main" and threading.current_thread() is threading.main_thread()):
        return
    if _hold is not None and kind != "main":
        _hold.seen += 1
        if _hold.seen == _hold.n:
            _hold.thread = threading.current_thread()
            _hold.go.wait()
        return
    os.write(_control, f"ready {kind} {threading.get_native_id()} {what}\n".encode())
    signal.sigwait({signal.SIGUSR1})


class FileKeyring(keyring.backend.KeyringBackend):
    """Keeps its passwords in one JSON file that every change replaces whole: a new file beside it, written and
    synced, then renamed over it, and the directory synced. Its I/O runs in our process, on the keyring call's thread. With `limit` it
    refuses a longer password as the Windows credential manager refuses one past its size. With `windows` it
    keeps them as keyring's Windows back-end does: a password it replaces is first copied to the target
    "<account>@<service>", which get serves when the service's own is missing; delete removes both."""

    @keyring.backend.properties.classproperty
    def priority(cls):
        raise RuntimeError("put in place by keyring.set_keyring only")

    def __init__(self, path, windows=False, limit=None):
        super().__init__()
        self.path = Path(path)
        self.windows, self.limit = windows, limit

    def entries(self):
        try:
            return json.loads(self.path.read_bytes())
        except FileNotFoundError:
            return {}

    def replace(self, entries):
        tmp = self.path.with_name(f".{self.path.name}.{os.urandom(8).hex()}.tmp")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            try:
                data = json.dumps(entries).encode()
                while data:
                    data = data[os.write(fd, data):]
                os.fsync(fd)
            finally:
                os.close(fd)
            os.replace(tmp, self.path)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise
        # A keyring keeps what it took across a power loss: the rename is made durable in its directory too.
        fd = os.open(self.path.parent, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)

    def get_password(self, service, username):
        hand_over("keyring", f"get:{service}")
        entries = self.entries()
        found = entries.get(f"{service}/{username}")
        if found is None and self.windows:
            found = entries.get(f"{username}@{service}/{username}")
        return found

    def set_password(self, service, username, password):
        hand_over("keyring", f"set:{service}")
        if self.limit is not None and len(password) > self.limit:
            raise OSError(1783, "CredWrite: The stub received bad data.")
        entries = self.entries()
        key = f"{service}/{username}"
        if self.windows and key in entries:
            entries[f"{username}@{service}/{username}"] = entries[key]
        entries[key] = password
        self.replace(entries)

    def delete_password(self, service, username):
        hand_over("keyring", f"delete:{service}")
        entries = self.entries()
        keys = [f"{service}/{username}"] + ([f"{username}@{service}/{username}"] if self.windows else [])
        found = [entries.pop(key) for key in keys if key in entries]
        if not found:
            raise keyring.errors.PasswordDeleteError("Password not found")
        self.replace(entries)


# --- the operations -------------------------------------------------------------------------------------------


class Any:
    """Equal to anything: a stored value set from the clock."""

    def __eq__(self, other):
        return True

    def __repr__(self):
        return "<any>"


def token(jwt, expires_at="2026-06-30T01:00:00+00:00", saved_at=1782777600):
    return {"jwt": jwt, "expires_at": expires_at, "saved_at": saved_at}


OLDER = {"session_id": "s-0", "email": "alice@example.com", "session_expires_at": "2026-01-31T00:00:00+00:00",
         "tokens": {"billing": token("jwt-billing-0")}}
OLD = {"session_id": "s-1", "email": "alice@example.com", "session_expires_at": "2026-06-30T00:00:00+00:00",
       "tokens": {"billing": token("jwt-billing-1"), "deploy": token("jwt-deploy-1")}, "device_code": "dev-1"}
SAVED = {"session_id": "s-1", "email": "alice@example.com", "session_expires_at": "2026-07-31T00:00:00+00:00",
         "tokens": {"billing": token("jwt-billing-2")}}
RECORDS = {"the older record": OLDER, "the old record": OLD, "the saved record": SAVED, "nothing": None}


def changed(record, **changes):
    record = copy.deepcopy(record)
    for key, value in changes.items():
        if key.startswith("token_"):
            if value is None:
                del record["tokens"][key[len("token_"):]]
            else:
                record["tokens"][key[len("token_"):]] = value
        else:
            record[key] = value
    return record


def relative(value, root):
    """The value as JSON, paths as text relative to the run's directory."""
    if isinstance(value, (Path, str)) and str(value).startswith(str(root)):
        return "<dir>" + str(value)[len(str(root)):]
    if isinstance(value, dict):
        return {k: relative(v, root) for k, v in value.items()}
    if isinstance(value, linker.LinkResult):
        names = ("skill_name", "link_path", "target_path", "method", "replaced")
        return {name: relative(getattr(value, name), root) for name in names}
    return value


def leftovers(root, known):
    """Files below root that are neither known nor the end mark: temporary files left behind."""
    found = []
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            rel = os.path.relpath(os.path.join(dirpath, name), root)
            if rel not in known:
                found.append(rel)
    return sorted(found)


class StoreOperation:
    """An operation of a store on its file (`CredentialStore(base_dir)`) or on the check's keyring, with the
    file in CONFIG_DIR behind it. `change` makes the new record from the old one; `accepted` names the outcomes
    besides the old and the new state that the store allows here, each rule saying why (see Accepted)."""

    KNOWN = ("config/.key", "config/credentials.bin", "keyring/entries.json")

    def __init__(self, name, on_keyring, in_keyring, in_file, act, change, returns, accepted=(), windows=False,
                 limit=None):
        self.name, self.on_keyring, self.in_keyring, self.in_file = name, on_keyring, in_keyring, in_file
        self.act, self.change, self.accepted = act, change, accepted
        self.windows, self.limit = windows, limit
        self.old = in_keyring if in_keyring is not None else in_file
        self.new = change(copy.deepcopy(self.old))
        self.returns = returns(self.old) if callable(returns) else returns

    def keyring(self, root):
        return FileKeyring(root / "keyring" / "entries.json", self.windows, self.limit)

    def store(self, root):
        if not self.on_keyring:
            return lockbox.CredentialStore(root / "config")
        tarvik.config.CONFIG_DIR = root / "config"
        keyring.set_keyring(self.keyring(root))
        store = lockbox.CredentialStore()
        assert store._use_keyring
        return store

    def prepare(self, root):
        """The record in place, written by another store; then the store that runs the operation."""
        (root / "config").mkdir(parents=True)
        if self.in_file is not None:
            lockbox.CredentialStore(root / "config")._save(copy.deepcopy(self.in_file))
        if self.on_keyring:
            (root / "keyring").mkdir()
            entries = {"other-service/someone": "another password"}
            if self.in_keyring is not None:
                entries["tarvik-auth/credentials"] = json.dumps(self.in_keyring)
            FileKeyring(root / "keyring" / "entries.json").replace(entries)
        return self.store(root)

    def judge(self, root):
        found = {"record": self.store(root).load(), "leftovers": leftovers(root, self.KNOWN)}
        if self.on_keyring:
            ours = ("other-service/someone", "tarvik-auth/credentials")
            found["set aside"] = sorted(k for k in self.keyring(root).entries() if k not in ours)
        return found

    # A power loss is judged on the machine's own file system: the simulated Windows host runs on Linux's, and
    # NTFS, which journals its metadata, is not modelled.
    @property
    def power_loss(self):
        return not self.windows

    def judge_power(self, root):
        """What loads after the restart, and on the keyring, what the file behind it holds: load reads it
        whenever the keyring fails or does not answer."""
        # After a restart no other process is creating the key: a key file that came back short is read at once.
        tarvik.auth.storage.crypto._KEY_WAIT_SECONDS = 0
        found = {"record": self.store(root).load(), "leftovers": []}
        if self.on_keyring:
            found["behind"] = lockbox.CredentialStore(root / "config").load()
            ours = ("other-service/someone", "tarvik-auth/credentials")
            found["set aside"] = sorted(k for k in self.keyring(root).entries() if k not in ours)
        return found

    def check_power(self, outcome, stored):
        """The problems of one state a power loss may leave, before the return (outcome None) or after it."""
        problems, accepted = self.check(outcome or {}, stored, True, POWER_CALL, "POWER")
        behind = stored.get("behind")
        # Once the keyring took the record, the file behind it holds nothing older (load leaves it as it is).
        kept = (None, self.new) + ((self.in_file,) if self.change is is_new else ())
        if outcome is not None and self.on_keyring and behind not in kept:
            problems.append(f"the file behind the keyring holds {self.name_of(behind)}")
        return problems, accepted if not problems else None

    def name_of(self, record):
        for name, known in RECORDS.items():
            if record == known:
                return name
        return "the new record" if record == self.new else json.dumps(record)

    def check(self, outcome, stored, killed, call, fault):
        """The problems of one run, and the reason when the store allows them."""
        problems = []
        record = stored["record"]
        if record not in (self.old, self.new):
            problems.append(f"loads {self.name_of(record)}, not {self.name_of(self.old)} or the new record")
        if "returned" in outcome:
            if outcome["returned"] not in self.returns:
                problems.append(f"returned {outcome['returned']!r}")
            if record != self.new:
                problems.append(f"returned, but loads {self.name_of(record)}")
        if stored.get("set aside"):
            problems.append(f"the keyring keeps {', '.join(stored['set aside'])}")
        if not killed and stored["leftovers"]:
            problems.append(f"left {', '.join(stored['leftovers'])}")
        for rule in self.accepted if problems else ():
            if rule.allows(self, outcome, stored, call, fault):
                return [], rule
        return problems, None


@dataclass(frozen=True)
class Accepted:
    """An outcome besides the old and the new state that the store allows, and why."""

    name: str
    why: str
    allows: object  # (operation, outcome, stored, call, fault) -> whether this run's outcome is the one allowed


def read_unanswered(outcome):
    """Whether the operation's read of the keyring failed or timed out (its debug message says so)."""
    return any(m.startswith(("Keychain 读取失败", "Keychain 读取超时")) for m in outcome.get("log", ()))


NEVER_LANDED = Accepted(
    "never landed",
    "a timed-out write whose abandoned call never lands (or lands refused) leaves the keyring's older record, "
    "which load serves first: a keyring that answers decides alone (held)",
    lambda op, outcome, stored, call, fault: fault in HANGS and call.what.startswith("set:")
    and stored["record"] == op.in_keyring)
EARLIER_MEMBERS = Accepted(
    "earlier members",
    "a new login after a keyring read that failed or did not answer is written without the earlier device_code "
    "and tokens: it replaces the record anyway, and must succeed while a locked keyring refuses reads and writes",
    lambda op, outcome, stored, call, fault: read_unanswered(outcome) and stored["record"] == op.change({}))


def goes_on_from_the_file(op, outcome, stored, call, fault):
    if not (read_unanswered(outcome) and op.in_keyring is not None and op.in_file is not None):
        return False
    from_file = op.change(copy.deepcopy(op.in_file))
    if op.change is is_new:  # load: it answered the file's record, and the keyring's stays
        return outcome.get("returned") == from_file and stored["record"] == op.old
    return stored["record"] == from_file and outcome.get("returned", op.returns[0]) in op.returns


FILE_BEHIND = Accepted(
    "file behind",
    "the file's older record, left where an earlier removal of it failed, answers behind a keyring that failed or "
    "did not answer, and an update goes on from it, since the file answers wherever the keyring does not",
    goes_on_from_the_file)
DELETE_PASSED_OVER = Accepted(
    "delete passed over",
    "clear's failing keyring delete is logged and passed over, its removals from the keyring being best "
    "effort: the keyring keeps its entry",
    lambda op, outcome, stored, call, fault: "returned" in outcome and stored["record"] == op.in_keyring
    and any(m.startswith("Keychain 清除失败") for m in outcome["log"]))
CLEARED_HALFWAY = Accepted(
    "cleared halfway",
    "clear deletes the keyring's entry first and removes the file second, and does not undo the first; where "
    "the file's removal fails (reported to the caller) or the process ends between the two, the file's older "
    "record, left by an earlier failed removal, is what loads",
    lambda op, outcome, stored, call, fault: "returned" not in outcome and stored["record"] == op.in_file)
REMOVAL_REFUSED = Accepted(
    "removal refused",
    "after a refused write, the removal of the keyring's older entry is best effort: when it fails or never "
    "lands, load serves that entry first (a keyring that answers decides alone)",
    lambda op, outcome, stored, call, fault: call.what == "delete:tarvik-auth" and fault != "HANG-LATE"
    and stored["record"] == op.in_keyring)
COPY_STAYS = Accepted(
    "copy stays",
    "the copy that keyring's Windows back-end sets aside is removed after each write the keyring takes in time, "
    "best effort: where the removal fails or never lands, the process ends first, or a timed-out write lands late "
    "and sets one aside, the copy stays; load reads it only when the entry itself is missing",
    lambda op, outcome, stored, call, fault: stored["record"] in (op.old, op.new)
    and stored["set aside"] == [f"{lockbox._KEYRING_ACCOUNT}@{lockbox._KEYRING_SERVICE}/{lockbox._KEYRING_ACCOUNT}"]
    and ("returned" not in outcome or stored["record"] == op.new))


class NewDirectoryOperation(StoreOperation):
    """The first save of a store whose constructor makes its directory and the parent of it: nothing stored
    before, and the cipher makes its key file in the save."""

    KNOWN = ("home/tarvik/.key", "home/tarvik/credentials.bin")

    def __init__(self):
        super().__init__("file _save (new directory)", False, None, None,
                         lambda root: self.store(root)._save(copy.deepcopy(SAVED)), replaced_by(SAVED), [None],
                         [SPARE_KEY_NAME])

    def store(self, root):
        return lockbox.CredentialStore(root / "home" / "tarvik")

    def prepare(self, root):
        return root


KEY_SPARE = re.compile(r"(.*/)?\.\.key\.[0-9a-f]{16}\.tmp")
SPARE_KEY_NAME = Accepted(
    "spare key name",
    "the host's cipher puts a new key in place by a hard link to the name it wrote it under, then removes that "
    "name, best effort: where the removal fails the name stays, a hidden file holding the same key",
    lambda op, outcome, stored, call, fault: call.name in ("unlink", "unlinkat") and ".key." in call.text
    and stored["record"] == (op.new if "returned" in outcome else stored["record"]) in (op.old, op.new)
    and all(KEY_SPARE.fullmatch(name) for name in stored["leftovers"]))


class LinkOperation:
    """An operation of the linker on a tool's skills directory that holds a link into the central store."""

    def __init__(self, name, act, new, allowed, returns):
        self.name, self.act, self.new, self.allowed, self.returns = name, act, new, allowed, returns

    @staticmethod
    def prepare(root):
        for skill in ("old-skill", "new-skill"):
            (root / "central" / skill / "data").mkdir(parents=True)
            (root / "central" / skill / "data" / "VERSION.json").write_text(json.dumps({"skill": skill}))
            (root / "central" / skill / "SKILL.md").write_text(f"# {skill}\n")
        (root / "tool" / "skills").mkdir(parents=True)
        os.symlink(root / "central" / "old-skill", root / "tool" / "skills" / "pdf-tools")
        return root

    @staticmethod
    def tree(top, root):
        """Every entry below top without following links: links as their target, files with their content."""
        found = {}
        for dirpath, dirnames, filenames in os.walk(top):
            for name in sorted(dirnames + filenames):
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, top)
                if os.path.islink(path):
                    found[rel] = "-> " + relative(os.readlink(path), root)
                elif os.path.isdir(path):
                    found[rel] = "directory"
                else:
                    with open(path, "rb") as f:
                        found[rel] = f.read().decode()
        return found

    def judge(self, root):
        return {"tool": self.tree(root / "tool", root), "central": self.tree(root / "central", root)}

    power_loss = False

    def check(self, outcome, stored, killed, call, fault):
        problems = []
        if stored["central"] != CENTRAL:
            problems.append(f"the central store changed: {stored['central']}")
        if stored["tool"] not in [TOOL_STATES[state] for state in self.allowed]:
            problems.append(f"the skills directory holds {stored['tool']}")
        if "returned" in outcome:
            if outcome["returned"] != self.returns:
                problems.append(f"returned {outcome['returned']!r}")
            if stored["tool"] != TOOL_STATES[self.new]:
                problems.append(f"returned, but the skills directory holds {stored['tool']}")
        return problems, None


CENTRAL = {
    "new-skill": "directory", "new-skill/SKILL.md": "# new-skill\n", "new-skill/data": "directory",
    "new-skill/data/VERSION.json": '{"skill": "new-skill"}',
    "old-skill": "directory", "old-skill/SKILL.md": "# old-skill\n", "old-skill/data": "directory",
    "old-skill/data/VERSION.json": '{"skill": "old-skill"}',
}
TOOL_STATES = {
    "old link": {"skills": "directory", "skills/pdf-tools": "-> <dir>/central/old-skill"},
    "new link": {"skills": "directory", "skills/pdf-tools": "-> <dir>/central/new-skill"},
    "no link": {"skills": "directory"},
}


def link_forced(root):
    return linker.SkillsLinker().link("pdf-tools", root / "central" / "new-skill", root / "tool" / "skills",
                                      force=True)


def is_new(record):
    return record


def replaced_by(new):
    return lambda record: copy.deepcopy(new)


NEW_LOGIN = dict(session_id="s-2", email="bob@example.com", session_expires_at="2026-12-31T00:00:00+00:00", tokens={})
NEW_TOKEN = {"jwt": "jwt-deploy-2", "expires_at": Any(), "saved_at": Any()}
# A record past the size the keyring takes (FileKeyring's limit in the operation that sets one).
LARGE = changed(SAVED, token_search=token("jwt-search-" + "s" * 1400))
LIMIT = 1280


def on_windows(act):
    """The act with the module's platform test saying Windows, as a host on Windows has it."""

    def windows_act(store):
        real = lockbox.sys
        lockbox.sys = type(sys)("sys")
        lockbox.sys.platform = "win32"
        try:
            return act(store)
        finally:
            lockbox.sys = real

    return windows_act


# Each store operation with what it changes, what it returns, and the outcomes it allows besides.
METHODS = {
    "_save": (lambda s: s._save(copy.deepcopy(SAVED)), replaced_by(SAVED), [None], [NEVER_LANDED]),
    "load": (lambda s: s.load(), is_new, lambda old: [old, None], [FILE_BEHIND]),
    "save_session": (lambda s: s.save_session("s-2", "bob@example.com", "2026-12-31T00:00:00+00:00"),
                     lambda record: {**record, **NEW_LOGIN} if record else dict(NEW_LOGIN), [None],
                     [NEVER_LANDED, EARLIER_MEMBERS]),
    "save_token": (lambda s: s.save_token("deploy", "jwt-deploy-2", 3600),
                   lambda record: changed(record, token_deploy=NEW_TOKEN), [None], [NEVER_LANDED, FILE_BEHIND]),
    "remove_token": (lambda s: s.remove_token("billing"), lambda record: changed(record, token_billing=None), [True],
                     [NEVER_LANDED, FILE_BEHIND]),
    "clear": (lambda s: s.clear(), lambda record: None, [None], [DELETE_PASSED_OVER, CLEARED_HALFWAY]),
}
# The states a store on the keyring meets: (what the keyring holds, what the file holds).
KEYRING_STATES = {
    "": (OLD, None),  # the login in the keyring and no file, as a write the keyring took leaves them
    " (older file)": (OLD, OLDER),  # an older record in the file behind it, where its removal failed
    " (file only)": (None, OLD),  # the record in the file after a refused write, the keyring's entry removed
}


def store_operations():
    ops = []
    for method, (act, change, returns, accepted) in METHODS.items():
        ops.append(StoreOperation(f"file {method}", False, None, OLD, act, change, returns))
    for method, (act, change, returns, accepted) in METHODS.items():
        for state, (in_keyring, in_file) in KEYRING_STATES.items():
            ops.append(StoreOperation(f"keyring {method}{state}", True, in_keyring, in_file, act, change, returns,
                                      accepted))
    ops += [
        # The keyring refuses the record: it goes to the file, and the keyring's older entry is removed.
        StoreOperation("keyring _save (refused)", True, OLD, None, lambda s: s._save(copy.deepcopy(LARGE)),
                       replaced_by(LARGE), [None], [NEVER_LANDED, REMOVAL_REFUSED, SPARE_KEY_NAME], limit=LIMIT),
        # keyring's Windows back-end sets the replaced record aside; the store removes that copy.
        StoreOperation("windows _save", True, OLD, None, on_windows(METHODS["_save"][0]), replaced_by(SAVED),
                       [None], [NEVER_LANDED, COPY_STAYS], windows=True),
        StoreOperation("windows save_token", True, OLD, None, on_windows(METHODS["save_token"][0]),
                       METHODS["save_token"][1], [None], [NEVER_LANDED, COPY_STAYS], windows=True),
        NewDirectoryOperation(),
    ]
    return ops


OPERATIONS = store_operations() + [
    LinkOperation("link --force", link_forced, "new link", ("old link", "no link", "new link"),
                  {"skill_name": "pdf-tools", "link_path": "<dir>/tool/skills/pdf-tools",
                   "target_path": "<dir>/central/new-skill", "method": "symlink", "replaced": True}),
    LinkOperation("unlink", lambda root: linker.SkillsLinker().unlink(root / "tool" / "skills" / "pdf-tools"),
                  "no link", ("old link", "no link"), True),
]

# --- runs ----------------------------------------------------------------------------------------------------


class Trouble(Exception):
    """The check itself went wrong: a run that did not go as the first one did, a tracer that did not attach."""


@dataclass(frozen=True)
class Call:
    thread: str  # "main", or "keyring-N" for the N-th keyring call
    name: str  # the system call, or "hold" for the keyring call itself
    k: int  # this call is the k-th of its name on its thread; a hold's, the k-th bounded keyring call
    text: str
    what: str = ""  # the keyring call of a keyring thread: "get:<service>", "set:<service>", "delete:<service>"

    def faults(self):
        if self.name == "hold":
            return HANGS
        spends = self.name in SPENDING or (self.name in OPENING and "O_CREAT" in self.text)
        return ("EIO", "ENOSPC", "SIGKILL") if spends else ("EIO", "SIGKILL")


STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
FD_PATH = re.compile(r"(?<![A-Z_\w])\d+<([^>]*)>")
FLAGS = re.compile(r"\bO_[A-Z_|]+")
RESULT = re.compile(r"\)\s+= ")


def normalised(path, root):
    path = path.replace(str(root), "<dir>")
    path = re.sub(r"\.[0-9a-f]{16}\.tmp\b", ".<random>.tmp", path)
    return re.sub(r"(pipe|socket):\[\d+\]", r"\1", path)


def describe(line, root, hexadecimal=False):
    """The call of one line of strace's output, without what varies from run to run (random names, data,
    results): its name, the paths it names or whose descriptors it uses, and an open's flags."""
    name = line[: line.index("(")]
    strings = [] if name in DATA_CALLS else [s for s in STRING.findall(line) if s]
    head = RESULT.split(STRING.sub('""', line), 1)[0]
    paths = FD_PATH.findall(head) + strings
    if hexadecimal:
        paths = [os.fsdecode(crash_states.unhex(p)) for p in paths]
    paths = [normalised(p, root) for p in paths]
    flags = FLAGS.findall(head) if name in OPENING else []
    return " ".join([name, *paths, *flags])


def traced_calls(out, root):
    """The calls in one strace output file, up to the end mark; whether the last was failed or killed."""
    calls, injected = [], None
    with open(out) as f:
        for line in f:
            if line.startswith(("+++", "---")):
                if line.startswith("--- SIGSTOP ") and calls and injected is None:
                    injected = f"SIGSTOP after {calls[-1]}"
                elif "killed by SIGKILL" in line and calls and injected is None:
                    injected = f"SIGKILL at {calls[-1]}"
                continue
            if END_MARK in line:
                break
            calls.append(describe(line, root))
            if line.rstrip().endswith("(INJECTED)"):
                injected = calls[-1]
    return calls, injected


def readline(fd, deadline, what, stops=None):
    """A line from fd; with `stops`, a process id, None once that process has stopped (SIGSTOP) instead."""
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise Trouble(f"no word from {what} in time")
        if not select.select([fd], [], [], left if stops is None else min(left, 0.002))[0]:
            # What the process wrote before it stopped is read first (the stop stays to be seen again).
            if (stops is not None and os.waitid(os.P_PID, stops, os.WSTOPPED | os.WNOHANG | os.WNOWAIT) is not None
                    and not select.select([fd], [], [], 0)[0]):
                return None
            continue
        chunk = os.read(fd, 1)
        if not chunk:
            return data.decode()
        data += chunk
    return data.decode()


def start_tracer(tid, out, calls, inject, deadline, whole=False):
    argv = ["strace", "-p", str(tid), "-y", "-o", str(out), "-e", "trace=" + ",".join(calls)]
    if whole:  # every thread, and every byte written, each string in hexadecimal
        argv += ["-f", "-xx", "-s", str(1 << 20)]
    if inject:
        argv += ["-e", "inject=" + inject]
    tracer = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    said = readline(tracer.stderr.fileno(), deadline, "strace")
    if "attached" not in said:
        tracer.kill()
        tracer.wait()
        raise Trouble(f"strace did not attach: {said.strip() or tracer.stderr.read().decode().strip()}")
    return tracer


def child(op, root, control, hold, stop_at_end=False):
    """The run: state in place, then the operation between the hand-over and the end mark. With a hold, the
    keyring call it names is held past the bound, and let go after the operation if it is to land late. With
    stop_at_end, the process stops itself (SIGSTOP) once it has said what the operation did."""
    global _control, _hold
    status = 1
    try:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
        # Where the kernel lets a process be traced only by its ancestors (Yama's ptrace_scope 1), this one lets
        # the check's own strace (a child of the check, not of this run) attach; elsewhere the call is refused
        # and nothing changes.
        ctypes.CDLL(None).prctl(PR_SET_PTRACER, os.getppid(), 0, 0, 0)
        subject = op.prepare(root)
        messages = []
        handler = ListHandler(messages)
        lockbox._logger.addHandler(handler)
        lockbox._logger.setLevel("DEBUG")
        statuses = watch_keyring_calls()
        if hold is not None:
            lockbox._KEYRING_TIMEOUT = HANG_BOUND
            _hold = hold
        _control = control
        hand_over("main")
        try:
            outcome = {"returned": relative(op.act(subject), root)}
        except BaseException as e:
            outcome = {"raised": f"{type(e).__module__}.{type(e).__qualname__}: {e}",
                       "oserror": isinstance(e, OSError)}
        if hold is not None and hold.lands and hold.thread is not None:
            hold.go.set()
            hold.thread.join(RUN_LIMIT / 2)
            if hold.thread.is_alive():
                raise Trouble("the held keyring call did not land once let go")
        os.access(root / END_MARK, os.F_OK)
        _control = None
        outcome["log"] = messages
        outcome["statuses"] = statuses
        os.write(control, f"done {json.dumps(outcome)}\n".encode())
        if stop_at_end:
            os.kill(os.getpid(), signal.SIGSTOP)
        status = 0
    except BaseException as e:
        os.write(control, f"error {type(e).__name__}: {e}\n".encode())
    finally:
        os._exit(status)


def watch_keyring_calls():
    """What each bounded keyring call came to, in order: "ok", "timeout" or "raised"."""
    statuses = []
    bounded_call = lockbox._keyring_call

    def watched(fn, *args):
        try:
            value, status = bounded_call(fn, *args)
        except BaseException:
            statuses.append("raised")
            raise
        statuses.append(status)
        return value, status

    lockbox._keyring_call = watched
    return statuses


class ListHandler:
    """A logging handler that keeps the store's debug messages."""

    level = 0

    def __init__(self, messages):
        self.messages = messages

    def handle(self, record):
        self.messages.append(record.msg)


def fork(body):
    sys.stdout.flush()
    sys.stderr.flush()
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        # A process of the check ends with the one that forked it: a run left stopped would hold its files.
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
        body()
        os._exit(1)
    return pid


def waited(pid, deadline, what):
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise Trouble(f"{what} did not end in time")
        time.sleep(0.002)


def run(op, root, scratch, target=None, syscalls=FILE_CALLS, image=None):
    """One run of op in root: traced thread by thread when target is None, else with the target's fault, or
    with target POWER the whole process traced from the main thread's hand-over, data and all. Returns the
    outcome, the wait status and, per traced thread, its calls and what was injected; with POWER, the model of
    root with the changes the run made. With an image (root on a file system of its own), the file system is
    synced once the state is in place, and the fault is SIGSTOP: the process stops right after the target's
    call (a target call of None: after the operation has returned), the image is shut down while it is
    stopped, and the process is killed."""
    deadline = time.monotonic() + RUN_LIMIT
    control_r, control_w = os.pipe()
    power = target == POWER
    disk = None
    hold = (Hold(target[0].k, target[1] == "HANG-LATE") if target is not None and not power and target[1] in HANGS
            else None)
    stop_at_end = image is not None and target[0] is None
    pid = fork(lambda: (os.close(control_r), child(op, root, control_w, hold, stop_at_end)))
    os.close(control_w)
    tracers, seen, outcome, handed = {}, collections.Counter(), None, []
    try:
        while True:
            line = readline(control_r, deadline, "the run", pid if image is not None else None)
            if line is None:
                image.shut_down()
                os.kill(pid, signal.SIGKILL)
                break
            if not line:
                break
            word, _, rest = line.strip().partition(" ")
            if word == "ready":
                kind, tid, what = (rest + " ").split(" ", 2)
                seen[kind] += 1
                thread = kind if kind == "main" else f"{kind}-{seen[kind]}"
                handed.append((thread, what.strip()))
                if power:
                    if thread == "main":
                        disk = crash_states.Disk(root)
                        out = scratch / "power.strace"
                        tracers[thread] = (start_tracer(tid, out, crash_states.CALLS, None, deadline, True), out)
                elif target is None or target[0] is not None and target[0].thread == thread:
                    out = scratch / f"{thread}.strace"
                    if target is None:
                        tracers[thread] = (start_tracer(tid, out, syscalls, None, deadline), out)
                    else:
                        call, fault = target
                        how = {"SIGKILL": "signal=KILL", "SIGSTOP": "signal=STOP"}.get(fault, f"error={fault}")
                        inject = f"{call.name}:{how}:when={call.k}"
                        tracers[thread] = (start_tracer(tid, out, [call.name], inject, deadline), out)
                if image is not None and thread == "main":
                    image.sync()
                os.kill(pid, signal.SIGUSR1)
            elif word == "done":
                outcome = json.loads(rest)
            else:
                raise Trouble(f"the run failed before the operation: {rest}")
        status = waited(pid, deadline, "the run")
        pid = None
        traced = {}
        for thread, (tracer, out) in tracers.items():
            try:
                tracer.wait(max(deadline - time.monotonic(), 0.1))
            except subprocess.TimeoutExpired:
                tracer.kill()
                tracer.wait()
                raise Trouble("strace did not end in time")
            finally:
                tracer.stderr.close()
            if power:
                with open(out) as f:
                    disk.replay_all(crash_states.parsed_calls(f, END_MARK),
                                    lambda name, args: describe(f"{name}({', '.join(args)}) = 0", root, True))
                return outcome, status, disk, handed
            traced[thread] = traced_calls(out, root)
        return outcome, status, traced, handed
    finally:
        os.close(control_r)
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        for tracer, _ in tracers.values():
            if tracer.poll() is None:
                tracer.kill()
                tracer.wait()


def judged(op, root, judge=None):
    """What a fresh process finds stored (by op.judge, or by the judge given)."""
    deadline = time.monotonic() + RUN_LIMIT
    read_end, write_end = os.pipe()

    def body():
        os.close(read_end)
        try:
            found = {"stored": relative((judge or op.judge)(root), root)}
        except BaseException as e:
            found = {"error": f"{type(e).__name__}: {e}"}
        os.write(write_end, (json.dumps(found) + "\n").encode())
        os._exit(0)

    pid = fork(body)
    os.close(write_end)
    try:
        data = b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                raise Trouble("the judge did not answer in time")
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            data += chunk
        waited(pid, deadline, "the judge")
        pid = None
    finally:
        os.close(read_end)
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    found = json.loads(data)
    if "error" in found:
        return None, found["error"]
    return found["stored"], None


def learn(op, base, syscalls=FILE_CALLS):
    """The calls of one fault-free run, thread by thread, checked like every other run."""
    root, scratch = fresh(base, "learn")
    outcome, status, traced, handed = run(op, root, scratch, None, syscalls)
    problems, _ = judge_run(op, root, outcome, status, None, None)
    if problems:
        raise Trouble(f"{op.name} fails without a fault: {'; '.join(problems)}")
    keyring_calls = dict(handed)
    calls = []
    for thread, (texts, _) in traced.items():
        count = collections.Counter()
        for text in texts:
            name = text.split(" ", 1)[0]
            count[name] += 1
            calls.append(Call(thread, name, count[name], text, keyring_calls.get(thread, "")))
    # Every keyring call of the store's runs on a keyring thread of its own, bounded.
    held = [thread for thread, _ in handed if thread != "main"]
    calls += [Call(thread, "hold", n, keyring_calls[thread], keyring_calls[thread]) for n, thread in enumerate(held, 1)]
    clean(root, scratch)
    return calls


def judge_run(op, root, outcome, status, call, fault):
    """The problems of one run, and the Accepted rule that allows them, if any."""
    problems = []
    killed = os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
    if fault == "SIGKILL":
        if not killed:
            problems.append("the process was not killed")
    elif os.WIFSIGNALED(status):
        problems.append(f"crashed: {signal.Signals(os.WTERMSIG(status)).name}")
    elif outcome is None:
        problems.append(f"ended without a word (exit status {os.WEXITSTATUS(status)})")
    if outcome is not None:
        if "raised" in outcome and not outcome["oserror"]:
            problems.append(f"raised {outcome['raised']}")
        timed_out = [n for n, status in enumerate(outcome["statuses"], 1) if status == "timeout"]
        if timed_out != ([call.k] if fault in HANGS else []):
            raise Trouble(f"keyring calls {timed_out} timed out, so the runs are not alike")
    stored, error = judged(op, root)
    if error:
        return problems + [f"a fresh process cannot load what is stored: {error}"], None
    found, accepted = op.check(outcome or {}, stored, killed, call, fault)
    if problems:  # never allowed
        return problems + found, None
    return found, accepted


def fresh(base, label):
    root = Path(tempfile.mkdtemp(prefix=f"{label}-", dir=base))
    scratch = Path(tempfile.mkdtemp(prefix=f"{label}-trace-", dir=base))
    return root, scratch


def clean(*dirs):
    for d in dirs:
        shutil.rmtree(d, ignore_errors=True)


def try_case(op, call, fault, base, keep=False):
    """One run with one fault; the problems found."""
    root, scratch = fresh(base, "case")
    outcome, status, traced, _ = run(op, root, scratch, (call, fault))
    texts, injected = traced.get(call.thread, ([], None))
    expected = call.text if fault != "SIGKILL" else f"SIGKILL at {call.text}"
    same_calls = [t for t in texts if t.split(" ", 1)[0] == call.name][: call.k]
    if fault not in HANGS and (injected != expected or len(same_calls) != call.k or same_calls[-1] != call.text):
        clean(root, scratch)
        raise Trouble(f"{op.name}: {case_name(call, fault)} did not land on {call.text} "
                      f"(traced {texts[-3:]}, injected {injected})")
    problems, accepted = judge_run(op, root, outcome, status, call, fault)
    if keep:
        print(f"  kept: {root} (trace in {scratch})")
        print(f"  outcome: {outcome}")
        print(f"  stored: {judged(op, root)}")
    else:
        clean(root, scratch)
    return problems, accepted


# --- power loss ----------------------------------------------------------------------------------------------

POWER = "POWER"
POWER_CALL = Call("main", "power", 0, "")


def build(root, tree):
    for path, content in tree.items():
        if content is None:
            (root / path).mkdir(mode=0o700)
        else:
            (root / path).write_bytes(content)
            (root / path).chmod(0o600)


def shown(tree):
    """A state in a few words: each path, a directory marked by a slash, a file by its size."""
    return ", ".join(re.sub(r"\.[0-9a-f]{16}\.tmp$", ".<random>.tmp", p) + ("/" if c is None else f" ({len(c)} B)")
                     for p, c in tree.items()) or "empty"


def power_losses(op, base):
    """One fault-free run traced whole; then, under each model, every state a power loss may leave after each
    call and after the return, built in a directory of its own and loaded by a fresh process. Returns the
    report's lines and the faults."""
    root, scratch = fresh(base, "power")
    try:
        outcome, status, disk, _ = run(op, root, scratch, POWER)
        if outcome is None or "returned" not in outcome or os.WIFSIGNALED(status):
            raise Trouble(f"{op.name} did not return in its power-loss run: {outcome}")
    except crash_states.Unmodelled as e:
        raise Trouble(f"{op.name}: {e}")
    finally:
        clean(root, scratch)
    verdicts = {}

    def verdict(tree, returned):
        key = (crash_states.freeze(tree), returned)
        if key not in verdicts:
            state = Path(tempfile.mkdtemp(prefix="state-", dir=base))
            build(state, tree)
            stored, error = judged(op, state, op.judge_power)
            clean(state)
            if error:
                verdicts[key] = ([f"a fresh process cannot load it: {error}"], None)
            else:
                verdicts[key] = op.check_power(outcome if returned else None, stored)
        return verdicts[key]

    lines, faults = [], []
    points = disk.points()
    for model in crash_states.MODELS:
        counts = {False: [set(), set()], True: [set(), set()]}  # returned -> [states, lost]
        allowed = collections.Counter()
        for done in [0, *points]:
            returned = done == points[-1]
            try:
                states = disk.states(model, done)
            except crash_states.Unmodelled as e:
                raise Trouble(f"{op.name}: {e}")
            for tree in states:
                key = crash_states.freeze(tree)
                problems, accepted = verdict(tree, returned)
                counts[returned][0].add(key)
                if problems:
                    counts[returned][1].add(key)
                    where = "at the return" if returned else f"after {disk.log[done - 1].text}" if done else "at first"
                    faults.append(f"power loss ({model}) {where}: {shown(tree)}: {'; '.join(problems)}")
                elif accepted is not None:
                    allowed[accepted.name] += 1
        before, after = counts[False], counts[True]
        lines.append(f"    power loss, {model}: {len(before[0])} states before the return, {len(before[1])} lost; "
                     f"{len(after[0])} at the return, {len(after[1])} lost"
                     + "".join(f"; {name}: {n}" for name, n in allowed.items()))
    return lines, faults


def case_name(call, fault):
    return f"{call.thread}:{call.name}:{call.k}:{fault}"


def warm_up(base):
    """Every operation and judgement once in this process, so that whatever a first use does (imports, the
    cipher library's set-up, the first thread) is done before the children are forked."""
    for op in OPERATIONS:
        root = Path(tempfile.mkdtemp(prefix="warm-", dir=base))
        try:
            op.act(op.prepare(root))
        except Exception:
            pass
        op.judge(root)
        clean(root)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("operations", nargs="*", help="names of operations (all when none is given)")
    parser.add_argument("--case", help="only this run, THREAD:CALL:K:FAULT as the report names it")
    parser.add_argument("--keep", action="store_true", help="keep the run's directory and show what it holds")
    parser.add_argument("--calls", action="store_true", help="list each operation's calls")
    parser.add_argument("--power-loss", action="store_true", help="only the power-loss states")
    parser.add_argument("--real-fs", action="store_true", help="only the power losses on real file systems")
    args = parser.parse_args()
    if os.environ.get("PYTHONHASHSEED") != "0":
        # The same hash seed for every run of the check, so that nothing iterates in another order.
        os.execve(sys.executable, [sys.executable, *sys.argv], {**os.environ, "PYTHONHASHSEED": "0"})
    if shutil.which("strace") is None:
        sys.exit("fault check: strace is not installed (Debian: apt-get install strace)")
    chosen = [op for op in OPERATIONS if not args.operations or op.name in args.operations]
    if not chosen:
        sys.exit(f"no such operation; the operations are: {', '.join(op.name for op in OPERATIONS)}")

    started = time.monotonic()
    base = Path(tempfile.mkdtemp(prefix="tarvik-faults-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None))
    try:
        warm_up(base)
        gc.collect()
        gc.freeze()
        total_runs, found, reasons = 0, [], {}
        for op in chosen if not args.real_fs else ():
            calls = learn(op, base)
            tried = collections.Counter()
            faults = []
            allowed = collections.Counter()
            if args.calls:
                for call in calls:
                    print(f"    {call.thread:10} {call.k:3}  {call.text}")
            for call in calls if not args.power_loss else ():
                for fault in call.faults():
                    name = case_name(call, fault)
                    if args.case and name != args.case:
                        continue
                    tried[fault] += 1
                    problems, accepted = try_case(op, call, fault, base, args.keep)
                    if problems:
                        faults.append(f"{name} ({call.text}): {'; '.join(problems)}")
                    elif accepted is not None:
                        allowed[accepted.name] += 1
                        reasons[accepted.name] = accepted.why
            threads = collections.Counter(call.thread for call in calls if call.name != "hold")
            per_thread = ", ".join(f"{t} {n}" for t, n in threads.items())
            held = [call.what for call in calls if call.name == "hold"]
            kinds = ", ".join(f"{fault} {tried[fault]}" for fault in ("EIO", "ENOSPC", "SIGKILL", *HANGS))
            print(f"{op.name:32} {sum(threads.values()):3} calls ({per_thread}); keyring calls held: "
                  f"{', '.join(held) or 'none'}", flush=True)
            print(f"    runs: {kinds}; faults: {len(faults)}"
                  + "".join(f"; {name}: {n}" for name, n in allowed.items()), flush=True)
            if op.power_loss and not args.case:
                lines, lost = power_losses(op, base)
                for line in lines:
                    print(line, flush=True)
                faults += lost
            for fault in faults:
                print(f"    {fault}")
            total_runs += sum(tried.values())
            found += [f"{op.name}: {f}" for f in faults]
        if not (args.case or args.power_loss):
            lines, faults, trials = real_fs.check(chosen, base)
            for line in lines:
                print(line, flush=True)
            total_runs += trials
            found += faults
    except Trouble as e:
        sys.exit(f"fault check: {e}")
    finally:
        if not args.keep:
            clean(base)
    for name, why in reasons.items():
        print(f"{name}: {why}")
    print(f"{total_runs} runs in {time.monotonic() - started:.0f} s; "
          f"{'no fault' if not found else f'{len(found)} faults'}")
    if found:
        sys.exit(1)


if __name__ == "__main__":
    main()
