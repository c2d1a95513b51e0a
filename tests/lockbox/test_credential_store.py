"""The store's construction, its class as Python sees it, and the record's stored text."""

from __future__ import annotations

import os
import stat
from pathlib import Path

import pytest
from lockbox_support import file_record
from platform_support import shown_mode

import tarvik.config


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


@pytest.fixture
def umask():
    old = os.umask(0o022)
    yield 0o022
    os.umask(old)


@pytest.fixture
def crypto_calls(lockbox, monkeypatch):
    calls = []

    def stand_in(*args, **kwargs):
        calls.append((args, kwargs))
        return object()

    monkeypatch.setattr(lockbox, "Crypto", stand_in)
    return calls


def test_store_for_a_new_directory(lockbox, fake_keyring, tmp_path, umask, crypto_calls):
    d = tmp_path / "a" / "b" / "store"
    store = lockbox.CredentialStore(d)
    # An explicit directory never uses the keyring, however available it is.
    assert store._use_keyring is False
    # Each level it made is private from its mkdir on POSIX; Windows keeps no such bits.
    private = shown_mode(0o700, directory=True)
    assert (mode(d), mode(d.parent), mode(d.parent.parent)) == (private, private, private)
    assert list(vars(store)) == ["_use_keyring", "_dir", "_path", "_crypto"]
    assert store._path == d / "credentials.bin"
    assert crypto_calls == [((d / ".key",), {})]
    assert list(d.iterdir()) == [] and fake_keyring.calls == []
    # Twice for the same directory is fine, and puts its mode back (on Windows: clears the read-only attribute).
    d.chmod(0o555)
    lockbox.CredentialStore(base_dir=str(d))
    assert mode(d) == shown_mode(0o700, directory=True)


@pytest.mark.parametrize("available", [True, False])
def test_store_in_the_configuration_directory(lockbox, monkeypatch, config_dir, available):
    monkeypatch.setattr(lockbox, "_KEYRING_AVAILABLE", available)
    config_dir.mkdir(mode=0o751)
    config_dir.chmod(0o751)
    store = lockbox.CredentialStore()
    assert store._use_keyring is available
    assert store.base_dir == config_dir
    assert mode(config_dir) == shown_mode(0o751, directory=True)


def test_configuration_directory_is_read_at_each_construction(lockbox, tmp_path, monkeypatch):
    for name in ("first", "second"):
        monkeypatch.setattr(tarvik.config, "CONFIG_DIR", str(tmp_path / name))
        assert lockbox.CredentialStore().base_dir == tmp_path / name
    assert (tmp_path / "second").is_dir()
    # Also when a directory is given: a missing CONFIG_DIR fails every construction.
    monkeypatch.delattr(tarvik.config, "CONFIG_DIR")
    with pytest.raises(ImportError):
        lockbox.CredentialStore(tmp_path / "given")


def test_empty_base_dir_selects_the_configuration_directory_without_keyring(lockbox, fake_keyring, config_dir):
    config_dir.mkdir(mode=0o755)
    store = lockbox.CredentialStore(base_dir="")
    assert (store._use_keyring, store.base_dir, mode(config_dir)) == (False, config_dir,
                                                                      shown_mode(0o700, directory=True))


# The directory made in Python fails as ours must: FileExistsError, NotADirectoryError (on Windows
# FileNotFoundError) and TypeError.
@pytest.mark.parametrize(
    "make_base",
    [lambda tmp: tmp / "a-file", lambda tmp: tmp / "a-file" / "below", lambda tmp: 42],
    ids=["file-in-the-way", "file-as-parent", "not-a-path"],
)
def test_construction_errors_are_those_of_making_the_directory(lockbox, tmp_path, make_base):
    (tmp_path / "a-file").write_text("x")
    base = make_base(tmp_path)
    with pytest.raises(Exception) as python:
        Path(base).mkdir(parents=True, exist_ok=True)
    with pytest.raises(Exception) as ours:
        lockbox.CredentialStore(base)
    assert (type(ours.value), str(ours.value)) == (type(python.value), str(python.value))
    assert isinstance(ours.value, (OSError, TypeError))


def test_crypto_error_propagates_and_the_directory_stays(lockbox, tmp_path, monkeypatch):
    error = ValueError("bad key file")

    def failing(path):
        raise error

    monkeypatch.setattr(lockbox, "Crypto", failing)
    with pytest.raises(ValueError) as info:
        lockbox.CredentialStore(tmp_path / "store")
    assert info.value is error
    assert (tmp_path / "store").is_dir()


def test_base_dir_is_the_stored_path_itself_and_read_only(lockbox, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    class PathLike:
        def __fspath__(self):
            return "relative/store"

    store = lockbox.CredentialStore(PathLike())
    assert store.base_dir is store._dir
    assert store.base_dir == Path("relative/store")  # not made absolute
    with pytest.raises(AttributeError):
        store.base_dir = tmp_path
    with pytest.raises(AttributeError):
        del store.base_dir


def test_class_as_python_sees_it(lockbox):
    cls = lockbox.CredentialStore
    assert (type(cls), cls.__bases__, cls.__module__, cls.__qualname__) == (
        type, (object,), "tarvik.auth.storage.lockbox", "CredentialStore"
    )
    assert cls.__doc__ == (
        "凭证存储管理器，负责 session 和 JWT 的持久化读写。\n\n"
        "    存储策略：Keychain 优先，AES-256-GCM 加密文件兜底。\n"
        "    测试环境通过传入 base_dir 参数跳过 Keychain（铁律8）。\n    "
    )
    assert (cls.load.__doc__.endswith("时自动清除损坏文件。\n        "), cls.clear.__doc__) == (True, None)
    prop = vars(cls)["base_dir"]
    assert type(prop) is property and (prop.fset, prop.fdel) == (None, None)


@pytest.mark.parametrize(
    "record, text",
    [
        ({}, "{}"),
        ({"email": "\u00e9", "tokens": {}}, '{"email": "\\u00e9", "tokens": {}}'),
        ({"b": 1, "a": [1, 2.5, True, None]}, '{"b": 1, "a": [1, 2.5, true, null]}'),
        ({"k": "🔑 \"q\" \\ /\t\x7f"}, '{"k": "\\ud83d\\udd11 \\"q\\" \\\\ /\\t\\u007f"}'),
        ({1: float("nan"), None: float("-inf"), "t": (1,)}, '{"1": NaN, "null": -Infinity, "t": [1]}'),
    ],
    ids=["empty", "non-ascii", "order-and-values", "escapes", "keys-and-non-finite"],
)
def test_record_text(keyring_store, fake_keyring, file_store, record, text):
    keyring_store._save(record)
    assert fake_keyring.entry == text
    file_store._save(record)
    assert file_store._crypto.decrypt(file_store._path.read_bytes()) == text


def test_record_text_example_is_33_characters(keyring_store, fake_keyring):
    keyring_store._save({"email": "é", "tokens": {}})
    assert len(fake_keyring.entry) == 33


def test_store_for_one_directory_reads_what_another_wrote(lockbox, tmp_path):
    record = {"session_id": "s", "tokens": {"sys": {"jwt": "j", "expires_at": "x", "saved_at": 1}}}
    lockbox.CredentialStore(tmp_path)._save(record)
    assert lockbox.CredentialStore(tmp_path).load() == record
    assert file_record(tmp_path) == record
