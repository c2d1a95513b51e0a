"""save_session, save_token, remove_token and clear: read-modify-write of the whole record."""

import datetime as real_datetime
import errno
import threading
import time
import types
from pathlib import Path

import pytest
from lockbox_support import FAST_TIMEOUT

SESSION = {"session_id": "s1", "email": "a@example.com", "session_expires_at": "2024-06-01T00:00:00+00:00"}
TOKEN = {"jwt": "j", "expires_at": "2024-05-01T12:01:30+00:00", "saved_at": 1714564800}
TOKENS = {"billing": TOKEN, "search": {**TOKEN, "jwt": "j2"}}


class Spy:
    """Records the calls of one of the store's methods, passing them on to the real one."""

    def __init__(self, store, name):
        self.real = getattr(store, name)
        self.calls = []
        setattr(store, name, self)

    def __call__(self, *args):
        self.calls.append(args)
        return self.real(*args)


@pytest.fixture
def store(file_store):
    """A file store whose load and _save are watched."""
    file_store.load_spy = Spy(file_store, "load")
    file_store.save_spy = Spy(file_store, "_save")
    return file_store


def stored(store):
    return store.load_spy.real()


def seed(store, record):
    store.save_spy.real(record)


# Stored record, new (session_id, email), whether the tokens are dropped.
SESSION_CASES = {
    "same-login": ({**SESSION, "tokens": TOKENS}, ("s1", "a@example.com"), False),
    "new-session-id": ({**SESSION, "tokens": TOKENS}, ("s2", "a@example.com"), True),
    "new-email": ({**SESSION, "tokens": TOKENS}, ("s1", "b@example.com"), True),
    "email-case-differs": ({**SESSION, "tokens": TOKENS}, ("s1", "A@example.com"), True),
    "stored-id-of-other-type": ({**SESSION, "session_id": 1, "tokens": TOKENS}, ("1", "a@example.com"), True),
    "no-stored-id-new-email": ({"email": "a@example.com", "tokens": TOKENS}, ("s1", "b@example.com"), True),
    "empty-stored-id-new-email": ({"session_id": "", "email": "a", "tokens": TOKENS}, ("s1", "b"), True),
    "null-stored-id-same-email": ({"session_id": None, "email": "a", "tokens": TOKENS}, ("s9", "a"), False),
    "tokens-only": ({"tokens": TOKENS}, ("s9", "z@example.com"), False),
    "empty-stored-email-new-id-empty": ({"session_id": "", "email": "", "tokens": TOKENS}, ("s", "e"), False),
}


@pytest.mark.parametrize("case", list(SESSION_CASES))
def test_save_session_drops_tokens_on_a_change_of_login(store, case):
    before, (session_id, email), dropped = SESSION_CASES[case]
    seed(store, before)
    store.save_session(session_id, email, "later")
    after = stored(store)
    assert after["tokens"] == ({} if dropped else TOKENS)
    assert list(after["tokens"]) == ([] if dropped else ["billing", "search"])
    assert (after["session_id"], after["email"], after["session_expires_at"]) == (session_id, email, "later")


def test_save_session_on_an_empty_store(store):
    assert store.save_session("s1", "a@example.com", "2024-06-01") is None
    after = stored(store)
    assert after == {"session_id": "s1", "email": "a@example.com", "session_expires_at": "2024-06-01", "tokens": {}}
    assert list(after) == ["session_id", "email", "session_expires_at", "tokens"]


def test_save_session_keeps_places_and_unknown_members(store):
    seed(store, {"extra": [1], "tokens": TOKENS, "email": "a", "device_code": "D1"})
    store.save_session("s1", "a", "later")
    after = stored(store)
    assert list(after) == ["extra", "tokens", "email", "device_code", "session_id", "session_expires_at"]
    assert (after["extra"], after["tokens"], after["device_code"]) == ([1], TOKENS, "D1")


