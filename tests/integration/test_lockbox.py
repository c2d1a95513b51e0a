"""The credential store against real keyring back-ends: a running, a hung and a missing Secret Service, and the
Windows credential manager."""

import json
import logging
import threading
import time

import keyring
import keyring.backend
import keyring.backends.fail
import keyring.errors
import pytest

import tarvik.config
from tarvik.auth.storage import lockbox

READ_TIMEOUT = "Keychain 读取超时（%ds），降级到文件存储"
WRITE_TIMEOUT = "Keychain 写入超时（%ds），降级到文件存储"
CLEAR_FAILED = "Keychain 清除失败（可能无存储记录）: %s"
WRITE_FAILED = "Keychain 写入失败，降级到文件存储: %s"
READ_FAILED = "Keychain 读取失败，降级到文件存储: %s"
# Small, but not so small that a loaded machine's D-Bus round trip counts as a hang.
HUNG_TIMEOUT = 0.5
SLACK = 3.0


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A store made without a directory, so that it uses the keyring; its file lives under tmp_path."""
    assert lockbox._KEYRING_AVAILABLE is True
    monkeypatch.setattr(tarvik.config, "CONFIG_DIR", tmp_path / "config")
    store = lockbox.CredentialStore()
    assert store._use_keyring is True
    return store


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger="tarvik.auth.storage")

    def records():
        found = [(r.msg, r.args) for r in caplog.records if r.name == "tarvik.auth.storage"]
        caplog.clear()
        return found

    return records


def entry():
    """The store's entry in the keyring, under the names the store uses."""
    return keyring.get_password(lockbox._KEYRING_SERVICE, lockbox._KEYRING_ACCOUNT)


def test_the_keyring_holds_the_record(system_keyring, store, debug_log):
    store.save_session("s1", "a@example.com", "2024-06-01T00:00:00+00:00")
    assert entry() == (
        '{"session_id": "s1", "email": "a@example.com", "session_expires_at": "2024-06-01T00:00:00+00:00", '
        '"tokens": {}}'
    )
    store.save_token("billing", "jwt-é", 60)
    record = store.load()
    assert record["tokens"]["billing"]["jwt"] == "jwt-é"
    assert entry() == json.dumps(record)
    before = entry()
    assert store.remove_token("billing") is True
    assert json.loads(entry())["tokens"] == {}
    # A removed token is gone from the keyring, not merely from the entry the store reads: the previous record,
    # which keyring's Windows back-end sets aside, is gone too.
    assert before != entry() and system_keyring.secrets() == [entry()]
    assert not store._path.exists()
    assert debug_log() == []

    store.clear()
    assert (entry(), store.load(), system_keyring.secrets(), debug_log()) == (None, None, [], [])
    # Nothing left to delete: the service's own error is logged, and nothing else happens.
    store.clear()
    ((message, (error,)),) = debug_log()
    assert message == CLEAR_FAILED and isinstance(error, keyring.errors.PasswordDeleteError)


@pytest.mark.flaky(reruns=2, only_rerun=["ServiceLost"])  # the daemon, not us
def test_hung_service_falls_back_to_the_file(secret_service, store, debug_log, monkeypatch):
    store.save_session("s1", "a@example.com", "later")
    monkeypatch.setattr(lockbox, "_KEYRING_TIMEOUT", HUNG_TIMEOUT)
    debug_log()
    with secret_service.hung():
        # A token joins the login, which cannot be read: the update gives up after one time limit, writing
        # nothing, rather than replace the login with the token.
        start = time.monotonic()
        with pytest.raises(TimeoutError, match=f"^Keychain 在 {HUNG_TIMEOUT} 秒内未响应，未写入任何数据$"):
            store.save_token("billing", "jwt", 60)
        assert HUNG_TIMEOUT - 0.01 <= time.monotonic() - start < HUNG_TIMEOUT + SLACK
        assert debug_log() == [(READ_TIMEOUT, (HUNG_TIMEOUT,))]
        assert not store._path.exists()
        # A new login replaces the record anyway: it goes to the file.
        start = time.monotonic()
        store.save_session("s2", "a@example.com", "later still")
        assert 2 * HUNG_TIMEOUT - 0.01 <= time.monotonic() - start < 2 * HUNG_TIMEOUT + SLACK
        assert debug_log() == [(READ_TIMEOUT, (HUNG_TIMEOUT,)), (WRITE_TIMEOUT, (HUNG_TIMEOUT,))]
        saved = store.load()
        assert saved == {"session_id": "s2", "email": "a@example.com", "session_expires_at": "later still",
                         "tokens": {}}
        assert debug_log() == [(READ_TIMEOUT, (HUNG_TIMEOUT,))]
        assert lockbox.CredentialStore(store.base_dir).load() == saved

    # Back again: the abandoned write lands, and the service answers at once.
    deadline = time.monotonic() + 10
    while entry() != json.dumps(saved) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert entry() == json.dumps(saved)
    store.save_token("search", "jwt2", 60)
    assert json.loads(entry()) == {**saved, "tokens": {"search": store.load()["tokens"]["search"]}}
    assert not store._path.exists()  # the keyring holds the record again: the file's older one went
    assert debug_log() == []


