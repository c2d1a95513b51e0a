"""A keyring that refuses the record (the Windows credential manager's size limit): the record goes to the file,
and the keyring's older entry is removed so that load never serves it in front of the file. Once the keyring
takes the record again, the file goes, and so does the copy that the Windows back-end sets aside: neither
may serve an older record when the keyring stumbles."""

import errno
import json
import os
import threading
import time
import types

import keyring
import pytest
from lockbox_support import FAST_TIMEOUT, WindowsCredentialManager, file_record

WRITE_FAILED = "Keychain 写入失败，降级到文件存储: %s"
LATER = "2026-12-31T00:00:00+00:00"
SLACK = 1.5


def jwt(name, size):
    return f"eyJhbGciOiJSUzI1NiJ9.{name}." + "s" * size


@pytest.fixture
def windows(lockbox, monkeypatch):
    """The Windows stand-in as the keyring package's back-end, reached through the module's real `keyring`, on a
    platform that says Windows."""
    monkeypatch.setattr(lockbox, "sys", types.SimpleNamespace(platform="win32"))
    monkeypatch.setattr(lockbox, "keyring", keyring)
    monkeypatch.setattr(lockbox, "_KEYRING_AVAILABLE", True)
    previous = keyring.get_keyring()
    backend = WindowsCredentialManager()
    keyring.set_keyring(backend)
    yield backend
    if backend.gate is not None:
        backend.gate.set()
    keyring.set_keyring(previous)


@pytest.fixture
def store(lockbox, windows, config_dir):
    return lockbox.CredentialStore()


def refusals(debug_log):
    """How many debug messages so far, each checked to be a refused write with the keyring's OSError."""
    logged = debug_log()
    assert all(msg == WRITE_FAILED and isinstance(arg, OSError) for _, msg, (arg,) in logged), logged
    return len(logged)


@pytest.mark.parametrize("device_code", [None, "D" * 1300], ids=["small-login", "login-over-the-limit"])
def test_large_token_then_another_login(store, windows, debug_log, device_code):
    store.save_session("s-alice", "alice@example.com", LATER)
    assert json.loads(windows.entry)["session_id"] == "s-alice" and not store._path.exists()

    large = jwt("alice-billing", 1400)
    store.save_token("billing", large, 3600)
    assert store.load()["tokens"]["billing"]["jwt"] == large
    assert windows.entry is None

    store.save_session("s-bob", "bob@example.com", LATER, device_code)
    bob = {"session_id": "s-bob", "email": "bob@example.com", "session_expires_at": LATER, "tokens": {}}
    if device_code is not None:
        bob["device_code"] = device_code
    assert store.load() == bob
    assert refusals(debug_log) == (2 if device_code else 1)


def test_tokens_in_a_row_removal_and_shrinking_back(store, windows, config_dir, debug_log):
    store.save_session("s1", "alice@example.com", LATER)
    tokens = {key: jwt(key, 600) for key in ("billing", "deploy", "search")}
    saved = {}
    for key, value in tokens.items():
        windows.calls.clear()
        store.save_token(key, value, 3600)
        calls = list(windows.calls)
        saved[key] = value
        assert {k: v["jwt"] for k, v in store.load()["tokens"].items()} == saved
    # The first token still fitted; from the second on the record is refused, written to the file, and the
    # keyring's entry removed (or found gone): three keyring calls per save_token.
    assert (windows.entry, calls) == (None, ["get", "set", "delete"])
    assert refusals(debug_log) == 2

    assert store.remove_token("deploy") is True
    assert list(store.load()["tokens"]) == ["billing", "search"]
    assert store.remove_token("search") is True
    # Back under the limit: the keyring takes the record again, and serves what was saved last.
    latest = store.load()
    assert list(latest["tokens"]) == ["billing"] and windows.entry == json.dumps(latest)
    # The file's older record went with that write, and so did the copy the back-end set aside.
    assert not (config_dir / "credentials.bin").exists() and windows.copy is None
    assert refusals(debug_log) == 3