@pytest.mark.parametrize(
    "device_code, expected",
    [(None, "D1"), ("", ""), ("D2", "D2")],
    ids=["none-keeps-the-old", "empty-text-is-stored", "new"],
)
def test_save_session_device_code_across_a_new_session(store, device_code, expected):
    seed(store, {**SESSION, "device_code": "D1", "tokens": TOKENS})
    store.save_session("s2", "a@example.com", "later", device_code=device_code)
    after = stored(store)
    assert (after["device_code"], after["tokens"]) == (expected, {})


def test_save_session_carries_a_non_map_tokens_value_over(store):
    seed(store, {**SESSION, "tokens": None})
    store.save_session("s1", "a@example.com", "later")
    assert stored(store)["tokens"] is None


class FixedDatetime(real_datetime.datetime):
    moment = None
    asked = []

    @classmethod
    def now(cls, tz=None):
        cls.asked.append(tz)
        return cls.moment


@pytest.fixture
def clock(lockbox, monkeypatch):
    """Sets the store's clocks: datetime.now and time.time both read the given moment plus `later` seconds."""

    def set_clock(moment, later=0.5):
        monkeypatch.setattr(FixedDatetime, "moment", moment)
        monkeypatch.setattr(FixedDatetime, "asked", [])
        monkeypatch.setattr(lockbox, "datetime", FixedDatetime)
        monkeypatch.setattr(lockbox, "time", types.SimpleNamespace(time=lambda: moment.timestamp() + later))
        return FixedDatetime

    return set_clock


UTC = real_datetime.timezone.utc
MOMENT = real_datetime.datetime(2024, 5, 1, 12, 0, 0, 123456, tzinfo=UTC)
WHOLE_SECOND = MOMENT.replace(microsecond=0)


@pytest.mark.parametrize(
    "moment, expires_in, expires_at",
    [
        (MOMENT, 90, "2024-05-01T12:01:30.123456+00:00"),
        (WHOLE_SECOND, 90, "2024-05-01T12:01:30+00:00"),
        (MOMENT, 0, "2024-05-01T12:00:00.123456+00:00"),
        (MOMENT, -60, "2024-05-01T11:59:00.123456+00:00"),
        (MOMENT, 90.9, "2024-05-01T12:01:30.123456+00:00"),
        (MOMENT, True, "2024-05-01T12:00:01.123456+00:00"),
        (MOMENT, 86400 * 365, "2025-05-01T12:00:00.123456+00:00"),
    ],
    ids=["90", "whole-second", "0", "-60", "float-90.9", "True", "a-year"],
)
def test_save_token_entry(store, clock, moment, expires_in, expires_at):
    fixed = clock(moment)
    assert store.save_token("billing", "jwt-text", expires_in) is None
    entry = stored(store)["tokens"]["billing"]
    assert entry == {"jwt": "jwt-text", "expires_at": expires_at, "saved_at": 1714564800}
    assert list(entry) == ["jwt", "expires_at", "saved_at"] and type(entry["saved_at"]) is int
    assert fixed.asked == [UTC]


def test_save_token_on_an_empty_store_writes_tokens_alone(store):
    store.save_token("billing", "j", 60)
    assert list(stored(store)) == ["tokens"] and list(stored(store)["tokens"]) == ["billing"]


def test_save_token_replaces_one_entry_in_place(store, clock):
    clock(MOMENT)
    seed(store, {**SESSION, "tokens": TOKENS, "tail": 1})
    store.save_token("billing", "new", 60)
    after = stored(store)
    assert list(after) == [*SESSION, "tokens", "tail"]
    assert {k: after[k] for k in SESSION} == SESSION
    assert list(after["tokens"]) == ["billing", "search"]
    assert after["tokens"]["billing"]["jwt"] == "new" and after["tokens"]["search"] == TOKENS["search"]


@pytest.mark.parametrize("expires_in", [10**20, 10**13, -(10**11)], ids=["span", "after-9999", "before-1"])
def test_save_token_out_of_the_calendar(store, expires_in):
    seed(store, {"tokens": TOKENS})
    with pytest.raises(OverflowError):
        store.save_token("billing", "j", expires_in)
    assert len(store.load_spy.calls) == 1
    assert len(store.save_spy.calls) == 0
    assert stored(store) == {"tokens": TOKENS}


