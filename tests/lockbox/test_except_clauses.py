"""The store's `except` clauses behave as Python's: each handler expression is evaluated in order, only once an
exception arrives, and one that is not an exception class (or a tuple of them) raises Python's TypeError."""

import types

import pytest


class NotAnError:
    pass


def rebind_no_keyring_error(fake_keyring, odd):
    """`odd` as the value of keyring.errors.NoKeyringError (or missing altogether)."""
    real = fake_keyring.errors.NoKeyringError
    values = {
        "the-class": real,
        "int": 5,
        "plain-class": NotAnError,
        "tuple-of-classes": (real, RuntimeError),
        "tuple-with-int": (RuntimeError, 5),
    }
    if odd == "missing":
        del fake_keyring.errors.NoKeyringError
    else:
        fake_keyring.errors.NoKeyringError = values[odd]
    return real


ARRIVALS = {
    "nothing": lambda real: None,
    "keyring-error": lambda real: RuntimeError("locked"),
    "no-back-end": lambda real: real("no back-end"),
    "interrupt": lambda real: KeyboardInterrupt(),
}


def outcome(run, raised):
    """What happened, comparable across the two sides: a branch taken, the arriving exception itself, or the
    exception that the handlers raised instead (type, text, and whether its context is the arriving one)."""
    try:
        return run()
    except BaseException as e:
        if e is raised:
            return "propagated"
        return type(e), str(e), e.__context__ is raised


def python_handlers(keyring, raised):
    """The handlers around the keyring call in load and _save, written in Python."""
    try:
        if raised is not None:
            raise raised
        return "no exception"
    except keyring.errors.NoKeyringError:
        return "passed over"
    except Exception:
        return "logged"


@pytest.mark.parametrize("operation", ["load", "_save"])
@pytest.mark.parametrize("arrival", list(ARRIVALS))
@pytest.mark.parametrize("odd", ["the-class", "int", "plain-class", "tuple-of-classes", "tuple-with-int", "missing"])
def test_keyring_handlers(lockbox, keyring_store, fake_keyring, debug_log, monkeypatch, operation, arrival, odd):
    real = rebind_no_keyring_error(fake_keyring, odd)
    twin_raised = ARRIVALS[arrival](real)
    expected = outcome(lambda: python_handlers(fake_keyring, twin_raised), twin_raised)

    raised = ARRIVALS[arrival](real)

    def bounded(fn, *args):
        # The keyring call's outcome as it reaches the caller's thread (an interrupt too, as a host's may).
        if raised is not None:
            raise raised
        return None, "ok"

    monkeypatch.setattr(lockbox, "_keyring_call", bounded)

    def ours():
        keyring_store.load() if operation == "load" else keyring_store._save({})
        if raised is None:
            return "no exception"
        return "logged" if debug_log() else "passed over"

    assert outcome(ours, raised) == expected


@pytest.mark.parametrize("arrival", ["nothing", "decrypt-error", "interrupt"])
@pytest.mark.parametrize("odd", ["the-class", "int", "plain-class", "tuple-with-int"])
def test_invalid_tag_handler(lockbox, canned, monkeypatch, arrival, odd):
    from cryptography.exceptions import InvalidTag

    handler = {"the-class": InvalidTag, "int": 5, "plain-class": NotAnError, "tuple-with-int": (InvalidTag, 5)}[odd]
    monkeypatch.setattr(lockbox, "InvalidTag", handler)
    make = {"nothing": lambda: None, "decrypt-error": lambda: ValueError("bad padding"),
            "interrupt": KeyboardInterrupt}[arrival]

    def python_file_step(raised):
        try:
            if raised is not None:
                raise raised
            return "kept"
        except handler:
            return "removed"
        except Exception:
            return "removed"

    twin_raised = make()
    expected = outcome(lambda: python_file_step(twin_raised), twin_raised)

    raised = make()
    store = canned('{"a": 1}' if raised is None else raised)

    def ours():
        assert store.load() == ({"a": 1} if raised is None else None)
        return "kept" if store._path.exists() else "removed"

    assert outcome(ours, raised) == expected
