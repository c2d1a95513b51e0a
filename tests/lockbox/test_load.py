"""load: the keyring first, the file second; a file whose content does not read back is removed."""

import errno
import json
import os
from pathlib import Path

import pytest
from cryptography.exceptions import InvalidTag
from lockbox_support import FAST_TIMEOUT

READ_TIMEOUT = "Keychain 读取超时（%ds），降级到文件存储"
READ_FAILED = "Keychain 读取失败，降级到文件存储: %s"
IN_FILE = {"session_id": "from-file", "tokens": {}}


@pytest.fixture
def file_beside(lockbox, keyring_store, config_dir):
    """Puts IN_FILE into the keyring store's credential file, as an earlier fallback would have."""
    lockbox.CredentialStore(config_dir)._save(IN_FILE)
    return keyring_store._path



def not_a_record(kind):
    return TypeError(f"credential record must be a JSON object or null, not {kind}")


# Keyring situations: (entry or trouble, result, what is logged, whether the file is read). What is logged
# is the message and the type of its argument, or an exception whose type and text the argument must have.
KEYRING_CASES = {
    "record": ('{"session_id": "k", "tokens": {}}', {"session_id": "k", "tokens": {}}, None, False),
    "json-null": ("null", None, None, False),
    "empty-text": ("", IN_FILE, None, True),
    "no-entry": (None, IN_FILE, None, True),
    "not-json": ("{oops", IN_FILE, (READ_FAILED, json.JSONDecodeError), True),
    "json-array": ("[1, 2]", IN_FILE, (READ_FAILED, not_a_record("list")), True),
    "json-string": ('"text"', IN_FILE, (READ_FAILED, not_a_record("str")), True),
    "json-number": ("3", IN_FILE, (READ_FAILED, not_a_record("int")), True),
    "json-true": ("true", IN_FILE, (READ_FAILED, not_a_record("bool")), True),
    "timeout": ("block", IN_FILE, (READ_TIMEOUT, int), True),
    "no-back-end": ("no-keyring", IN_FILE, None, True),
    "keyring-error": (RuntimeError("locked"), IN_FILE, (READ_FAILED, RuntimeError), True),
}


@pytest.mark.parametrize("case", list(KEYRING_CASES))
def test_keyring_then_file(keyring_store, fake_keyring, file_beside, debug_log, case):
    situation, expected, logged, reads_file = KEYRING_CASES[case]
    if situation == "block" or isinstance(situation, Exception):
        fake_keyring.trouble["get"] = situation
    elif situation == "no-keyring":
        fake_keyring.trouble["get"] = fake_keyring.errors.NoKeyringError("no back-end")
    elif situation is not None:
        fake_keyring.entry = situation
    if not reads_file:
        # A file that would be removed if it were read at all.
        file_beside.write_bytes(b"damaged")

    assert keyring_store.load() == expected
    assert file_beside.exists()
    assert fake_keyring.calls == [("get", "tarvik-auth", "credentials")]  # never written back
    records = debug_log()
    if logged is None:
        assert records == []
    else:
        ((level, message, (arg,)),) = records
        assert (level, message) == ("DEBUG", logged[0])
        if situation == "block":
            assert arg == FAST_TIMEOUT
        elif isinstance(logged[1], Exception):
            assert (type(arg), str(arg)) == (type(logged[1]), str(logged[1]))
        else:
            assert isinstance(arg, logged[1])
            assert arg is situation or not isinstance(situation, Exception)


def test_timeout_message_with_the_real_limit(lockbox, keyring_store, fake_keyring, monkeypatch, caplog, debug_log):
    monkeypatch.setattr(lockbox, "_KEYRING_TIMEOUT", 3)
    calls = []

    def bounded(fn, *args):
        calls.append((fn, args))
        return None, "timeout"

    monkeypatch.setattr(lockbox, "_keyring_call", bounded)
    assert keyring_store.load() is None
    assert calls == [(fake_keyring.get_password, ("tarvik-auth", "credentials"))]
    assert [r.getMessage() for r in caplog.records] == ["Keychain 读取超时（3s），降级到文件存储"]


def test_nothing_stored_anywhere(keyring_store, fake_keyring, config_dir, debug_log):
    before = sorted(config_dir.iterdir())
    assert keyring_store.load() is None
    assert (sorted(config_dir.iterdir()), debug_log()) == (before, [])


def test_file_store_never_asks_the_keyring(file_store, fake_keyring):
    fake_keyring.entry = '{"from": "keyring"}'
    assert file_store.load() is None
    file_store._save(IN_FILE)
    assert file_store.load() == IN_FILE
    assert fake_keyring.calls == []