def test_save_token_into_a_non_map_tokens_value(store):
    seed(store, {"tokens": None})
    with pytest.raises(TypeError):
        store.save_token("billing", "j", 60)
    assert store.save_spy.calls == []


class Text(str):
    pass


# Calls that must fail before the store is read or written, and what they raise.
BAD_CALLS = [
    ("save_session", (None, "e", "x"), {}, TypeError),
    ("save_session", ("s", Text("e"), "x"), {}, TypeError),
    ("save_session", ("s", "e", None), {}, TypeError),
    ("save_session", ("s", "e", "x", 1), {}, TypeError),
    ("save_session", ("s", "e"), {}, TypeError),
    ("save_session", ("s", "e", "x"), {"device": "d"}, TypeError),
    ("save_token", (None, "j", 1), {}, TypeError),
    ("save_token", ("k", Text("j"), 1), {}, TypeError),
    ("save_token", ("k", "j", "90"), {}, TypeError),
    ("save_token", ("k", "j", None), {}, TypeError),
    ("save_token", ("k", "j", [90]), {}, TypeError),
    ("save_token", ("k", "j", 1j), {}, TypeError),
    ("save_token", ("k", "j", float("inf")), {}, OverflowError),
    # The conversion of expires_in comes before the tests of the texts.
    ("save_token", ("k", None, float("nan")), {}, ValueError),
    ("save_token", ("k", "j"), {}, TypeError),
    ("remove_token", (None,), {}, TypeError),
    ("remove_token", (Text("k"),), {}, TypeError),
    ("remove_token", (), {}, TypeError),
    ("clear", (None,), {}, TypeError),
]


@pytest.mark.parametrize("method, args, kwargs, error", BAD_CALLS)
def test_wrong_arguments_fail_before_any_storage(lockbox, keyring_store, fake_keyring, method, args, kwargs, error):
    load, save = Spy(keyring_store, "load"), Spy(keyring_store, "_save")
    keyring_store._path.write_bytes(b"untouched")
    with pytest.raises(error):
        getattr(keyring_store, method)(*args, **kwargs)
    assert (load.calls, save.calls, fake_keyring.calls) == ([], [], [])
    assert keyring_store._path.read_bytes() == b"untouched"


def test_methods_are_called_through_the_instance(store):
    store.save_session("s", "e", "x")
    store.save_token("k", "j", 1)
    store.remove_token("k")
    assert len(store.load_spy.calls) == 3 and len(store.save_spy.calls) == 3
    assert all(type(args[0]) is dict for args in store.save_spy.calls)


def test_remove_token(store):
    seed(store, {**SESSION, "tokens": {"a": TOKEN, "b": TOKEN, "c": TOKEN}})
    assert store.remove_token("b") is True
    assert stored(store) == {**SESSION, "tokens": {"a": TOKEN, "c": TOKEN}}
    assert list(stored(store)["tokens"]) == ["a", "c"] and list(stored(store))[-1] == "tokens"
    assert store.remove_token("b") is False
    assert len(store.save_spy.calls) == 1
    assert store.remove_token("a") is True and store.remove_token("c") is True
    assert stored(store) == {**SESSION, "tokens": {}}


@pytest.mark.parametrize("record", [None, {}, {"email": "a"}, {"tokens": {"other": TOKEN}}])
def test_remove_token_that_is_not_there_writes_nothing(store, record):
    if record is not None:
        seed(store, record)
    assert store.remove_token("billing") is False
    assert store.save_spy.calls == []


def test_remove_token_from_a_non_map_tokens_value(store):
    seed(store, {"tokens": None})
    with pytest.raises(TypeError):
        store.remove_token("billing")
    assert store.save_spy.calls == []


CLEAR_FAILED = "Keychain 清除失败（可能无存储记录）: %s"


