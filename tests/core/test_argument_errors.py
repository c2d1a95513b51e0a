"""Binding arguments: every bad call raises the TypeError a `def` of the same signature raises, word for word."""

import gc
import inspect
import sys
import types

import pytest
from core_support import outcome

SELF = object()  # binding fails before any body runs, so any object stands in for self

# (callee, positional arguments, keyword arguments); "store." calls the method bound to an instance.
LOCKBOX_CALLS = [
    # missing arguments: one, two, three, four (self among them), some given by keyword
    ("CredentialStore.load", (), {}),
    ("CredentialStore.save_token", (SELF, "key", "jwt"), {}),
    ("CredentialStore.save_session", (SELF, "id"), {}),
    ("CredentialStore.save_session", (SELF,), {}),
    ("CredentialStore.save_session", (), {}),
    ("CredentialStore.save_session", (SELF,), {"email": "e"}),
    ("store.save_token", ("key",), {}),
    ("_keyring_call", (), {}),
    ("_keyring_call", (), {"args": ()}),
    # too many positional arguments, without and with defaults
    ("CredentialStore.load", (SELF, 1), {}),
    ("store.load", (1,), {}),
    ("store.save_token", (1, 2, 3, 4), {}),
    ("store.save_session", (1, 2, 3, 4, 5), {}),
    ("CredentialStore.__init__", (SELF, 1, 2), {}),
    # unexpected keywords, also where too many positionals come with them (the keyword is reported)
    ("store.load", (), {"timeout": 1}),
    ("store.load", (1,), {"timeout": 1}),
    ("_keyring_call", (len,), {"timeout": 1}),
    ("store.save_token", ("key", "jwt"), {"expire_in": 60}),
    ("_keyring_call", (), {"fm": len}),
    # multiple values
    ("store.save_token", ("key",), {"system_key": "key"}),
    ("store.load", (), {"self": SELF}),
    ("_keyring_call", (len, 1), {"fn": len}),
]


def callee(namespace, store, name):
    if name.startswith("store."):
        return getattr(store, name.split(".", 1)[1])
    target = namespace
    for part in name.split("."):
        target = getattr(target, part)
    return target


@pytest.mark.parametrize(("name", "args", "kwargs"), LOCKBOX_CALLS)
def test_lockbox_binding_errors_like_python(lockbox, lockbox_twin, file_store, name, args, kwargs):
    twin_store = object.__new__(lockbox_twin.CredentialStore)
    ours = outcome(callee(lockbox, file_store, name), *args, **kwargs)
    assert ours[0] is TypeError
    assert ours == outcome(callee(lockbox_twin, twin_store, name), *args, **kwargs)


LINKER_CALLS = [
    ((SELF, "skill", "central", "tools", True), {}),
    ((SELF, "skill", "central", "tools", True), {"force": True}),
    ((SELF, "skill", "central", "tools", True, False), {"force": True}),
    ((SELF, "skill"), {"force": True}),
    ((SELF, "skill", "central", "tools"), {"forse": True}),
    ((SELF, "skill", "central"), {"tool_skills_dir": "tools", "skill_name": "skill"}),
]


@pytest.mark.parametrize(("args", "kwargs"), LINKER_CALLS)
def test_keyword_only_binding_errors_like_python(linker, linker_twin, args, kwargs):
    ours = outcome(linker.SkillsLinker.link, *args, **kwargs)
    assert ours[0] is TypeError
    assert ours == outcome(linker_twin.SkillsLinker.link, *args, **kwargs)


def rebind(monkeypatch, functions, attr, value):
    for function in functions:
        monkeypatch.setattr(function, attr, value)


def test_rebound_defaults_change_binding(lockbox, lockbox_twin, fake_threads, tmp_path, monkeypatch):
    inits = [lockbox.CredentialStore.__init__, lockbox_twin.CredentialStore.__init__]
    rebind(monkeypatch, inits, "__defaults__", None)
    assert outcome(lockbox.CredentialStore) == outcome(lockbox_twin.CredentialStore)
    assert outcome(lockbox.CredentialStore)[0] is TypeError

    elsewhere = tmp_path / "elsewhere"
    rebind(monkeypatch, inits, "__defaults__", (elsewhere,))
    assert lockbox.CredentialStore().base_dir == elsewhere
    assert inspect.signature(inits[0]) == inspect.signature(inits[1])
    assert inspect.signature(inits[0]).parameters["base_dir"].default is elsewhere

    # A default for `fn` serves a call that passes nothing, *args or not.
    rebind(monkeypatch, [lockbox._keyring_call, lockbox_twin._keyring_call], "__defaults__", (str,))
    assert lockbox._keyring_call() == ("", "ok")
    assert str(inspect.signature(lockbox._keyring_call)) == str(inspect.signature(lockbox_twin._keyring_call))


