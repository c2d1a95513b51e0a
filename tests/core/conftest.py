import types

import pytest
from core_support import LINKER_TWIN, LOCKBOX_TWIN, FakeThread, make_twin

from tarvik.auth.storage import lockbox as lockbox_module


@pytest.fixture
def lockbox():
    return lockbox_module


@pytest.fixture
def lockbox_twin():
    return make_twin(lockbox_module, LOCKBOX_TWIN)


@pytest.fixture
def linker():
    module = pytest.importorskip("tarvik.skills.link.linker")
    if not hasattr(getattr(module, "SkillsLinker", None), "link"):
        pytest.skip("the linker has no SkillsLinker.link yet")
    return module


@pytest.fixture
def linker_twin(linker):
    return make_twin(linker, LINKER_TWIN)


@pytest.fixture
def fake_threads(lockbox, monkeypatch):
    """Substitutes lockbox's `threading`; the list fills with the threads `_keyring_call` makes."""
    made = []
    thread_type = type("Thread", (FakeThread,), {"made": made})
    monkeypatch.setattr(lockbox, "threading", types.SimpleNamespace(Thread=thread_type))
    return made


@pytest.fixture
def worker(lockbox, fake_threads):
    """A fresh `_run`, as one `_keyring_call` makes it: a closure of ours that no other test shares."""
    lockbox._keyring_call(len, "abc")
    return fake_threads[-1].kwargs["target"]


@pytest.fixture
def file_store(lockbox, tmp_path):
    """A store on its file alone (a directory given), so that no keyring is ever asked."""
    return lockbox.CredentialStore(tmp_path / "store")