def test_a_hung_removal_costs_one_time_limit_and_loses_nothing(store, windows, debug_log):
    store.save_session("s1", "alice@example.com", LATER)
    windows.gate = threading.Event()
    large = jwt("billing", 1400)
    start = time.monotonic()
    store.save_token("billing", large, 3600)
    assert FAST_TIMEOUT - 0.01 <= time.monotonic() - start < FAST_TIMEOUT + SLACK
    assert refusals(debug_log) == 1  # the timed-out removal adds no message

    # The abandoned removal lands once the keyring answers; then the file's newer record is what load gives.
    windows.gate.set()
    deadline = time.monotonic() + 10
    while windows.entry is not None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert store.load()["tokens"]["billing"]["jwt"] == large


def test_a_failed_file_write_leaves_the_keyring_entry(lockbox, store, windows, monkeypatch):
    store.save_session("s1", "alice@example.com", LATER)
    before = windows.entry
    windows.calls.clear()
    error = OSError(errno.ENOSPC, "No space left on device")

    def replace(*args):
        raise error

    monkeypatch.setattr(lockbox, "os", types.SimpleNamespace(**{**vars(os), "replace": replace}))
    with pytest.raises(OSError) as info:
        store.save_token("billing", jwt("billing", 1400), 3600)
    assert info.value is error
    # The older record is the newest that exists anywhere: it stays where load finds it.
    assert "delete" not in windows.calls and windows.entry == before
    assert store.load() == json.loads(before)


def second_login_after_a_large_first(store):
    store.save_session("s-alice", "alice@example.com", LATER, "D" * 1300)
    store.save_session("s-bob", "bob@example.com", LATER, "dev-bob")


def large_token_removed(store):
    store.save_session("s-alice", "alice@example.com", LATER)
    store.save_token("billing", jwt("billing", 1400), 3600)
    store.remove_token("billing")


def read_times_out(lockbox, windows, monkeypatch):
    gate = threading.Event()
    monkeypatch.setattr(windows, "get_password", lambda service, username: gate.wait(30))
    return gate


def read_fails(lockbox, windows, monkeypatch):
    def get_password(service, username):
        raise OSError(1312, "CredRead: A specified logon session does not exist.")

    monkeypatch.setattr(windows, "get_password", get_password)


def entry_lost(lockbox, windows, monkeypatch):
    del windows.targets["tarvik-auth"]  # as a user removes it in the credential manager


@pytest.mark.parametrize("stumble", [read_times_out, read_fails, entry_lost])
@pytest.mark.parametrize("history", [second_login_after_a_large_first, large_token_removed])
def test_an_older_record_never_comes_back(lockbox, store, windows, monkeypatch, history, stumble):
    """The record went to the file once; the keyring took the next one. When the keyring then stumbles, load
    finds nothing rather than the record the file or the set-aside copy held."""
    history(store)
    newest = windows.entry
    assert store.load() == json.loads(newest) and len(newest.encode("utf-16-le")) <= windows.LIMIT
    assert (store._path.exists(), windows.copy) == (False, None)
    gate = stumble(lockbox, windows, monkeypatch)
    try:
        assert store.load() is None
    finally:
        if gate is not None:
            gate.set()


def test_the_set_aside_copy_goes_only_on_windows(lockbox, store, windows, monkeypatch):
    store.save_session("s-alice", "alice@example.com", LATER)
    store.save_session("s-bob", "bob@example.com", LATER)
    # One removal after the write, by the copy's own target name (the back-end's delete takes the targets of that
    # name and account only).
    assert windows.copy is None and windows.calls[-2:] == ["set", "delete"]
    monkeypatch.setattr(lockbox, "sys", types.SimpleNamespace(platform="linux"))
    windows.calls.clear()
    store.save_session("s-carol", "carol@example.com", LATER)
    assert windows.calls == ["get", "set"] and json.loads(windows.copy)["session_id"] == "s-bob"


def test_the_removal_of_the_copy_is_bounded_and_silent(lockbox, store, windows, debug_log):
    store.save_session("s-alice", "alice@example.com", LATER)
    windows.gate = threading.Event()
    start = time.monotonic()
    store.save_session("s-bob", "bob@example.com", LATER)
    assert FAST_TIMEOUT - 0.01 <= time.monotonic() - start < FAST_TIMEOUT + SLACK
    assert json.loads(windows.entry)["session_id"] == "s-bob" and debug_log() == []
    windows.gate.set()
