"""Our functions, seen from Python, against the `def` functions of the same signature."""

import copy
import functools
import importlib.util
import inspect
import pickle
import pydoc
import types
import typing
import weakref

import pytest
from core_support import LINKER_FUNCTIONS, LOCKBOX_FUNCTIONS, UNDOCUMENTED, address, outcome, resolve, without_addresses

METADATA = ("__name__", "__qualname__", "__module__", "__annotations__", "__defaults__", "__kwdefaults__")


def assert_looks_alike(ours, twin):
    assert {a: getattr(ours, a) for a in METADATA} == {a: getattr(twin, a) for a in METADATA}
    assert inspect.signature(ours) == inspect.signature(twin)
    assert str(inspect.signature(ours)) == str(inspect.signature(twin))
    assert inspect.getfullargspec(ours) == inspect.getfullargspec(twin)
    # The text annotations resolve in the module's namespace, as a type checker at run time reads them.
    assert typing.get_type_hints(ours) == typing.get_type_hints(twin)
    assert inspect.get_annotations(ours, eval_str=True) == inspect.get_annotations(twin, eval_str=True)
    assert ours.__globals__ is vars(inspect.getmodule(ours))
    assert repr(ours) == repr(twin).replace(address(twin), address(ours))
    assert inspect.isroutine(ours)


@pytest.mark.parametrize("path", LOCKBOX_FUNCTIONS)
def test_lockbox_function_looks_like_its_def(lockbox, lockbox_twin, path):
    ours = resolve(lockbox, path)
    assert_looks_alike(ours, resolve(lockbox_twin, path))
    if path in UNDOCUMENTED:
        assert ours.__doc__ is None
    else:
        assert isinstance(ours.__doc__, str) and ours.__doc__.strip()


def test_worker_closure_looks_like_its_def(worker, lockbox_twin):
    assert_looks_alike(worker, lockbox_twin._keyring_call(None))
    assert worker.__doc__ is None


@pytest.mark.parametrize("path", LINKER_FUNCTIONS)
def test_linker_function_looks_like_its_def(linker, linker_twin, path):
    assert_looks_alike(resolve(linker, path), resolve(linker_twin, path))


@pytest.mark.parametrize("path", LOCKBOX_FUNCTIONS)
def test_partial_signature_like_python(lockbox, lockbox_twin, path):
    ours, twin = resolve(lockbox, path), resolve(lockbox_twin, path)
    assert inspect.signature(functools.partial(ours, object())) == inspect.signature(
        functools.partial(twin, object())
    )


def test_binds_as_a_method(lockbox, lockbox_twin, file_store):
    C, T = lockbox.CredentialStore, lockbox_twin.CredentialStore
    twin_store = object.__new__(T)
    load = vars(C)["load"]

    bound = file_store.load
    assert type(bound) is types.MethodType
    assert bound.__self__ is file_store and bound.__func__ is load
    assert bound == types.MethodType(load, file_store) == load.__get__(file_store, C) == load.__get__(file_store)
    assert inspect.signature(bound) == inspect.signature(twin_store.load)
    assert str(inspect.signature(file_store.save_session)) == str(inspect.signature(twin_store.save_session))
    assert without_addresses(repr(bound)) == without_addresses(repr(twin_store.load))
    # Looked up on the class, or bound to nothing, it is the function itself.
    assert C.load is load
    assert load.__get__(None, C) is load
    assert inspect.signature(C) == inspect.signature(T)


def test_pickles_and_copies_by_reference(lockbox):
    # A property's getter is not reachable by its qualified name, for a `def` neither.
    for path in [p for p in LOCKBOX_FUNCTIONS if not p.endswith(".fget")]:
        ours = resolve(lockbox, path)
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(ours, protocol)) is ours, (path, protocol)
        assert copy.copy(ours) is ours
        assert copy.deepcopy(ours) is ours


def test_local_function_refuses_pickling_like_python(worker, lockbox_twin):
    twin = lockbox_twin._keyring_call(None)
    ours, python = outcome(pickle.dumps, worker), outcome(pickle.dumps, twin)
    assert python[0] != "returned" and ours[0] is python[0]
    # From 3.14 the message names the function by its repr, and so by its address.
    assert without_addresses(ours[1]) == without_addresses(python[1])