def test_members_keep_their_stored_order(file_store):
    file_store._save({"z": 1, "a": {"y": 2, "b": 3}})
    loaded = file_store.load()
    assert list(loaded) == ["z", "a"] and list(loaded["a"]) == ["y", "b"]


RECORD_TEXT = '{"email": "\\u00e9"}'


@pytest.mark.parametrize(
    "decrypted, expected, kept",
    [
        (RECORD_TEXT, {"email": "é"}, True),
        (RECORD_TEXT.encode("utf-8"), {"email": "é"}, True),
        (RECORD_TEXT.encode("utf-16"), {"email": "é"}, True),
        (RECORD_TEXT.encode("utf-32"), {"email": "é"}, True),
        (' \n{"a": NaN, "a": 1} ', {"a": 1}, True),
        ("null", None, True),
        ("[1]", None, False),
        ('"text"', None, False),
        ("1", None, False),
        ("{oops", None, False),
        ('{"a": 1} extra', None, False),
        (InvalidTag(), None, False),
        (ValueError("other decryption error"), None, False),
        # The cipher could not read its key: nothing is known of the file, which stays for the next load.
        (OSError(errno.EIO, "I/O error"), None, True),
        (PermissionError(errno.EACCES, "Permission denied"), None, True),
        (OSError(errno.EMFILE, "Too many open files"), None, True),
    ],
    ids=["text", "utf-8", "utf-16", "utf-32", "lenient-json", "null", "array", "string", "number", "bad-json",
         "trailing-data", "invalid-tag", "other-error", "io-error", "permission", "no-descriptors"],
)
def test_file_content(canned, decrypted, expected, kept):
    store = canned(decrypted)
    assert store.load() == expected
    assert store._path.exists() is kept


class VanishingCipher:
    """Fails to decrypt the file, which another process removes meanwhile."""

    def __init__(self, path):
        self.path = path

    def decrypt(self, blob):
        self.path.unlink()
        raise InvalidTag()


@pytest.mark.parametrize("damage", ["wrong-key", "altered", "truncated", "empty", "vanishing"])
def test_unreadable_file_is_removed(file_store, damage):
    file_store._save(IN_FILE)
    blob = file_store._path.read_bytes()
    if damage == "vanishing":
        file_store._crypto = VanishingCipher(file_store._path)
    elif damage == "wrong-key":
        (file_store.base_dir / ".key").write_bytes(os.urandom(32))
        file_store._crypto = type(file_store._crypto)(file_store.base_dir / ".key")
    elif damage == "altered":
        file_store._path.write_bytes(blob[:-1] + bytes([blob[-1] ^ 1]))
    else:
        file_store._path.write_bytes(blob[: len(blob) // 2] if damage == "truncated" else b"")
    assert file_store.load() is None
    assert not file_store._path.exists()
    assert file_store.load() is None


class UnreadablePath(type(Path())):
    """The credential file's path, with reading it failing."""

    error = None

    def read_bytes(self):
        raise self.error


@pytest.mark.parametrize(
    "error",
    [PermissionError(errno.EACCES, "Permission denied"), OSError(errno.EIO, "I/O error"), MemoryError()],
    ids=["permission", "io-error", "memory"],
)
def test_read_error_keeps_the_file(file_store, error, monkeypatch):
    file_store._save(IN_FILE)
    real_path = file_store._path
    monkeypatch.setattr(UnreadablePath, "error", error)
    file_store._path = UnreadablePath(real_path)
    assert file_store.load() is None
    assert real_path.exists()
    file_store._path = real_path
    assert file_store.load() == IN_FILE


def test_an_unreadable_key_keeps_the_file(file_store, debug_log):
    """The real cipher, its key file unreadable for a while (here a directory stands in its place)."""
    file_store._save(IN_FILE)
    key = file_store.base_dir / ".key"
    saved_key = key.read_bytes()
    key.unlink()
    key.mkdir()
    file_store._crypto = type(file_store._crypto)(key)

    assert file_store.load() is None
    assert file_store._path.exists() and debug_log() == []

    key.rmdir()
    key.write_bytes(saved_key)
    assert file_store.load() == IN_FILE


def test_keyring_empty_and_file_present(keyring_store, fake_keyring, file_beside):
    assert keyring_store.load() == IN_FILE
    assert fake_keyring.entry is None


def test_no_arguments(file_store):
    with pytest.raises(TypeError):
        file_store.load(None)
