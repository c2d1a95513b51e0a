"""Tracebacks through our functions read as through Python ones: an entry for each of ours that the exception
passes, in call order, named by its qualified name and pointing at its definition in our C++ source, with the
very exception object and the caller's entries kept; none for an argument error, which Python raises before
the function's frame exists."""

import errno
import os
import re
import threading
import traceback
import types
from functools import partial
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]


class Boom(Exception):
    pass


class Interrupt(BaseException):
    pass


def raising(error):
    def fail(*args, **kwargs):
        raise error

    return fail


def names_after(test, error):
    """The traceback's entries as (name, file, line), from the entry after the test's own frame."""
    entries = traceback.extract_tb(error.__traceback__)
    assert entries[0].name == test.__name__, "the caller's entry stays first"
    return [(e.name, e.filename, e.lineno) for e in entries[1:]]


class RaisingPath:
    """A credential file path whose existence test fails, as on an unreadable directory."""

    def __init__(self, error):
        self.exists = raising(error)


# Each path gives the call to make (a partial, which adds no entry of its own) and our functions it passes.


def through_save_token_and_load(lockbox, tmp_path, monkeypatch, error):
    store = lockbox.CredentialStore(tmp_path)
    store._path = RaisingPath(error)
    return partial(store.save_token, "billing", "jwt", 60), ["CredentialStore.save_token", "CredentialStore.load"]


def through_load_and_keyring_call(lockbox, tmp_path, monkeypatch, error):
    # An interrupt while the worker thread is made: not an Exception, so load lets it through.
    monkeypatch.setattr(lockbox, "threading", types.SimpleNamespace(Thread=raising(error)))
    monkeypatch.setattr(lockbox, "_KEYRING_AVAILABLE", True)
    # The handler's class is looked up when the interrupt arrives, so the stand-in must have it.
    errors = types.SimpleNamespace(NoKeyringError=type("NoKeyringError", (Exception,), {}))
    monkeypatch.setattr(lockbox, "keyring", types.SimpleNamespace(get_password=None, errors=errors))
    monkeypatch.setattr("tarvik.config.CONFIG_DIR", tmp_path)
    store = lockbox.CredentialStore()
    return store.load, ["CredentialStore.load", "_keyring_call"]


def through_save_token_and_save(lockbox, tmp_path, monkeypatch, error):
    store = lockbox.CredentialStore(tmp_path)
    store._crypto = types.SimpleNamespace(encrypt=raising(error), decrypt=None)
    return partial(store.save_token, "billing", "jwt", 60), ["CredentialStore.save_token", "CredentialStore._save"]


def through_keyring_call_and_its_worker(lockbox, tmp_path, monkeypatch, error):
    return partial(lockbox._keyring_call, raising(error)), ["_keyring_call", "_keyring_call.<locals>._run"]


def windows_stand_ins(linker, monkeypatch, **shutil):
    """sys and os as Windows shows them to an account that may not make symbolic links, with no junction maker:
    the copy follows the refused link request."""

    def refuse(*args, **kwargs):
        raise OSError(errno.EPERM, "A required privilege is not held by the client")

    monkeypatch.setattr(linker, "sys", types.SimpleNamespace(platform="win32"))
    monkeypatch.setattr(linker, "os", types.SimpleNamespace(symlink=refuse, rmdir=refuse, lstat=os.lstat,
                                                            stat=os.stat, path=os.path, strerror=os.strerror,
                                                            rename=os.rename, urandom=os.urandom))
    monkeypatch.setattr(linker, "_winapi", None)
    monkeypatch.setattr(linker, "shutil", types.SimpleNamespace(ignore_patterns=lambda *p: None, **shutil))


def through_link_and_safe_remove(linker, tmp_path, monkeypatch, error):
    (tmp_path / "tools" / "pdf-tools").mkdir(parents=True)
    windows_stand_ins(linker, monkeypatch, rmtree=raising(error))
    linker_ = linker.SkillsLinker()
    return (partial(linker_.link, "pdf-tools", tmp_path / "store", tmp_path / "tools", force=True),
            ["SkillsLinker.link", "SkillsLinker._safe_remove"])


def through_link_and_both_link_makers(linker, tmp_path, monkeypatch, error):
    windows_stand_ins(linker, monkeypatch, copytree=raising(error))
    linker_ = linker.SkillsLinker()
    return (partial(linker_.link, "pdf-tools", tmp_path / "store", tmp_path / "tools"),
            ["SkillsLinker.link", "SkillsLinker._create_link", "SkillsLinker._create_windows_link"])


PATHS = {
    "save_token, load": ("lockbox", through_save_token_and_load, Boom),
    "load, _keyring_call": ("lockbox", through_load_and_keyring_call, Interrupt),
    "save_token, _save": ("lockbox", through_save_token_and_save, Boom),
    "_keyring_call, _run": ("lockbox", through_keyring_call_and_its_worker, Boom),
    "link, _safe_remove": ("linker", through_link_and_safe_remove, Boom),
    "link, _create_link, _create_windows_link": ("linker", through_link_and_both_link_makers, Boom),
}


