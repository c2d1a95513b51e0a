"""_save: the keyring first, the encrypted file when the keyring is missing, fails or does not answer."""

import collections
import datetime
import errno
import json
import os
import pathlib
import re
import shutil
import stat
import sys
import types

import pytest
from lockbox_support import FAST_TIMEOUT, file_record, leftovers
from platform_support import shown_mode

WRITE_TIMEOUT = "Keychain 写入超时（%ds），降级到文件存储"
WRITE_FAILED = "Keychain 写入失败，降级到文件存储: %s"
RECORD = {"session_id": "s1", "email": "a@example.com", "tokens": {}}
# What the store asks of the keyring after a write it took: on Windows, to remove the copy of the replaced
# record that keyring's Windows back-end sets aside.
COPY_REMOVAL = [("credentials@tarvik-auth", "credentials")] if sys.platform == "win32" else []


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


class DictSubclass(dict):
    pass


looped = {}
looped["self"] = looped


@pytest.mark.parametrize(
    "data, error",
    [
        (None, TypeError),
        ([("a", 1)], TypeError),
        (DictSubclass(a=1), TypeError),
        (collections.OrderedDict(a=1), TypeError),
        ({"raw": b"bytes"}, TypeError),
        ({"when": datetime.date(2024, 5, 1)}, TypeError),
        ({(1, 2): "tuple key"}, TypeError),
        (looped, ValueError),
    ],
    ids=["None", "list", "dict-subclass", "OrderedDict", "bytes", "date", "tuple-key", "self-containing"],
)
def test_bad_data_touches_neither_keyring_nor_file(keyring_store, fake_keyring, config_dir, data, error):
    with pytest.raises(error):
        keyring_store._save(data)
    assert fake_keyring.calls == []
    assert not keyring_store._path.exists()


def test_argument_count(keyring_store, fake_keyring):
    for args in [(), ({}, {})]:
        with pytest.raises(TypeError):
            keyring_store._save(*args)
    keyring_store._save(data={})
    assert fake_keyring.entry == "{}"


@pytest.mark.parametrize("older", [None, b"from an earlier fallback"], ids=["no-file", "older-file"])
def test_answering_keyring_takes_the_record_and_the_older_file_goes(keyring_store, fake_keyring, config_dir,
                                                                    debug_log, older):
    if older is not None:
        keyring_store._path.write_bytes(older)
    assert keyring_store._save(RECORD) is None
    text = '{"session_id": "s1", "email": "a@example.com", "tokens": {}}'
    copy_removal = [("delete", *args) for args in COPY_REMOVAL]
    assert fake_keyring.calls == [("set", "tarvik-auth", "credentials", text)] + copy_removal
    assert not keyring_store._path.exists() and leftovers(config_dir) == []
    assert debug_log() == []


def test_an_older_file_that_will_not_go_is_logged_and_passed_over(keyring_store, fake_keyring, debug_log):
    keyring_store._path.mkdir()  # something in the way: no file can be removed there
    assert keyring_store._save(RECORD) is None
    assert json.loads(fake_keyring.entry) == RECORD and keyring_store._path.is_dir()
    ((level, message, (error,)),) = debug_log()
    assert (level, message) == ("DEBUG", "删除旧的加密凭证文件失败: %s") and isinstance(error, OSError)


@pytest.mark.parametrize(
    "trouble, message",
    [("block", WRITE_TIMEOUT), ("no-keyring", None), (RuntimeError("locked collection"), WRITE_FAILED)],
    ids=["timeout", "no-back-end", "keyring-error"],
)
def test_keyring_trouble_moves_the_write_to_the_file(keyring_store, fake_keyring, config_dir, debug_log, trouble,
                                                      message):
    if trouble == "no-keyring":
        trouble = fake_keyring.errors.NoKeyringError("no back-end")
    fake_keyring.trouble["set"] = trouble
    assert keyring_store._save(RECORD) is None
    assert file_record(config_dir) == RECORD
    assert mode(keyring_store._path) == shown_mode(0o600)
    assert leftovers(config_dir) == []
    # Only a refused write removes the keyring's entry: a timed-out one may still land, no back-end holds nothing.
    assert [call[0] for call in fake_keyring.calls] == ["set"] + (["delete"] if message == WRITE_FAILED else [])
    if message is None:
        assert debug_log() == []
    else:
        arg = FAST_TIMEOUT if trouble == "block" else trouble
        assert debug_log() == [("DEBUG", message, (arg,))]


