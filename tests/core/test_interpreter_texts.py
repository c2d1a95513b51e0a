"""Where our C++ stands for a Python statement or operator, its failure is the interpreter's: the same type
and text as the statement raises on the same value, on the running version. Each case reaches the helper
through a real path of our modules and compares with the statement run here."""

import logging
import sys
import types

import pytest

import tarvik.config

LOGGER = "tarvik.auth.storage"


def python_outcome(statement, **names):
    try:
        exec(statement, names)
    except Exception as e:  # noqa: BLE001 - the comparison is the point
        return type(e), str(e)
    raise AssertionError(f"{statement!r} did not raise")


def our_outcome(action):
    try:
        action()
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)
    raise AssertionError("our call did not raise")


class Context:
    """What a case needs: the modules, a store on its file, one that asks the keyring first, the debug log."""

    def __init__(self, lockbox, linker, tmp_path, monkeypatch, caplog):
        self.lockbox, self.linker, self.tmp_path, self.monkeypatch = lockbox, linker, tmp_path, monkeypatch
        self.caplog = caplog
        self.file_store = lockbox.CredentialStore(tmp_path / "store")

    def keyring_store(self, keyring_call_result):
        """A store that asks the keyring, with `_keyring_call` rebound to return the given value."""
        self.monkeypatch.setattr(self.lockbox, "_KEYRING_AVAILABLE", True)
        errors = types.SimpleNamespace(NoKeyringError=type("NoKeyringError", (Exception,), {}))
        self.monkeypatch.setattr(self.lockbox, "keyring",
                                 types.SimpleNamespace(errors=errors, get_password=None, set_password=None))
        self.monkeypatch.setattr(self.lockbox, "_keyring_call", lambda fn, *args: keyring_call_result)
        self.monkeypatch.setattr(tarvik.config, "CONFIG_DIR", self.tmp_path / "config")
        return self.lockbox.CredentialStore()

    def logged_error(self, action, message):
        """The exception that `action` logged with `message` (the store logs keyring errors and goes on)."""
        self.caplog.set_level(logging.DEBUG, logger=LOGGER)
        action()
        logged = [r for r in self.caplog.records if r.name == LOGGER and r.msg == message]
        assert len(logged) == 1
        error = logged[0].args[0]
        assert logged[0].getMessage() == message % str(error)
        return type(error), str(error)

    def stored(self, record):
        self.file_store._save(record)
        return self.file_store


READ_FAILED = "Keychain 读取失败，降级到文件存储: %s"
WRITE_FAILED = "Keychain 写入失败，降级到文件存储: %s"
UNPACKED = [5, None, ("raw", "ok", "extra"), ("raw",), [], "abc"]


def unpacking_in_load(c, value):
    store = c.keyring_store(value)
    return c.logged_error(store.load, READ_FAILED), ("raw, status = value", {"value": value})


def unpacking_in_save(c, value):
    store = c.keyring_store(value)
    return c.logged_error(lambda: store._save({}), WRITE_FAILED), ("result, status = value", {"value": value})


def membership_in_remove_token(c, tokens):
    store = c.stored({"tokens": tokens})
    return our_outcome(lambda: store.remove_token("billing")), ("system_key in tokens",
                                                                 {"system_key": "billing", "tokens": tokens})


def membership_in_save_token(c, data):
    c.file_store.load = lambda: data
    return our_outcome(lambda: c.file_store.save_token("billing", "jwt", 60)), ('"tokens" not in data',
                                                                                {"data": data})


def item_in_save_token(c, data):
    c.file_store.load = lambda: data
    return our_outcome(lambda: c.file_store.save_token("billing", "jwt", 60)), ('data["tokens"]', {"data": data})


def item_assignment_in_save_token(c, tokens):
    store = c.stored({"tokens": tokens})
    return our_outcome(lambda: store.save_token("billing", "jwt", 60)), ('tokens["billing"] = {}',
                                                                         {"tokens": tokens})


def item_deletion_in_remove_token(c, tokens):
    store = c.stored({"tokens": tokens})
    return our_outcome(lambda: store.remove_token("billing")), ('del tokens["billing"]', {"tokens": tokens})


def attribute_of_a_global(c, sys_):
    c.monkeypatch.setattr(c.linker, "sys", sys_)
    return our_outcome(lambda: c.linker.SkillsLinker().link("pdf-tools", c.tmp_path / "store", c.tmp_path)), (
        'sys.platform == "win32"', {"sys": sys_})