@pytest.mark.parametrize("path", PATHS)
def test_one_entry_for_each_of_our_functions_in_call_order(request, tmp_path, monkeypatch, path):
    module_name, setup, error_type = PATHS[path]
    module = request.getfixturevalue(module_name)
    error = error_type("failed")
    action, ours = setup(module, tmp_path, monkeypatch, error)
    with pytest.raises(error_type) as raised:
        action()
    assert raised.value is error
    entries = names_after(test_one_entry_for_each_of_our_functions_in_call_order, raised.value)
    assert [name for name, _, _ in entries[:len(ours)]] == ours
    assert entries[len(ours)][0] in ("fail", "__init__"), "then the entries of the code that raised"
    for name, filename, line in entries[:len(ours)]:
        assert re.fullmatch(r"src/(lockbox|linker)/\w+\.cpp", filename)
        source = REPOSITORY / filename
        if source.exists():  # a checkout: the line is in the first two of the function's definition, its name next
            definition = "\n".join(source.read_text(encoding="utf-8").splitlines()[line - 2:line + 2])
            assert "FunctionDef" in definition and f'"{name.rpartition(".")[2]}"' in definition, (name, line)


PYTHON_KEYRING_CALL = '''
def _keyring_call(fn, *args):
    result = [None]
    exc = [None]

    def _run():
        try:
            result[0] = fn(*args)
        except Exception as e:
            exc[0] = e

    t = threading.Thread(target=_run, daemon=True)
    t.start()
    t.join(timeout=3)
    if t.is_alive():
        return None, "timeout"
    if exc[0] is not None:
        raise exc[0]
    return result[0], "ok"
'''


@pytest.mark.parametrize("raised_again", [False, True], ids=["once", "raised again"])
def test_keyring_call_entries_as_its_python_twin_has_them(lockbox, raised_again):
    """The worker's entry comes when it catches fn's exception, _keyring_call's when it raises it: the same
    order as the Python-written function gives, also for the same object raised through it twice."""
    namespace = {"threading": threading}
    exec(PYTHON_KEYRING_CALL, namespace)

    def entries(keyring_call):
        error = Boom("failed")
        for _ in range(2 if raised_again else 1):
            with pytest.raises(Boom) as raised:
                keyring_call(raising(error))
        assert raised.value is error
        return [frame.f_code.co_name.rpartition(".")[2] for frame, _ in traceback.walk_tb(error.__traceback__)]

    assert entries(lockbox._keyring_call) == entries(namespace["_keyring_call"])


def test_argument_errors_get_no_entry_as_in_python(lockbox, lockbox_twin, file_store):
    twin_store = object.__new__(lockbox_twin.CredentialStore)
    for store in (file_store, twin_store):
        with pytest.raises(TypeError) as raised:
            store.save_token("billing", "jwt")
        assert [e.name for e in traceback.extract_tb(raised.value.__traceback__)] == [
            "test_argument_errors_get_no_entry_as_in_python"
        ]
    with pytest.raises(TypeError) as raised:
        file_store.save_token(1, "jwt", 60)  # refused by the annotation, also before any work
    assert len(traceback.extract_tb(raised.value.__traceback__)) == 1


def test_one_code_object_per_definition(lockbox):
    def code_of(error):
        for frame, _ in traceback.walk_tb(error.__traceback__):
            if frame.f_code.co_name == "_keyring_call":
                return frame.f_code

    codes = []
    for _ in range(2):
        with pytest.raises(Boom) as raised:
            lockbox._keyring_call(raising(Boom()))
        codes.append(code_of(raised.value))
    assert codes[0] is codes[1]
    assert codes[0].co_filename == "src/lockbox/module.cpp"
    assert getattr(codes[0], "co_qualname", "_keyring_call") == "_keyring_call"


def test_printed_traceback(linker, tmp_path, monkeypatch):
    error = Boom("no room")
    windows_stand_ins(linker, monkeypatch, copytree=raising(error))
    with pytest.raises(Boom) as raised:
        linker.SkillsLinker().link("pdf-tools", tmp_path / "store", tmp_path / "tools")
    printed = "".join(traceback.format_exception(Boom, raised.value, raised.value.__traceback__))
    assert re.search(r'File "src/linker/skills_linker.cpp", line \d+, in SkillsLinker._create_windows_link\n', printed)
    # The refused link request is the context, as inside `except OSError:`, and it passed the same function.
    context = raised.value.__context__
    assert isinstance(context, PermissionError)
    assert [e.name for e in traceback.extract_tb(context.__traceback__)] == [
        "SkillsLinker._create_windows_link", "refuse"
    ]


class FailingLogger:
    def __init__(self, error):
        self.debug = raising(error)


@pytest.mark.parametrize("caught, expected", [
    (Boom("keyring down"), ["CredentialStore.load", "fail"]),
    (Interrupt("stop"), ["CredentialStore.load", "fail"]),
], ids=["kept as context", "raised again"])
def test_a_handled_exception_carries_the_handler_entry_once(lockbox, tmp_path, monkeypatch, caught, expected):
    """Inside `except Exception as e:` the exception already has the method's entry, so an error raised in the
    handler shows it in its context; one that passes the handler (a bare `raise`) gets no second entry."""
    monkeypatch.setattr(lockbox, "_KEYRING_AVAILABLE", True)
    monkeypatch.setattr("tarvik.config.CONFIG_DIR", tmp_path)
    store = lockbox.CredentialStore()
    monkeypatch.setattr(lockbox, "_keyring_call", raising(caught))
    monkeypatch.setattr(lockbox, "_logger", FailingLogger(OSError("log closed")))
    with pytest.raises((OSError, Interrupt)) as raised:
        store.load()
    handled = raised.value if isinstance(caught, Interrupt) else raised.value.__context__
    assert handled is caught
    assert [e.name for e in traceback.extract_tb(handled.__traceback__)][-len(expected):] == expected
    assert [e.name for e in traceback.extract_tb(handled.__traceback__)].count("CredentialStore.load") == 1
