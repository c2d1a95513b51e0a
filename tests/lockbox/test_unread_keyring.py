"""A keyring that could not be read is no empty keyring: an update that keeps the rest of the login (save_token,
remove_token) raises and writes nothing when the file gives no record either, where it would otherwise replace
the whole login with one token, or answer False for a token that stays."""

import json

import keyring.errors
import pytest
from lockbox_support import FAST_TIMEOUT

LOGIN = {
    "session_id": "s1",
    "email": "a@example.com",
    "session_expires_at": "2026-06-30T00:00:00+00:00",
    "tokens": {"billing": {"jwt": "j1", "expires_at": "2026-06-30T01:00:00+00:00", "saved_at": 1782777600}},
    "device_code": "d1",
}
READ_FAILED = "Keychain 读取失败，降级到文件存储: %s"
READ_TIMED_OUT = "Keychain 读取超时（%ds），降级到文件存储"

UPDATES = {
    "save_token": lambda store: store.save_token("deploy", "j2", 3600),
    "remove_token": lambda store: store.remove_token("billing"),
}


def unreadable(fake_keyring, how):
    """Makes the keyring's read fail as `how` says; the exception the caller must see, or None for a time-out."""
    if how == "times-out":
        fake_keyring.trouble["get"] = "block"
        return None
    error = keyring.errors.KeyringLocked("Failed to unlock the collection!")
    fake_keyring.trouble["get"] = error
    return error


@pytest.fixture
def login_in_keyring(keyring_store, fake_keyring):
    """The login in the keyring and no file, as a successful keyring write leaves it."""
    fake_keyring.entry = json.dumps(LOGIN)
    writes = []
    real_save = keyring_store._save
    keyring_store._save = lambda data: (writes.append(data), real_save(data))[1]
    keyring_store.writes = writes
    return keyring_store


@pytest.mark.parametrize("update", UPDATES)
@pytest.mark.parametrize("how", ["raises", "times-out"])
def test_an_update_over_an_unread_keyring_raises_and_writes_nothing(
    login_in_keyring, fake_keyring, debug_log, update, how
):
    store = login_in_keyring
    error = unreadable(fake_keyring, how)
    with pytest.raises(Exception) as raised:
        UPDATES[update](store)
    if error is not None:
        assert raised.value is error
        assert debug_log() == [("DEBUG", READ_FAILED, (error,))]
    else:
        assert type(raised.value) is TimeoutError
        assert str(raised.value) == f"Keychain 在 {FAST_TIMEOUT} 秒内未响应，未写入任何数据"
        assert debug_log() == [("DEBUG", READ_TIMED_OUT, (FAST_TIMEOUT,))]
    assert store.writes == [] and [op for op, *_ in fake_keyring.calls] == ["get"]
    assert fake_keyring.entry == json.dumps(LOGIN) and not store._path.exists()
    # load alone still answers as it always has: nothing it could read.
    assert store.load() is None


@pytest.mark.parametrize("how", ["raises", "times-out"])
def test_a_login_goes_to_the_file_while_the_keyring_is_locked(login_in_keyring, fake_keyring, how):
    """A new login replaces the record anyway: it must succeed while the keyring refuses reads and writes alike.
    The earlier device code and tokens, which could not be read, are not carried over."""
    store = login_in_keyring
    unreadable(fake_keyring, how)
    fake_keyring.trouble["set"] = fake_keyring.trouble["delete"] = keyring.errors.KeyringLocked("locked")
    assert store.save_session("s2", "a@example.com", "2026-12-31T00:00:00+00:00") is None
    new = {"session_id": "s2", "email": "a@example.com", "session_expires_at": "2026-12-31T00:00:00+00:00"}
    assert store.load() == {**new, "tokens": {}}
    assert fake_keyring.entry == json.dumps(LOGIN)


# What the keyring's read meets that is an answer, not a failure to read: the update goes on from it.
ANSWERS = {
    "no-back-end": lambda fake: fake.trouble.__setitem__("get", fake.errors.NoKeyringError("no back-end")),
    "undecodable-text": lambda fake: setattr(fake, "entry", "{not json"),
    "not-an-object": lambda fake: setattr(fake, "entry", "[1, 2]"),
}


@pytest.mark.parametrize("answer", ANSWERS)
def test_an_update_goes_on_over_a_keyring_that_answered_no_login(keyring_store, fake_keyring, answer):
    ANSWERS[answer](fake_keyring)
    assert keyring_store.remove_token("billing") is False
    keyring_store.save_token("deploy", "j2", 3600)
    fake_keyring.trouble.pop("get", None)
    assert list(keyring_store.load()) == ["tokens"]


@pytest.mark.parametrize("how", ["raises", "times-out"])
def test_the_file_answers_behind_an_unread_keyring(keyring_store, fake_keyring, lockbox, how):
    """A record in the file (a refused write put it there) is what the update goes on from; the keyring refuses
    the writes as well, so that each update finds the file that the one before it wrote."""
    lockbox.CredentialStore(keyring_store._dir)._save(LOGIN)
    unreadable(fake_keyring, how)
    fake_keyring.trouble["set"] = keyring.errors.KeyringLocked("locked")
    assert keyring_store.remove_token("billing") is True
    keyring_store.save_token("deploy", "j2", 3600)
    fake_keyring.trouble.clear()
    assert fake_keyring.entry is None
    after = keyring_store.load()
    assert {k: v for k, v in after.items() if k != "tokens"} == {k: v for k, v in LOGIN.items() if k != "tokens"}
    assert list(after["tokens"]) == ["deploy"]


@pytest.mark.parametrize("update", UPDATES)
def test_a_file_of_null_behind_an_unread_keyring_is_no_record(keyring_store, fake_keyring, lockbox, update):
    lockbox.CredentialStore(keyring_store._dir)._save({})
    keyring_store._path.write_bytes(keyring_store._crypto.encrypt("null"))
    error = unreadable(fake_keyring, "raises")
    with pytest.raises(type(error)):
        UPDATES[update](keyring_store)
    assert fake_keyring.entry is None and keyring_store._crypto.decrypt(keyring_store._path.read_bytes()) == "null"