@pytest.mark.parametrize(
    "outcome, message",
    [
        ((None, "timeout"), "Keychain 写入超时（3s），降级到文件存储"),
        (("ignored", "ok"), None),
        (ValueError("boom"), "Keychain 写入失败，降级到文件存储: boom"),
    ],
)
def test_outcome_of_the_bounded_call(lockbox, keyring_store, fake_keyring, config_dir, monkeypatch, caplog,
                                     debug_log, outcome, message):
    # With a stand-in for the bounded call: what it is asked to run, and the messages with the real limit.
    monkeypatch.setattr(lockbox, "_KEYRING_TIMEOUT", 3)
    calls = []

    def bounded(fn, *args):
        calls.append((fn, args))
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    monkeypatch.setattr(lockbox, "_keyring_call", bounded)
    keyring_store._save({})
    # A refused write is followed by the bounded removal of the keyring's older entry; its failure goes unseen.
    # A write it took, on Windows by the removal of the back-end's copy of the record it replaced.
    removals = [("tarvik-auth", "credentials")] if isinstance(outcome, Exception) else []
    removals += COPY_REMOVAL if outcome == ("ignored", "ok") else []
    removal = [(fake_keyring.delete_password, args) for args in removals]
    assert calls == [(fake_keyring.set_password, ("tarvik-auth", "credentials", "{}"))] + removal
    assert [r.getMessage() for r in caplog.records] == ([message] if message else [])
    assert keyring_store._path.exists() is (message is not None)


def test_interrupt_from_the_keyring_propagates(lockbox, keyring_store, monkeypatch):
    def interrupted(fn, *args):
        raise KeyboardInterrupt

    monkeypatch.setattr(lockbox, "_keyring_call", interrupted)
    with pytest.raises(KeyboardInterrupt):
        keyring_store._save({})
    assert not keyring_store._path.exists()


def test_file_store_never_calls_the_keyring(file_store, fake_keyring):
    file_store._save(RECORD)
    file_store._save({})
    assert fake_keyring.calls == []
    assert file_record(file_store.base_dir) == {}


@pytest.fixture
def saved(file_store):
    """A store whose file already holds RECORD, and that file's bytes."""
    file_store._save(RECORD)
    return file_store, file_store._path.read_bytes()


@pytest.fixture
def open_umask():
    old = os.umask(0)
    yield
    os.umask(old)


# The bits of open's flags that say read, write or both (Windows has the same values, but no O_ACCMODE).
ACCESS_MODE = getattr(os, "O_ACCMODE", os.O_RDONLY | os.O_WRONLY | os.O_RDWR)


def os_with(**functions):
    """The module's `os` as a host may substitute it: the real one, with some functions replaced."""
    return types.SimpleNamespace(**{**vars(os), **functions})


def test_write_replaces_the_file_privately(lockbox, saved, monkeypatch, open_umask):
    store, _ = saved
    store._path.chmod(0o644)
    seen = []

    def watching_open(path, flags, permissions=0o777):
        fd = os.open(path, flags, permissions)
        if os.path.isdir(path):  # the directory, opened to be synced after the rename
            return fd
        # The new file before a byte is written: beside the old one, owner-only although the umask is 0,
        # opened for writing alone, and the old one still whole.
        (name,) = leftovers(store.base_dir)
        new = store.base_dir / name
        seen.append((mode(new), os.path.samestat(os.fstat(fd), os.stat(new)), flags & ACCESS_MODE,
                     file_record(store.base_dir)))
        # A hidden name in the same directory, so that a crash leaves nothing that looks like a credential file.
        assert pathlib.Path(path).parent == store.base_dir
        assert re.fullmatch(r"\.credentials\.bin\.\w+\.tmp", name), name
        return fd

    monkeypatch.setattr(lockbox, "os", os_with(open=watching_open))
    store._save({"new": True})
    assert seen == [(shown_mode(0o600), True, os.O_WRONLY, RECORD)]
    assert (file_record(store.base_dir), mode(store._path), leftovers(store.base_dir)) == (
        {"new": True}, shown_mode(0o600), [])


