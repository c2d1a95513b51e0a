"""A call of ours can make a nested function, as a `def` inside a body does: a new object each call, with
its own captured state."""

import inspect

from core_support import outcome


def test_each_call_makes_its_own_worker(lockbox, fake_threads):
    calls = []
    assert lockbox._keyring_call(calls.append, "first") == (None, "ok")
    assert lockbox._keyring_call(calls.append, "second") == (None, "ok")
    first, second = (thread.kwargs["target"] for thread in fake_threads)

    assert first is not second
    for worker in (first, second):
        assert worker.__name__ == "_run"
        assert worker.__qualname__ == "_keyring_call.<locals>._run"
        assert worker.__module__ == lockbox.__name__
        assert worker.__globals__ is vars(lockbox)
        assert type(worker) is type(lockbox._keyring_call)
        assert str(inspect.signature(worker)) == "()"

    # Each worker keeps what its own call gave it: running one again repeats that call's fn(*args).
    second()
    first()
    assert calls == ["first", "second", "second", "first"]


def test_worker_binding_errors_like_python(worker, lockbox_twin):
    twin = lockbox_twin._keyring_call(None)
    for args, kwargs in [((1,), {}), ((), {"fn": len})]:
        assert outcome(worker, *args, **kwargs) == outcome(twin, *args, **kwargs)
        assert outcome(worker, *args, **kwargs)[0] is TypeError

