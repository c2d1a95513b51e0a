"""Our classes are what a `class` statement makes: type() products on object, with an instance __dict__,
their functions in the order the body defines them, and properties through the builtin property."""

import inspect
import weakref

import pytest
from core_support import outcome, without_addresses


def body(cls):
    """The class body's own definitions, in order: what a `class` statement adds beyond bookkeeping."""
    return [name for name, value in vars(cls).items() if inspect.isroutine(value) or isinstance(value, property)]


def test_class_is_a_plain_type(lockbox, lockbox_twin):
    C, T = lockbox.CredentialStore, lockbox_twin.CredentialStore
    assert type(C) is type
    assert C.__bases__ == (object,) and C.__mro__ == (C, object)
    assert (C.__name__, C.__qualname__, C.__module__) == ("CredentialStore", "CredentialStore", lockbox.__name__)
    assert isinstance(C.__doc__, str) and C.__doc__.strip()
    assert body(C) == body(T)
    assert without_addresses(repr(C)) == without_addresses(repr(T))
    # The instance __dict__ and __weakref__ descriptors are those a class statement gives on this interpreter:
    # up to 3.14 they name the class itself as theirs, from 3.15 object.
    for name in ("__dict__", "__weakref__"):
        ours, python = vars(C)[name], vars(T)[name]
        assert type(ours) is type(python)
        assert ours.__objclass__ is (C if python.__objclass__ is T else python.__objclass__)


def test_instances_are_plain_objects(file_store):
    assert type(file_store.__dict__) is dict and "_dir" in vars(file_store)
    file_store.note = "any attribute"
    assert vars(file_store)["note"] == "any attribute"
    assert weakref.ref(file_store)() is file_store


def test_property_is_the_builtin_one(lockbox, lockbox_twin, file_store):
    ours, twin = vars(lockbox.CredentialStore)["base_dir"], vars(lockbox_twin.CredentialStore)["base_dir"]
    assert type(ours) is property
    assert ours.fset is None and ours.fdel is None
    assert ours.__doc__ == ours.fget.__doc__
    assert file_store.base_dir is file_store._dir

    twin_store = object.__new__(lockbox_twin.CredentialStore)
    for action in (lambda s: setattr(s, "base_dir", None), lambda s: delattr(s, "base_dir")):
        assert outcome(action, file_store) == outcome(action, twin_store)
        assert outcome(action, file_store)[0] is AttributeError


def test_subclass_binds_our_functions(lockbox, tmp_path):
    class Sub(lockbox.CredentialStore):
        def load(self):
            return {"from": "subclass", "base": super().load()}

    store = Sub(tmp_path / "store")
    assert store.load() == {"from": "subclass", "base": None}
    assert store.base_dir == tmp_path / "store"
    assert inspect.signature(Sub) == inspect.signature(lockbox.CredentialStore)


@pytest.mark.parametrize("cls_path", ["SkillsLinker", "LinkResult"])
def test_linker_classes_are_plain(linker, cls_path):
    cls = getattr(linker, cls_path)
    assert type(cls) is type and cls.__mro__ == (cls, object)
    assert cls.__module__ == linker.__name__ and cls.__qualname__ == cls_path
