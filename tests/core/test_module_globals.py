"""Our functions read their module's globals at every use, as Python code does: rebinding a name changes
the next call, deleting it raises the NameError Python raises, and builtins come after globals."""

import builtins
import types

import pytest


def test_rebinding_takes_effect_at_the_next_call(lockbox, fake_threads, monkeypatch):
    for timeout in (0.25, 7):
        monkeypatch.setattr(lockbox, "_KEYRING_TIMEOUT", timeout)
        lockbox._keyring_call(len, "abc")
        assert fake_threads[-1].join_timeouts == [timeout]

    # A `threading` rebound after the fake took over wins at the next call, too.
    monkeypatch.setattr(lockbox, "threading", types.SimpleNamespace(Thread=None))
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        lockbox._keyring_call(len, "abc")


def test_rebound_classes_serve_the_store(lockbox, tmp_path, monkeypatch):
    made = []

    class RecordingPath(type(tmp_path)):
        def __new__(cls, *args):
            made.append(args)
            return super().__new__(cls, *args)

    class StandInCrypto:
        def __init__(self, key_path):
            self.key_path = key_path

    monkeypatch.setattr(lockbox, "Path", RecordingPath)
    monkeypatch.setattr(lockbox, "Crypto", StandInCrypto)
    store = lockbox.CredentialStore(tmp_path / "store")
    assert made and made[0] == (tmp_path / "store",)
    assert type(store.base_dir) is RecordingPath
    assert type(store._crypto) is StandInCrypto
    assert store._crypto.key_path == tmp_path / "store" / ".key"


@pytest.mark.parametrize("name", ["threading", "_KEYRING_TIMEOUT"])
def test_deleted_global_raises_name_error(lockbox, fake_threads, monkeypatch, name):
    monkeypatch.delattr(lockbox, name)
    with pytest.raises(NameError) as raised:
        lockbox._keyring_call(len, "abc")
    assert str(raised.value) == f"name '{name}' is not defined"
    assert raised.value.name == name


def test_builtins_come_after_globals(lockbox, fake_threads, monkeypatch):
    monkeypatch.delattr(lockbox, "_KEYRING_TIMEOUT")
    monkeypatch.setattr(builtins, "_KEYRING_TIMEOUT", 5, raising=False)
    lockbox._keyring_call(len, "abc")
    assert fake_threads[-1].join_timeouts == [5]

    monkeypatch.setattr(lockbox, "_KEYRING_TIMEOUT", 1, raising=False)
    lockbox._keyring_call(len, "abc")
    assert fake_threads[-1].join_timeouts == [1]