def test_weak_references(lockbox, file_store):
    load = lockbox.CredentialStore.load
    assert weakref.ref(load)() is load
    method = weakref.WeakMethod(file_store.load)
    assert method() == file_store.load


def test_help_shows_signature_and_docstring(lockbox, lockbox_twin):
    for path in LOCKBOX_FUNCTIONS:
        ours, twin = resolve(lockbox, path), resolve(lockbox_twin, path)
        shown = pydoc.render_doc(ours, renderer=pydoc.plaintext)
        # The title says "function <name>" only for the interpreter's own function type; the rest must match.
        assert shown.split("\n", 1)[1] == pydoc.render_doc(twin, renderer=pydoc.plaintext).split("\n", 1)[1]
        assert f"{ours.__name__}(" in shown
        assert all(name in shown for name in inspect.signature(ours).parameters)
        if ours.__doc__:
            assert inspect.cleandoc(ours.__doc__).splitlines()[0] in shown
    assert pydoc.render_doc(lockbox.CredentialStore, renderer=pydoc.plaintext) == pydoc.render_doc(
        lockbox_twin.CredentialStore, renderer=pydoc.plaintext
    )


# (attribute, value to set, or DELETE): each applied to `_keyring_call` and to its twin.
DELETE = object()
ATTRIBUTE_CHANGES = [
    ("__name__", "renamed"),
    ("__name__", 1),
    ("__name__", DELETE),
    ("__qualname__", "Elsewhere.renamed"),
    ("__qualname__", None),
    ("__module__", "elsewhere"),
    ("__module__", DELETE),
    ("__doc__", "a new docstring"),
    ("__doc__", DELETE),
    ("__defaults__", (1,)),
    ("__defaults__", [1]),
    ("__defaults__", None),
    ("__kwdefaults__", {"fn": len}),
    ("__kwdefaults__", ()),
    ("__annotations__", {"fn": "int", "return": "str"}),
    ("__annotations__", 1),
    ("__annotations__", DELETE),
    ("__annotations__", None),
    ("__signature__", inspect.Signature()),
    ("__signature__", None),
    ("__signature__", DELETE),
    ("__dict__", {"note": 1}),
    ("__dict__", 1),
    ("__dict__", DELETE),
    ("__globals__", {}),
    ("note", "any attribute"),
    ("note", DELETE),
]


def change(function, attr, value):
    if value is DELETE:
        delattr(function, attr)
    else:
        setattr(function, attr, value)


def seen(function):
    """What introspection shows after a change."""
    shown = {a: getattr(function, a) for a in METADATA + ("__doc__", "__dict__")}
    shown["signature"] = str(inspect.signature(function))
    shown["repr"] = without_addresses(repr(function))
    shown["no attribute"] = outcome(getattr, function, "missing")
    return shown


@pytest.fixture
def keyring_call(lockbox):
    """lockbox's `_keyring_call`, its attributes put back afterwards."""
    function = lockbox._keyring_call
    saved = {a: getattr(function, a) for a in METADATA + ("__doc__",)}
    saved_dict = dict(function.__dict__)
    yield function
    for attr, value in saved.items():
        setattr(function, attr, value)
    function.__dict__ = saved_dict


@pytest.mark.parametrize(("attr", "value"), ATTRIBUTE_CHANGES, ids=lambda v: "del" if v is DELETE else repr(v))
def test_attribute_changes_like_python(keyring_call, lockbox_twin, attr, value):
    twin = lockbox_twin._keyring_call
    assert outcome(change, keyring_call, attr, value) == outcome(change, twin, attr, value)
    assert seen(keyring_call) == seen(twin)


# A docstring is made from the definition when first read: whatever was done to it before is what that read
# shows. Each case on a function of a module object made afresh, whose docstrings nothing has read yet.
@pytest.mark.parametrize(
    ("value", "expected"), [(None, "definition"), (DELETE, None), ("a new docstring", "a new docstring")],
    ids=["untouched", "del", "set"],
)
def test_docstring_changed_before_its_first_read(lockbox, value, expected):
    fresh = importlib.util.module_from_spec(lockbox.__spec__)
    lockbox.__spec__.loader.exec_module(fresh)
    function = fresh._keyring_call
    if value is not None:
        change(function, "__doc__", value)
    assert function.__doc__ == (lockbox._keyring_call.__doc__ if expected == "definition" else expected)
