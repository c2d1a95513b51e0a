"""Runs every public operation of both modules many times and fails if memory keeps growing.

Each operation runs a warm-up round, then its counted rounds; between the two, the interpreter's count of
allocated blocks (every Python object, ours included) and the process's resident size must stay flat.
Keyring paths use fast in-process stand-ins and keyring's own null back-end (a keyring switched off); files live
on a memory file system where there is one.

    python tools/leak_check.py [--scale 0.1] [name ...]
"""

import argparse
import errno
import gc
import json
import os
import shutil
import sys
import tempfile
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import keyring
import keyring.backends.null

from tarvik.auth.storage import lockbox
from tarvik.skills.link import linker

BLOCKS_PER_RUN = 2_000  # slack for caches that settle (interned strings, free lists, thread bookkeeping)
RSS_BYTES = 8 << 20


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class FakeErrors:
    class NoKeyringError(Exception):
        pass


class FakeKeyring:
    """An in-memory keyring that answers at once."""

    errors = FakeErrors

    def __init__(self):
        self.entries = {}

    def get_password(self, service, account):
        return self.entries.get((service, account))

    def set_password(self, service, account, value):
        self.entries[(service, account)] = value

    def delete_password(self, service, account):
        del self.entries[(service, account)]


class FailingKeyring(FakeKeyring):
    def get_password(self, service, account):
        raise RuntimeError("keyring locked")

    set_password = delete_password = lambda self, *args: self.get_password(*args[:2])


class FastCrypto:
    """Stands in for the cipher so that the count of operations, not AES, sets the pace."""

    def __init__(self, key_path):
        self.key_path = key_path

    def encrypt(self, text):
        return text.encode()

    def decrypt(self, data):
        return data.decode()


def scratch_dir():
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    return Path(tempfile.mkdtemp(prefix="tarvik-leak-", dir=base))


def keyring_store(keyring_module):
    lockbox.keyring = keyring_module
    lockbox._KEYRING_AVAILABLE = True
    store = lockbox.CredentialStore()
    return store


