"""No process-global state: each import of a module gets its own types and state, so both modules work in
isolated subinterpreters (own GIL) and a module imported again is independent of the first."""

import gc
import importlib
import json
import sys
import textwrap
import weakref

import pytest

LOCKBOX = "tarvik.auth.storage.lockbox"

needs_isolated_subinterpreters = pytest.mark.skipif(
    sys.version_info < (3, 12), reason="isolated subinterpreters come with CPython 3.12"
)

# Stand-ins, installed first in the subinterpreter: `cryptography` is a PyO3 extension, which refuses
# subinterpreters, and the host's crypto module imports it; `keyring` pulls in hashlib, which crashes
# CPython 3.12.1 when an isolated subinterpreter that imported it ends. The store runs on its file.
# Daemon threads are refused in an isolated interpreter, so the worker runs on a plain thread instead.
SCRIPT = """
import inspect, json, sys, threading, traceback, types
from pathlib import Path

sys.path[:] = {path!r}
cryptography = types.ModuleType("cryptography")
exceptions = types.ModuleType("cryptography.exceptions")
exceptions.InvalidTag = type("InvalidTag", (Exception,), {{}})
cryptography.exceptions = exceptions
host_crypto = types.ModuleType("tarvik.auth.storage.crypto")

class Crypto:
    def __init__(self, key_path):
        self.key_path = key_path
    def encrypt(self, text):
        return text.encode()[::-1]
    def decrypt(self, blob):
        return blob[::-1].decode()

host_crypto.Crypto = Crypto
sys.modules.update({{"cryptography": cryptography, "cryptography.exceptions": exceptions,
                    "tarvik.auth.storage.crypto": host_crypto, "keyring": None}})

import tarvik.auth.storage.lockbox as lockbox
import tarvik.skills.link.linker as linker

class Thread(threading.Thread):
    def __init__(self, target, daemon):
        super().__init__(target=target)

lockbox.threading = types.SimpleNamespace(Thread=Thread)
lockbox._KEYRING_TIMEOUT = 60
store = lockbox.CredentialStore(Path({workdir!r}) / "store")
store.save_session("session", "user@example.com", "2030-01-01T00:00:00+00:00")
seen = {{
    "keyring_call": lockbox._keyring_call(len, "abc"),
    "signature": str(inspect.signature(lockbox.CredentialStore.save_session)),
    "keyring_available": lockbox._KEYRING_AVAILABLE,
    "loaded": store.load(),
    "linker_doc": linker.__doc__.splitlines()[0],
}}
def fail():
    raise KeyError("k")
try:
    lockbox._keyring_call(fail)
except KeyError as e:
    seen["traceback"] = [entry.name for entry in traceback.extract_tb(e.__traceback__)]
if hasattr(linker, "SkillsLinker"):
    central = Path({workdir!r}) / "central" / "skill"
    central.mkdir(parents=True)
    tools = Path({workdir!r}) / "tools"
    tools.mkdir()
    seen["link_method"] = linker.SkillsLinker().link("skill", central, tools).method
Path({workdir!r}, "seen.json").write_text(json.dumps(seen))
"""


def run_in(interpreter, script):
    if sys.version_info >= (3, 13):
        import _interpreters

        failure = _interpreters.run_string(interpreter, script)
        if failure is not None:
            pytest.fail(f"in the subinterpreter: {failure.errdisplay}")
    else:
        import _xxsubinterpreters

        _xxsubinterpreters.run_string(interpreter, script)


@pytest.fixture
def isolated_interpreters():
    """Makes isolated subinterpreters (own GIL, own obmalloc, extensions checked); destroys them after."""
    if sys.version_info >= (3, 13):
        import _interpreters as api

        def create():
            return api.create(api.new_config("isolated"))
    else:
        import _xxsubinterpreters as api

        def create():
            return api.create(isolated=True)

    made = []

    def make():
        made.append(create())
        return made[-1]

    yield make
    for interpreter in made:
        api.destroy(interpreter)


def script_for(workdir):
    return textwrap.dedent(SCRIPT).format(path=sys.path, workdir=str(workdir))


@needs_isolated_subinterpreters
def test_modules_work_in_an_isolated_subinterpreter(isolated_interpreters, tmp_path, directory_links):
    run_in(isolated_interpreters(), script_for(tmp_path))
    seen = json.loads((tmp_path / "seen.json").read_text())
    assert seen["keyring_call"] == [3, "ok"]
    # Tracebacks name our functions there too, with code objects of that interpreter's own.
    assert seen["traceback"] == ["<module>", "_keyring_call", "_keyring_call.<locals>._run", "fail"]
    assert seen["signature"] == (
        "(self, session_id: 'str', email: 'str', expires_at: 'str', device_code: 'str | None' = None)"
    )
    assert seen["keyring_available"] is False
    assert seen["loaded"]["session_id"] == "session"
    assert seen["linker_doc"] == "Skill 链接管理器。"
    if "link_method" in seen:
        # As in the main interpreter: a symbolic link; on Windows a directory link, or a copy where refused.
        if sys.platform != "win32":
            assert seen["link_method"] == "symlink"
        else:
            assert seen["link_method"] == ("copy_fallback" if directory_links.refusal else "junction")


@needs_isolated_subinterpreters
def test_two_subinterpreters_at_once_then_the_main_one(isolated_interpreters, tmp_path):
    first, second = isolated_interpreters(), isolated_interpreters()
    for interpreter, name in ((first, "first"), (second, "second")):
        (tmp_path / name).mkdir()
        run_in(interpreter, script_for(tmp_path / name))
    for name in ("first", "second"):
        assert json.loads((tmp_path / name / "seen.json").read_text())["keyring_call"] == [3, "ok"]
    # The main interpreter's module is untouched by theirs.
    lockbox = importlib.import_module(LOCKBOX)
    assert lockbox.threading is sys.modules["threading"]
    assert lockbox._KEYRING_TIMEOUT == 3


def test_importing_again_makes_an_independent_module(monkeypatch):
    old = importlib.import_module(LOCKBOX)
    package = sys.modules[LOCKBOX.rpartition(".")[0]]
    monkeypatch.setattr(package, "lockbox", old)
    monkeypatch.delitem(sys.modules, LOCKBOX)

    new = importlib.import_module(LOCKBOX)
    assert new is not old
    assert type(new._keyring_call) is not type(old._keyring_call)
    assert new.CredentialStore is not old.CredentialStore
    assert new._keyring_call.__globals__ is vars(new)

    # Each module's functions read their own module's globals.
    new.threading = None
    new._KEYRING_TIMEOUT = 60
    assert old._keyring_call(len, "ab") == (2, "ok")
    with pytest.raises(AttributeError):
        new._keyring_call(len, "ab")

    # Dropped, the second module goes with its types and state: nothing keeps them alive.
    sys.modules[LOCKBOX] = package.lockbox = old
    gone = weakref.ref(new)
    function_type = weakref.ref(type(new._keyring_call))
    del new
    gc.collect()
    assert gone() is None and function_type() is None
    assert old._keyring_call(len, "abc") == (3, "ok")