@pytest.mark.flaky(reruns=2, only_rerun=["ServiceLost"])  # the daemon, not us
def test_a_logout_behind_a_hung_service_leaves_no_login_on_disk(secret_service, store, monkeypatch):
    # The login in the file, as a fallback leaves it, and in the service; and a killed save's temporary file.
    lockbox.CredentialStore(store.base_dir)._save({"session_id": "s1"})
    leftover = store.base_dir / ".credentials.bin.0123456789abcdef.tmp"
    leftover.write_bytes(store._path.read_bytes())
    keyring.set_password(lockbox._KEYRING_SERVICE, lockbox._KEYRING_ACCOUNT, '{"session_id": "s1"}')
    monkeypatch.setattr(lockbox, "_KEYRING_TIMEOUT", HUNG_TIMEOUT)
    before = set(threading.enumerate())
    with secret_service.hung():
        start = time.monotonic()
        with pytest.raises(TimeoutError, match=f"^Keychain 在 {HUNG_TIMEOUT} 秒内未响应：凭证文件已删除"):
            store.clear()
        assert time.monotonic() - start < HUNG_TIMEOUT + SLACK
        assert sorted(p.name for p in store.base_dir.iterdir()) == [".key"]
    # Back again: the abandoned deletion lands (waited for, since a read while it lands may find the item half
    # gone).
    (abandoned,) = set(threading.enumerate()) - before
    abandoned.join(10)
    assert (entry(), store.load()) == (None, None)


def test_a_locked_service_costs_no_login(secret_service, store, debug_log):
    store.save_session("s1", "a@example.com", "later", device_code="dev-1")
    store.save_token("billing", "jwt-1", 60)
    login = entry()
    with secret_service.locked():
        debug_log()
        for update in (lambda: store.save_token("deploy", "jwt-2", 60), lambda: store.remove_token("billing")):
            with pytest.raises(keyring.errors.KeyringLocked):
                update()
            ((message, (error,)),) = debug_log()
            assert message == READ_FAILED and isinstance(error, keyring.errors.KeyringLocked)
            assert not store._path.exists()
        # A new login needs nothing of the one before: it goes to the file, and loads back while the keyring
        # stays locked.
        store.save_session("s2", "b@example.com", "2030-01-01T00:00:00+00:00")
        new = {"session_id": "s2", "email": "b@example.com", "session_expires_at": "2030-01-01T00:00:00+00:00",
               "tokens": {}}
        assert [message for message, _ in debug_log()] == [READ_FAILED, WRITE_FAILED]
        assert store.load() == new
        assert lockbox.CredentialStore(store.base_dir).load() == new
    # Unlocked again: the login that the locked keyring held is whole.
    assert entry() == login
    assert secret_service.secrets() == [login]


def test_no_back_end_works_silently_on_the_file(store, debug_log):
    previous = keyring.get_keyring()
    keyring.set_keyring(keyring.backends.fail.Keyring())
    try:
        assert store.load() is None
        store.save_session("s1", "a@example.com", "later")
        store.save_token("billing", "jwt", 60)
        assert store.load()["session_id"] == "s1"
        assert lockbox.CredentialStore(store.base_dir).load() == store.load()
        assert debug_log() == []
        # clear logs every keyring failure, a missing back-end too.
        store.clear()
        ((message, (error,)),) = debug_log()
        assert message == CLEAR_FAILED and isinstance(error, keyring.errors.NoKeyringError)
        assert (store._path.exists(), store.load()) == (False, None)
    finally:
        keyring.set_keyring(previous)


class SizeLimited(keyring.backend.KeyringBackend):
    """The real back-end behind the Windows credential manager's limit: a password whose UTF-16 form is longer
    than 2,560 bytes is refused with an OSError (there, CredWrite fails with error 1783); the rest passes.

    On Windows itself the credential manager refuses such a password on its own; Wine's accepts it (a
    5,000-character one was), so there too the real back-end is wrapped, for the store's path of a record
    too large for the keyring."""

    @keyring.backend.properties.classproperty
    def priority(cls):
        raise RuntimeError("a test stand-in: only keyring.set_keyring puts it in place")

    def __init__(self, real):
        super().__init__()
        self.real = real

    def get_password(self, service, username):
        return self.real.get_password(service, username)

    def set_password(self, service, username, password):
        if len(password.encode("utf-16-le")) > 2560:
            raise OSError(1783, "CredWrite: The stub received bad data.")
        self.real.set_password(service, username, password)

    def delete_password(self, service, username):
        self.real.delete_password(service, username)