def ops(root):
    """name -> (iterations, one operation)."""
    import tarvik.config

    tarvik.config.CONFIG_DIR = str(root / "config")
    lockbox.Crypto = FastCrypto
    file_store = lockbox.CredentialStore(root / "file-store")
    file_store.save_session("s", "a@example.com", "2026-12-31T00:00:00+00:00")
    ok_store = keyring_store(FakeKeyring())
    keyring.set_keyring(keyring.backends.null.Keyring())  # switched off: every write kept in the file instead
    switched_off_store = keyring_store(keyring)
    failing_store = lockbox.CredentialStore()
    failing_store._use_keyring = True

    def with_keyring(module, action):
        def run():
            lockbox.keyring = module
            action()

        return run

    ok_keyring, failing_keyring = FakeKeyring(), FailingKeyring()
    late = threading.Event()

    def slow():
        late.wait(0.002)

    def timeout_call():
        lockbox._KEYRING_TIMEOUT = 0.0005
        try:
            lockbox._keyring_call(slow)
        finally:
            lockbox._KEYRING_TIMEOUT = 3

    class SlowKeyring(FakeKeyring):
        def delete_password(self, service, account):
            slow()

    slow_keyring = SlowKeyring()

    def clear_timeout():
        # A logout behind a keyring that does not answer in time, with a killed save's temporary file to remove.
        (ok_store._dir / ".credentials.bin.0123456789abcdef.tmp").write_bytes(b"x")
        lockbox.keyring, lockbox._KEYRING_TIMEOUT = slow_keyring, 0.0005
        try:
            ok_store.clear()
        except TimeoutError:
            pass
        finally:
            lockbox._KEYRING_TIMEOUT = 3

    def raising():
        raise ValueError("boom")

    def keyring_error():
        try:
            lockbox._keyring_call(raising)
        except ValueError:
            pass

    def type_errors():
        for call in (lambda: file_store.save_token(1, "jwt", 90), lambda: file_store.save_session(None, "e", "x"),
                     lambda: file_store.remove_token(b"k"), lambda: file_store._save([]), lambda: file_store.load(1),
                     lambda: linker.SkillsLinker().link(Path("x"), root, root)):
            try:
                call()
            except TypeError:
                pass

    def full_cycle(store):
        def run():
            store.save_session("s", "a@example.com", "2026-12-31T00:00:00+00:00", device_code="d")
            store.save_token("billing", "jwt", 90)
            store.load()
            store.remove_token("billing")
            store.clear()

        return run

    skills = root / "skills"
    store_dir = root / "store" / "pdf-tools"
    (store_dir / "data").mkdir(parents=True)
    (store_dir / "data" / "VERSION.json").write_text(json.dumps({"version": 1}))
    (store_dir / "__pycache__").mkdir()
    (store_dir / "__pycache__" / "x.pyc").write_bytes(b"")
    sl = linker.SkillsLinker()

    def link_cycle():
        result = sl.link("pdf-tools", store_dir, skills)
        sl.is_link_valid(result.link_path, store_dir)
        sl.link("pdf-tools", store_dir, skills, force=True)
        sl.unlink(result.link_path)

    class RefusingOs:
        def __getattr__(self, name):
            return getattr(os, name)

        @staticmethod
        def symlink(*args, **kwargs):
            raise OSError("symbolic links refused")

    # The store reached through a link that the resolution keeps as given, as Windows' realpath keeps a \\?\
    # spelling: only the file system's identity tells that the tool directory is the store.
    alias = root / "alias"
    alias.symlink_to(store_dir.parent, target_is_directory=True)
    unresolving_os = SimpleNamespace(**{name: getattr(os, name) for name in ("stat", "lstat")},
                                     path=SimpleNamespace(**{**vars(os.path), "realpath": os.path.abspath}))

    def identity_refusal():
        linker.os = unresolving_os
        try:
            sl.link("pdf-tools", store_dir, alias, force=True)
        finally:
            linker.os = os

    def traced_errors():
        # Exceptions leaving our methods, each gaining a traceback entry (a frame) for every one it leaves.
        for call, error in ((lambda: sl.link("a/b", store_dir, skills), ValueError),
                            (lambda: sl._safe_remove(root / "missing"), OSError),
                            (identity_refusal, ValueError)):
            try:
                call()
            except error:
                pass

    copy_target = root / "copies" / "pdf-tools"

    def copy_cycle():
        linker.os = RefusingOs()
        try:
            sl._create_windows_link(store_dir, copy_target)
        finally:
            linker.os = os
        sl._safe_remove(copy_target)

    class RefusingWinapi:
        """Makes the junction's directory, then refuses the junction, as a file system without reparse points."""

        @staticmethod
        def CreateJunction(target, link):
            os.mkdir(link)
            raise OSError(errno.EINVAL, "The request is not supported")

    def junction_refused_cycle():
        linker.sys, linker.os, linker._winapi = SimpleNamespace(platform="win32"), RefusingOs(), RefusingWinapi
        try:
            sl._create_windows_link(store_dir, copy_target)
            sl.unlink(copy_target)
            sl.is_link_valid(copy_target, store_dir)
        finally:
            linker.sys, linker.os, linker._winapi = sys, os, None

    read_only = root / "read-only" / "pdf-tools"
    read_only.mkdir(parents=True)

    class ReadOnlyWindows:
        """Windows' removal of a copy whose one file is read-only: rmdir refuses the full directory, the rename
        aside is refused as for a file held open inside (so the copy is removed in place), and the recursive
        removal meets the refusal of that file and hands it to the module's handler."""

        def __getattr__(self, name):
            return getattr(os, name)

        @staticmethod
        def rmdir(path):
            raise OSError(errno.ENOTEMPTY, "The directory is not empty")

        @staticmethod
        def rename(src, dst):
            raise PermissionError(errno.EACCES, "Access is denied", str(src))

        @staticmethod
        def lstat(path):
            return SimpleNamespace(st_file_attributes=1, **{name: getattr(os.lstat(path), name)
                                                            for name in ("st_mode", "st_ino", "st_dev")})

    def refused_removal(path, onerror=None, onexc=None):
        entry = path / "SKILL.md"
        entry.write_text("read-only")
        refusal = PermissionError(errno.EACCES, "Access is denied", str(entry))
        if onexc is not None:
            onexc(os.unlink, str(entry), refusal)
        else:
            onerror(os.unlink, str(entry), (PermissionError, refusal, None))

    def read_only_cycle():
        linker.sys, linker.os = SimpleNamespace(platform="win32"), ReadOnlyWindows()
        linker.shutil = SimpleNamespace(rmtree=refused_removal)
        try:
            sl._safe_remove(read_only)
        finally:
            linker.sys, linker.os, linker.shutil = sys, os, shutil

    return {
        "keyring_call": (100_000, lambda: lockbox._keyring_call(len, "abc")),
        "keyring_call_error": (100_000, keyring_error),
        "keyring_call_timeout": (3_000, timeout_call),
        "clear_timeout": (3_000, clear_timeout),
        "construct": (100_000, lambda: lockbox.CredentialStore(root / "constructed")),
        "file_store": (100_000, full_cycle(file_store)),
        "keyring_store": (100_000, with_keyring(ok_keyring, full_cycle(ok_store))),
        "keyring_store_failing": (20_000, with_keyring(failing_keyring, full_cycle(failing_store))),
        "keyring_switched_off": (20_000, with_keyring(keyring, full_cycle(switched_off_store))),
        "type_errors": (100_000, type_errors),
        "link": (100_000, link_cycle),
        "copy_fallback": (10_000, copy_cycle),
        "junction_refused": (10_000, junction_refused_cycle),
        "read_only_removal": (100_000, read_only_cycle),
        "traced_errors": (100_000, traced_errors),
    }


def measure(name, count, op):
    warm = max(count // 10, 1)
    for _ in range(warm):
        op()
    gc.collect()
    blocks, size = sys.getallocatedblocks(), rss()
    started = time.perf_counter()
    for _ in range(count):
        op()
    gc.collect()
    grown_blocks, grown_rss = sys.getallocatedblocks() - blocks, rss() - size
    ok = grown_blocks <= BLOCKS_PER_RUN and grown_rss <= RSS_BYTES
    print(f"{name:24} {count:>8} runs  {time.perf_counter() - started:6.1f} s  "
          f"blocks {grown_blocks:+7d}  rss {grown_rss / 1024:+8.0f} KiB  {'ok' if ok else 'GROWING'}", flush=True)
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the full counts to run")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    root = scratch_dir()
    table = ops(root)
    failed = []
    for name, (count, op) in table.items():
        if args.names and name not in args.names:
            continue
        if not measure(name, max(int(count * args.scale), 100), op):
            failed.append(name)
    shutil.rmtree(root, ignore_errors=True)
    if failed:
        sys.exit(f"memory kept growing: {', '.join(failed)}")
    print("no growth")


if __name__ == "__main__":
    main()
