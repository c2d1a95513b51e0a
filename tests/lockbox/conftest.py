import logging
import types

import pytest
from lockbox_support import FAST_TIMEOUT, LOGGER, FakeKeyring

import tarvik.config
from tarvik.auth.storage import lockbox as lockbox_module


@pytest.fixture
def lockbox(monkeypatch):
    monkeypatch.setattr(lockbox_module, "_KEYRING_TIMEOUT", FAST_TIMEOUT)
    return lockbox_module


@pytest.fixture
def fake_keyring(lockbox, monkeypatch):
    fake = FakeKeyring()
    monkeypatch.setattr(lockbox, "keyring", fake)
    monkeypatch.setattr(lockbox, "_KEYRING_AVAILABLE", True)
    yield fake
    fake.release.set()


@pytest.fixture
def config_dir(tmp_path, monkeypatch):
    path = tmp_path / "config"
    monkeypatch.setattr(tarvik.config, "CONFIG_DIR", path)
    return path


@pytest.fixture
def keyring_store(lockbox, fake_keyring, config_dir):
    """A store made without a directory: the fake keyring first, the file in CONFIG_DIR second."""
    store = lockbox.CredentialStore()
    assert store._use_keyring is True
    return store


@pytest.fixture
def file_store(lockbox, tmp_path):
    return lockbox.CredentialStore(tmp_path / "store")


@pytest.fixture
def debug_log(caplog):
    """The store's log records as (level, format, args)."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def records():
        return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == LOGGER]

    return records


@pytest.fixture
def canned(file_store):
    """The file store with a stand-in cipher whose decrypt gives what the test sets."""
    file_store._path.write_bytes(b"ciphertext")
    answer = {}

    def decrypt(blob):
        assert blob == b"ciphertext"
        if isinstance(answer["value"], BaseException):
            raise answer["value"]
        return answer["value"]

    file_store._crypto = types.SimpleNamespace(decrypt=decrypt)

    def set_answer(value):
        answer["value"] = value
        return file_store

    return set_answer