@pytest.mark.parametrize("clashes", [2, None], ids=["two-names-taken", "every-name-taken"])
def test_a_taken_name_is_passed_over_a_bounded_number_of_times(lockbox, saved, monkeypatch, clashes):
    store, old = saved
    tried, raised = [], []

    def crowded_open(path, *args):
        if os.path.isdir(path):
            return os.open(path, *args)
        tried.append(path)
        if clashes is None or len(tried) <= clashes:
            raised.append(FileExistsError(errno.EEXIST, "File exists", str(path)))
            raise raised[-1]
        return os.open(path, *args)

    monkeypatch.setattr(lockbox, "os", os_with(open=crowded_open))
    if clashes is None:
        with pytest.raises(FileExistsError) as info:
            store._save({"new": True})
        assert info.value is raised[-1] and 1 < len(tried) <= 1000
        assert store._path.read_bytes() == old
    else:
        store._save({"new": True})
        assert len(tried) == clashes + 1 and file_record(store.base_dir) == {"new": True}
    assert len(set(tried)) == len(tried) and leftovers(store.base_dir) == []


def test_failing_encrypt_leaves_the_old_file(saved):
    store, old = saved
    error = ValueError("cipher failed")

    def encrypt(text):
        raise error

    store._crypto = types.SimpleNamespace(encrypt=encrypt)
    with pytest.raises(ValueError) as info:
        store._save({"new": True})
    assert info.value is error
    assert (store._path.read_bytes(), leftovers(store.base_dir)) == (old, [])


def is_open(fd):
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True


def open_fds():
    """The process's open descriptors: Linux lists them in /proc. Elsewhere (Windows; and under Wine, /proc is the
    Linux process's) each of the first thousand is asked, as a new descriptor takes the lowest free number."""
    if sys.platform.startswith("linux"):
        return sorted(os.listdir("/proc/self/fd"))
    return [fd for fd in range(1024) if is_open(fd)]


# The mode is set through the descriptor on POSIX, by name on Windows.
SET_MODE = "chmod" if sys.platform == "win32" else "fchmod"


@pytest.mark.parametrize(
    "failing",
    [("open",), ("write",), ("fsync",), ("close",), (SET_MODE,), ("replace",), ("write", "close"),
     ("replace", "unlink"), ("write", "close!"), ("replace", "unlink!")],
    ids="+".join,
)
def test_failure_at_any_write_step_leaves_the_old_file(lockbox, saved, monkeypatch, failing):
    # Each step in `failing` fails, with an interrupt where it is marked "!"; the first one's error, the very
    # object, is the one that reaches the caller, unless the clean-up is interrupted: an interrupt goes on.
    store, old = saved
    errors = {
        step.rstrip("!"): KeyboardInterrupt() if step.endswith("!") else OSError(errno.EIO, f"{step} failed")
        for step in failing
    }
    reported = next((step for step in errors if isinstance(errors[step], KeyboardInterrupt)), failing[0])

    def failing_step(step):
        real = getattr(os, step)

        def fail(*args, **kwargs):
            if step == "close":
                real(*args)  # a late write error: the descriptor is gone all the same
            raise errors[step]

        return fail

    monkeypatch.setattr(lockbox, "os", os_with(**{step: failing_step(step) for step in errors}))
    before = open_fds()
    with pytest.raises(BaseException) as info:
        store._save({"new": True})
    assert info.value is errors[reported]
    assert store._path.read_bytes() == old
    # Only a temporary file that could not be removed stays behind, under its hidden name.
    assert len(leftovers(store.base_dir)) == ("unlink" in errors)
    assert open_fds() == before
    monkeypatch.setattr(lockbox, "os", os)
    assert store.load() == RECORD


def test_short_writes_all_land_before_fsync(lockbox, saved, monkeypatch):
    store, _ = saved
    synced = []

    def trickling_write(fd, data):
        return os.write(fd, bytes(data[:7]))

    def watching_fsync(fd):
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            return os.fsync(fd)
        (name,) = leftovers(store.base_dir)
        synced.append((store.base_dir / name).read_bytes())
        os.fsync(fd)

    monkeypatch.setattr(lockbox, "os", os_with(write=trickling_write, fsync=watching_fsync))
    record = {"new": True, "pad": "x" * 100}
    store._save(record)
    assert synced == [store._path.read_bytes()]
    assert file_record(store.base_dir) == record


def test_vanished_directory_is_not_recreated(saved):
    store, _ = saved
    shutil.rmtree(store.base_dir)
    with pytest.raises(FileNotFoundError):
        store._save(RECORD)
    assert not store.base_dir.exists()


def test_no_temporary_files_pile_up(file_store):
    for i in range(5):
        file_store._save({"round": i})
    assert (file_store.load(), leftovers(file_store.base_dir)) == ({"round": 4}, [])