LARGE_JWT = "eyJhbGciOiJSUzI1NiJ9." + "s" * 1400  # a record holding it is past the limit


def test_refused_write_leaves_no_older_record_in_front_of_the_file(system_keyring, store, debug_log):
    keyring.set_keyring(SizeLimited(keyring.get_keyring()))  # the fixture puts the previous back-end back
    store.save_session("s1", "a@example.com", "later")
    assert json.loads(entry())["session_id"] == "s1"
    store.save_token("billing", LARGE_JWT, 60)
    ((message, (error,)),) = debug_log()
    assert message == WRITE_FAILED and isinstance(error, OSError)
    # The keyring's older record is gone; the newer one comes from the file.
    assert (entry(), system_keyring.secrets()) == (None, [])
    record = store.load()
    assert (record["session_id"], record["tokens"]["billing"]["jwt"]) == ("s1", LARGE_JWT)
    assert lockbox.CredentialStore(store.base_dir).load() == record


@pytest.mark.parametrize("where", ["keyring", "file"], ids=["first-login-in-the-keyring", "first-login-in-the-file"])
def test_a_second_login_drops_every_cached_token(system_keyring, store, debug_log, where):
    keyring.set_keyring(SizeLimited(keyring.get_keyring()))  # the fixture puts the previous back-end back
    store.save_session("s1", "a@example.com", "later")
    store.save_token("billing", "jwt-a", 60)
    # The same login again keeps its tokens.
    store.save_session("s1", "a@example.com", "later still")
    assert list(json.loads(entry())["tokens"]) == ["billing"]
    if where == "file":
        store.save_token("search", LARGE_JWT, 60)
        assert (entry(), list(store.load()["tokens"])) == (None, ["billing", "search"])
        assert [message for message, _ in debug_log()] == [WRITE_FAILED]

    before = entry()
    store.save_session("s2", "b@example.com", "2030-01-01T00:00:00+00:00", device_code="dev-b")
    record = {"session_id": "s2", "email": "b@example.com", "session_expires_at": "2030-01-01T00:00:00+00:00",
              "tokens": {}, "device_code": "dev-b"}
    # The keyring serves the new record (it fits again), and holds nothing else: no record of the first login
    # set aside, and no file.
    assert (store.load(), entry(), debug_log()) == (record, json.dumps(record), [])
    assert system_keyring.secrets() == [json.dumps(record)] and not store._path.exists()
    store.save_token("billing", "jwt-b", 60)
    assert {name: token["jwt"] for name, token in store.load()["tokens"].items()} == {"billing": "jwt-b"}
    assert not any("a@example.com" in secret or "jwt-a" in secret for secret in system_keyring.secrets())


def large_first_login(store):
    store.save_session("s1", "a@example.com", "later", device_code="D" * 1300)
    store.save_token("billing", "jwt-a", 60)
    store.save_session("s2", "b@example.com", "later", device_code="dev-b")


def large_token_removed(store):
    store.save_session("s1", "a@example.com", "later")
    store.save_token("billing", LARGE_JWT, 60)
    store.remove_token("billing")


@pytest.mark.flaky(reruns=2, only_rerun=["ServiceLost"])  # the daemon, not us
@pytest.mark.parametrize("stumble", ["entry-removed-by-hand", "service-hung"])
@pytest.mark.parametrize("history", [large_first_login, large_token_removed])
def test_an_older_record_never_comes_back(system_keyring, store, debug_log, monkeypatch, history, stumble):
    """The record went to the file once, and the keyring took the next one: when the keyring then holds nothing
    or does not answer, load finds nothing, not the older record from the file or a copy set aside."""
    if stumble == "service-hung" and not hasattr(system_keyring, "hung"):
        pytest.skip("only the Secret Service daemon can be made to hang here")
    keyring.set_keyring(SizeLimited(keyring.get_keyring()))  # the fixture puts the previous back-end back
    history(store)
    newest = json.loads(entry())
    assert store.load() == newest and "s" * 1300 not in entry()
    assert system_keyring.secrets() == [entry()] and not store._path.exists()
    if stumble == "entry-removed-by-hand":
        system_keyring.remove_entry_by_hand()
        assert (store.load(), system_keyring.secrets()) == (None, [])
    else:
        monkeypatch.setattr(lockbox, "_KEYRING_TIMEOUT", HUNG_TIMEOUT)
        debug_log()
        with system_keyring.hung():
            assert store.load() is None
        assert debug_log() == [(READ_TIMEOUT, (HUNG_TIMEOUT,))]