def test_clear_removes_entry_and_file(keyring_store, fake_keyring, config_dir, debug_log):
    fake_keyring.entry = "{}"
    keyring_store._path.write_bytes(b"x")
    (config_dir / ".key").write_bytes(b"k" * 32)
    assert keyring_store.clear() is None
    assert fake_keyring.entries == {} and not keyring_store._path.exists()
    assert sorted(p.name for p in config_dir.iterdir()) == [".key"]
    assert debug_log() == []
    assert keyring_store.load() is None


# What a save killed between writing its temporary file and renaming it leaves, the names the store makes...
LEFTOVERS = [".credentials.bin.0123456789abcdef.tmp", ".credentials.bin.fedcba9876543210.tmp"]
# ...and names that only look like them: not hidden, other digits or another count of them, another file's.
NOT_OURS = [
    "credentials.bin.0123456789abcdef.tmp",
    ".credentials.bin.ABCDEF0123456789.tmp",
    ".credentials.bin.0123456789abcde.tmp",
    ".credentials.bin.0123456789abcdef0.tmp",
    ".credentials.bin.0123456789abcdeg.tmp",
    ".credentials.bin.0123456789abcdef.tmp~",
    ".credentials.bin..tmp",
    "..key.0123456789abcdef.tmp",
    ".notes.bin.0123456789abcdef.tmp",
]


def killed_saves(store):
    """The login under each leftover name, encrypted as a save writes it (the key beside it decrypts it), and
    the look-alikes; the credential file itself holds the login too."""
    blob = store._crypto.encrypt('{"session_id": "s1"}')
    store._path.write_bytes(blob)
    for name in LEFTOVERS + NOT_OURS:
        (store._dir / name).write_bytes(blob)


@pytest.mark.parametrize("which", ["keyring", "file"])
def test_clear_removes_a_killed_saves_leftovers(request, fake_keyring, which):
    store = request.getfixturevalue(f"{which}_store")
    fake_keyring.entry = "{}"
    killed_saves(store)
    assert store.clear() is None
    assert sorted(p.name for p in store._dir.iterdir()) == sorted([".key"] + NOT_OURS)
    assert fake_keyring.entries == ({} if which == "keyring" else {("tarvik-auth", "credentials"): "{}"})


def test_clear_of_a_removed_directory_finds_nothing_to_remove(file_store):
    file_store._dir.rmdir()
    assert file_store.clear() is None


# Generous: the machine is shared, and only the bound itself is the behaviour under test.
SLACK = 2.5


def test_clear_behind_a_hung_keyring_removes_the_files_and_says_so(keyring_store, fake_keyring, lockbox, debug_log):
    """A keyring that never answers costs the logout one time limit: the files go, the entry may stay."""
    fake_keyring.entry = "{}"
    fake_keyring.trouble["delete"] = "block"  # the release the fake waits for comes only at teardown
    killed_saves(keyring_store)
    start = time.monotonic()
    with pytest.raises(TimeoutError) as raised:
        keyring_store.clear()
    assert time.monotonic() - start < FAST_TIMEOUT + SLACK
    assert str(raised.value) == (f"Keychain 在 {FAST_TIMEOUT} 秒内未响应：凭证文件已删除，"
                                 "但 Keychain 中可能仍保留凭证记录")
    assert sorted(p.name for p in keyring_store._dir.iterdir()) == sorted([".key"] + NOT_OURS)
    assert fake_keyring.entry == "{}" and debug_log() == []
    # The abandoned deletion lands once the keyring answers again.
    fake_keyring.release.set()
    deadline = time.monotonic() + 10
    while fake_keyring.entries and time.monotonic() < deadline:
        time.sleep(0.01)
    assert fake_keyring.entries == {}