def method_of_a_global(c, json):
    c.monkeypatch.setattr(c.lockbox, "json", json)
    return our_outcome(lambda: c.file_store._save({})), ("json.dumps(data)", {"json": json, "data": {}})


def calling_a_global(c, crypto):
    c.monkeypatch.setattr(c.lockbox, "Crypto", crypto)
    return our_outcome(lambda: c.lockbox.CredentialStore(c.tmp_path)), ('Crypto(path)', {"Crypto": crypto,
                                                                                         "path": c.tmp_path})


def calling_with_keywords(c, link_result):
    c.monkeypatch.setattr(c.linker, "LinkResult", link_result)
    (c.tmp_path / "store").mkdir(exist_ok=True)
    return our_outcome(lambda: c.linker.SkillsLinker().link("pdf-tools", c.tmp_path / "store", c.tmp_path / "tools")), (
        "LinkResult(skill_name=1, method=2)", {"LinkResult": link_result})


def calling_fn_in_the_worker(c, fn):
    return our_outcome(lambda: c.lockbox._keyring_call(fn, "a")), ("fn(*args)", {"fn": fn, "args": ("a",)})


def missing_global(c, name):
    c.monkeypatch.delattr(c.lockbox, name)
    return our_outcome(lambda: c.file_store.save_token("billing", "jwt", 60)), (f"{name}.time()", {})


def path_division(c, tools):
    return our_outcome(lambda: c.linker.SkillsLinker().link("pdf-tools", c.tmp_path, tools)), (
        'tools / "pdf-tools"', {"tools": tools})


def from_import(c, config):
    c.monkeypatch.setitem(sys.modules, "tarvik.config", config)
    return our_outcome(lambda: c.lockbox.CredentialStore(c.tmp_path)), ("from tarvik.config import CONFIG_DIR", {})


class NoAttributes:
    __slots__ = ()


class IterRaises:
    def __iter__(self):
        raise TypeError("no iteration today")


CASES = [
    *[pytest.param(unpacking_in_load, v, id=f"a, b = {v!r} in load") for v in UNPACKED],
    pytest.param(unpacking_in_load, IterRaises(), id="a, b = value whose __iter__ raises TypeError"),
    *[pytest.param(unpacking_in_save, v, id=f"a, b = {v!r} in _save") for v in (7, ())],
    pytest.param(membership_in_remove_token, None, id="key in None"),
    pytest.param(membership_in_remove_token, 3, id="key in 3"),
    pytest.param(membership_in_save_token, 5, id="'tokens' not in 5"),
    pytest.param(item_in_save_token, ["tokens"], id="list['tokens']"),
    pytest.param(item_assignment_in_save_token, None, id="None['billing'] = entry"),
    pytest.param(item_assignment_in_save_token, "billing", id="'billing'['billing'] = entry"),
    pytest.param(item_deletion_in_remove_token, "billing", id="del 'billing'['billing']"),
    pytest.param(item_deletion_in_remove_token, ["billing"], id="del ['billing']['billing']"),
    pytest.param(attribute_of_a_global, NoAttributes(), id="sys.platform on an object without it"),
    pytest.param(attribute_of_a_global, types.ModuleType("sys"), id="sys.platform on a module without it"),
    pytest.param(method_of_a_global, types.SimpleNamespace(), id="json.dumps(...) on a namespace without it"),
    pytest.param(calling_a_global, 5, id="Crypto(...) not callable"),
    pytest.param(calling_with_keywords, None, id="LinkResult(...) with keywords, not callable"),
    pytest.param(calling_fn_in_the_worker, 5, id="fn(*args) not callable"),
    pytest.param(missing_global, "time", id="a global that is gone"),
    pytest.param(path_division, "tools", id="str / str"),
    pytest.param(from_import, types.ModuleType("tarvik.config"), id="from module import missing name"),
]


@pytest.mark.parametrize("case, value", CASES)
def test_failure_is_the_statements_own(lockbox, linker, tmp_path, monkeypatch, caplog, case, value):
    ours, (statement, names) = case(Context(lockbox, linker, tmp_path, monkeypatch, caplog), value)
    assert ours == python_outcome(statement, **names)
