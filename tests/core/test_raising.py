"""Raising as Python raises: the very object raised again, chained to the exception being handled; an error
that becomes "the exception being handled" for a span gives what is raised there its context; endless
recursion ends in RecursionError."""

import subprocess
import sys
import textwrap

import pytest


class Boom(Exception):
    pass


def raiser(error):
    def fn():
        raise error

    return fn


def test_the_same_object_is_raised_again(lockbox, monkeypatch):
    monkeypatch.setattr(lockbox, "_KEYRING_TIMEOUT", 30)
    error = Boom("from the worker")
    with pytest.raises(Boom) as raised:
        lockbox._keyring_call(raiser(error))
    assert raised.value is error
    assert raised.value.__context__ is None and raised.value.__cause__ is None
    # Its traceback still leads to where it was raised, on the worker.
    frames = []
    tb = raised.value.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert frames[-1] == "fn"


def test_raised_inside_except_gets_the_handled_exception_as_context(lockbox, fake_threads):
    error = Boom("again")
    try:
        raise KeyError("being handled")
    except KeyError as e:
        handled = e
        with pytest.raises(Boom) as raised:
            lockbox._keyring_call(raiser(error))
        assert sys.exc_info()[1] is handled
    assert raised.value is error
    assert raised.value.__context__ is handled


class Unreadable:
    """Decrypts nothing."""

    def __init__(self, error):
        self.error = error

    def decrypt(self, blob):
        raise self.error


class UndeletablePath:
    """A credential file that exists, reads, and cannot be removed."""

    def __init__(self, error):
        self.error = error

    def exists(self):
        return True

    def read_bytes(self):
        return b"not a record"

    def unlink(self, missing_ok=False):
        if self.error is not None:
            raise self.error


@pytest.fixture
def unreadable_store(file_store):
    def make(decrypt_error, unlink_error):
        file_store._crypto = Unreadable(decrypt_error)
        file_store._path = UndeletablePath(unlink_error)
        return file_store

    return make


@pytest.mark.parametrize(
    "make_error", [lambda lockbox: lockbox.InvalidTag(), lambda lockbox: ValueError("bad text")], ids=["tag", "text"]
)
def test_error_in_the_handling_span_gets_context(lockbox, unreadable_store, make_error):
    decrypt_error = make_error(lockbox)
    unlink_error = PermissionError("cannot remove")
    store = unreadable_store(decrypt_error, unlink_error)
    with pytest.raises(PermissionError) as raised:
        store.load()
    assert raised.value is unlink_error
    assert raised.value.__context__ is decrypt_error


def test_handled_exception_is_restored_after_the_span(unreadable_store):
    decrypt_error = ValueError("bad text")
    store = unreadable_store(decrypt_error, None)
    try:
        raise KeyError("outer")
    except KeyError as e:
        outer = e
        assert store.load() is None
        assert sys.exc_info()[1] is outer
        store._path.error = PermissionError("cannot remove")
        with pytest.raises(PermissionError) as raised:
            store.load()
        assert sys.exc_info()[1] is outer
    assert sys.exc_info() == (None, None, None)
    assert raised.value.__context__ is decrypt_error
    # The decryption error was raised while `outer` was being handled, so it chains to it, as in Python.
    assert decrypt_error.__context__ is outer


# Run apart, so that a C stack overflow shows as a failed test rather than as a crashed test run. Each of our
# functions the RecursionError leaves adds one traceback entry, so its traceback's length is the depth reached.
ENDLESS_RECURSION = """
import functools, sys
from pathlib import Path
import tarvik.auth.storage.lockbox as lockbox

store = lockbox.CredentialStore(Path(sys.argv[1]))
# remove_token calls self.load(), which calls remove_token again: a cycle without a Python frame in it.
store.load = functools.partial(store.remove_token, "key")

def depth_of_endless_recursion():
    try:
        store.remove_token("key")
    except RecursionError as e:
        depth, tb = 0, e.__traceback__
        while tb is not None:
            depth, tb = depth + 1, tb.tb_next
        return depth

class Deeper:
    # Calling an instance goes through a C slot that counts once: from here the recursion starts an odd number
    # of counts deeper, so that where a call of ours counts twice, one of the two recursions meets the limit
    # between a call's two counts.
    def __call__(self):
        return depth_of_endless_recursion()

def depths():
    return depth_of_endless_recursion(), Deeper()()

# From 3.14 the limit is where the C stack pointer stands, not a count, and a call site that the interpreter has
# specialised since its first run starts the recursion a C frame higher or lower: measured only once each site
# has run twice, every measurement starts from the same place.
depths(), depths()
first = depths()
# Calls that return, fail their argument check or raise from the body, each of which must give back exactly
# the recursion count it took: one given back too many per call, and the next endless recursion overflows
# the C stack long before the count reaches the limit.
for _ in range(100_000):
    store.base_dir
    try:
        store.remove_token(1)
    except TypeError:
        pass
for _ in range(10_000):
    try:
        lockbox.CredentialStore.base_dir.fget(None)
    except AttributeError:
        pass
print(*first, *depths())
"""


def test_endless_recursion_through_our_functions_raises_recursion_error_at_the_same_depth_every_time(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(ENDLESS_RECURSION), str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    depths = [int(depth) for depth in done.stdout.split()]
    assert len(depths) == 4 and min(depths) > 100
    assert depths[2:] == depths[:2]