@pytest.mark.parametrize("trouble", ["not-found", "no-keyring"])
def test_clear_logs_keyring_failures_and_goes_on(keyring_store, fake_keyring, debug_log, trouble):
    if trouble == "no-keyring":
        fake_keyring.trouble["delete"] = fake_keyring.errors.NoKeyringError("no back-end")
    keyring_store._path.write_bytes(b"x")
    for _ in range(2):
        assert keyring_store.clear() is None
        assert not keyring_store._path.exists()
    records = debug_log()
    assert [(level, message) for level, message, _ in records] == [("DEBUG", CLEAR_FAILED)] * 2
    assert all(isinstance(error, RuntimeError) for _, _, (error,) in records)


@pytest.mark.parametrize("error", [SystemExit(2), KeyboardInterrupt()])
def test_clear_with_an_interrupt_inside_the_back_end_goes_on(keyring_store, fake_keyring, monkeypatch, error):
    # It ends the keyring call's own thread, as for every bounded keyring call, and the logout goes on.
    uncaught = []
    monkeypatch.setattr(threading, "excepthook", lambda args: uncaught.append(args.exc_value))
    fake_keyring.trouble["delete"] = error
    keyring_store._path.write_bytes(b"x")
    assert keyring_store.clear() is None
    assert uncaught == [error] and not keyring_store._path.exists()


def test_clear_on_a_file_store_never_calls_the_keyring(file_store, fake_keyring):
    fake_keyring.entry = "{}"
    file_store._save({})
    file_store.clear()
    assert (fake_keyring.calls, file_store._path.exists(), file_store.base_dir.is_dir()) == ([], False, True)


def test_clear_file_removal_error_propagates_after_the_keyring_step(keyring_store, fake_keyring):
    fake_keyring.entry = "{}"
    keyring_store._path.mkdir()  # exists, but cannot be unlinked as a file
    # The platform's refusal, as Python's own unlink meets it: IsADirectoryError on Linux, PermissionError on
    # Windows (which the store retries for a while, as it would a file another process holds open).
    with pytest.raises(OSError) as python:
        keyring_store._path.unlink()
    with pytest.raises(OSError) as ours:
        keyring_store.clear()
    assert (type(ours.value), str(ours.value)) == (type(python.value), str(python.value))
    assert fake_keyring.entries == {}


class UnreadablePath(type(Path())):
    """The credential file's path, with reading it failing as a disk does."""

    def read_bytes(self):
        raise OSError(errno.EIO, "Input/output error", str(self))


UPDATES = {
    "save_session": lambda store: store.save_session("s1", "a@example.com", "2025-01-01T00:00:00+00:00"),
    "save_token": lambda store: store.save_token("deploy", "j3", 60),
    "remove_token": lambda store: store.remove_token("billing"),
}


@pytest.mark.parametrize("update", UPDATES)
@pytest.mark.parametrize("unreadable", ["file", "key"])
def test_an_update_that_cannot_read_the_record_writes_nothing(lockbox, tmp_path, update, unreadable):
    """A record that cannot be read now is no empty record: written over, the login would be lost."""
    store = lockbox.CredentialStore(tmp_path / "store")
    record = {**SESSION, "device_code": "d1", "tokens": TOKENS}
    store._save(record)
    blob = store._path.read_bytes()
    if unreadable == "file":
        store._path = UnreadablePath(store._path)
    else:
        store._crypto = KeyReadFailsOnce(store._crypto)

    with pytest.raises(OSError):
        UPDATES[update](store)

    assert (tmp_path / "store" / "credentials.bin").read_bytes() == blob
    assert lockbox.CredentialStore(tmp_path / "store").load() == record
    if unreadable == "file":
        assert store.load() is None, "load alone answers None and keeps the file"


class KeyReadFailsOnce:
    """The host's cipher, whose first read of its key file fails (and so its first decryption), as when another
    program holds the key file for a moment; from then on it works, so a write after it would succeed."""

    def __init__(self, cipher):
        self.cipher = cipher
        self.failed = False

    def decrypt(self, blob):
        if not self.failed:
            self.failed = True
            raise OSError(errno.EIO, "Input/output error", str(self.cipher.key_path))
        return self.cipher.decrypt(blob)

    def encrypt(self, text):
        return self.cipher.encrypt(text)