def test_keyword_defaults_serve_keyword_only_parameters(lockbox, lockbox_twin, monkeypatch):
    # Not a keyword-only parameter: __kwdefaults__ does not make `fn` optional.
    rebind(monkeypatch, [lockbox._keyring_call, lockbox_twin._keyring_call], "__kwdefaults__", {"fn": len})
    assert outcome(lockbox._keyring_call) == outcome(lockbox_twin._keyring_call)
    assert outcome(lockbox._keyring_call)[0] is TypeError


@pytest.mark.parametrize("kwdefaults", [None, {}, {"force": True}, {"force": True, "other": 1}])
def test_rebound_keyword_defaults_change_binding(linker, linker_twin, monkeypatch, kwdefaults):
    links = [linker.SkillsLinker.link, linker_twin.SkillsLinker.link]
    rebind(monkeypatch, links, "__kwdefaults__", kwdefaults)
    assert inspect.signature(links[0]) == inspect.signature(links[1])
    if kwdefaults is None or "force" not in kwdefaults:
        assert outcome(links[0], SELF, "s", "c", "t") == outcome(links[1], SELF, "s", "c", "t")
        assert outcome(links[0], SELF, "s", "c", "t")[0] is TypeError


class InlineThread:
    """Runs the worker at start() and keeps nothing, so that only a leak could keep an argument alive."""

    def __init__(self, target, daemon):
        self.target = target

    def start(self):
        self.target()
        del self.target

    def join(self, timeout):
        pass

    def is_alive(self):
        return False


def test_binding_leaks_no_references(lockbox, file_store, monkeypatch):
    monkeypatch.setattr(lockbox, "threading", types.SimpleNamespace(Thread=InlineThread))
    arg = object()
    calls = [
        lambda: lockbox._keyring_call(id, arg),
        lambda: lockbox._keyring_call(fn=id),
        lambda: lockbox._keyring_call(raise_with, arg),
        lambda: lockbox.CredentialStore.load(arg, arg),
        lambda: lockbox.CredentialStore.save_session(arg, arg),
        lambda: lockbox.CredentialStore.load(arg, bogus=arg),
        lambda: file_store.load(self=arg),
        lambda: file_store.save_token(arg, arg, arg, arg),
    ]
    for call in calls:
        gc.collect()
        before = sys.getrefcount(arg)
        for _ in range(50):
            try:
                call()
            except Exception:  # noqa: BLE001 - the failing calls are the point
                pass
        gc.collect()
        assert sys.getrefcount(arg) == before


def raise_with(arg):
    raise ValueError(arg)


def test_keyword_equal_to_a_parameter_name_but_another_object_binds(lockbox, fake_threads, file_store):
    """Keywords are matched by identity first; a name that is only equal (made at run time, not interned)
    must bind all the same, as it does for a `def`."""
    fn, system_key, expires_in = ("".join(parts) for parts in (["f", "n"], ["system", "_key"], ["expires", "_in"]))
    assert fn == "fn" and fn is not sys.intern(fn)  # equal to the interned name, not the same object
    assert lockbox._keyring_call(**{fn: lambda: 7}) == (7, "ok")
    file_store.save_token(**{system_key: "billing", "jwt": "token", expires_in: 60})
    assert file_store.load()["tokens"]["billing"]["jwt"] == "token"


# Misspelt keywords: from 3.13 the message names the closest parameter, chosen by the interpreter's own edit
# distance (a case flip costs half a change; at most a third of the characters may differ; ties keep the
# first parameter; names longer than 40 bytes are not compared; UTF-8 bytes are what count).
MISSPELT = [
    "Email", "EMAil", "EMAIL", "SELf", "emial", "mail", "e", "emaïl", "é", "session", "sessionid", "Session_ID",
    "expires", "expire_at", "devicecode", "Device_Code", "device_cod", "sel", "SELF", "tokens", "",
    "session_id_" + "x" * 40, "email" + "é" * 20, "_email_", "aSe_dqqir",
]  # fmt: skip
# save_token's, where a name differs from its parameter's only in case on the longer side
MISSPELT_TOKEN = ["Jwts"]
MISSPELT_LINK = ["forse", "Force", "FORCE", "tool_skill_dir", "central_skills_dir", "skillname", "skill", "dir"]


@pytest.mark.parametrize(
    ("method", "keyword"), [("save_session", k) for k in MISSPELT] + [("save_token", k) for k in MISSPELT_TOKEN]
)
def test_misspelt_keyword_suggests_like_python(lockbox, lockbox_twin, method, keyword):
    args = (SELF, "id", "e", "x")
    ours = outcome(getattr(lockbox.CredentialStore, method), *args, **{keyword: 1})
    assert ours[0] is TypeError
    assert ours == outcome(getattr(lockbox_twin.CredentialStore, method), *args, **{keyword: 1})


@pytest.mark.parametrize("keyword", MISSPELT_LINK)
def test_misspelt_keyword_only_parameter_suggests_like_python(linker, linker_twin, keyword):
    args = (SELF, "skill", "central", "tools")
    assert outcome(linker.SkillsLinker.link, *args, **{keyword: 1}) == outcome(
        linker_twin.SkillsLinker.link, *args, **{keyword: 1}
    )
