import inspect
import subprocess
import sys
import threading
import time
import types

import pytest
from lockbox_support import FAST_TIMEOUT

# Generous: the machine is shared, and only the lower bound is the behaviour under test.
SLACK = 2.5
# Clock granularity, so that a wait of exactly the limit is not read as shorter.
EARLY = 0.01


@pytest.fixture
def gate():
    """What a blocked keyring call waits on; opened at teardown so that abandoned workers end."""
    event = threading.Event()
    yield event
    event.set()


@pytest.mark.parametrize("value", [None, "", "secret", 0, ("a", "b")])
def test_returns_the_value_and_ok(lockbox, value):
    seen = []

    def fn(*args):
        seen.append(args)
        return value

    result = lockbox._keyring_call(fn, "tarvik-auth", "credentials", 3)
    assert result == (value, "ok") and result[0] is value
    assert type(result) is tuple
    assert seen == [("tarvik-auth", "credentials", 3)]


def test_fn_by_keyword_and_signature(lockbox):
    assert lockbox._keyring_call(fn=lambda: 7) == (7, "ok")
    assert str(inspect.signature(lockbox._keyring_call)) == "(fn, *args)"
    assert lockbox._keyring_call.__annotations__ == {}
    first_line = lockbox._keyring_call.__doc__.split("\n")[0]
    assert first_line == "在 daemon 线程中执行 keyring 操作，超时后放弃并返回 None。"
    with pytest.raises(TypeError):
        lockbox._keyring_call()
    with pytest.raises(TypeError):
        lockbox._keyring_call(lambda: 1, timeout=1)


def test_blocked_call_times_out_after_the_rebound_limit(lockbox, gate):
    start = time.monotonic()
    assert lockbox._keyring_call(gate.wait) == (None, "timeout")
    assert FAST_TIMEOUT - EARLY <= time.monotonic() - start < FAST_TIMEOUT + SLACK


def test_blocked_call_times_out_after_three_seconds(lockbox, gate, monkeypatch):
    monkeypatch.setattr(lockbox, "_KEYRING_TIMEOUT", 3)
    start = time.monotonic()
    assert lockbox._keyring_call(gate.wait) == (None, "timeout")
    assert 3 - EARLY <= time.monotonic() - start < 3 + SLACK


def test_late_outcome_of_an_abandoned_worker_goes_nowhere(lockbox, gate):
    finished = threading.Event()

    def late():
        gate.wait(10)
        finished.set()
        raise RuntimeError("too late")

    assert lockbox._keyring_call(late) == (None, "timeout")
    gate.set()
    assert finished.wait(10)
    # The next call is not disturbed by the earlier worker's error.
    assert lockbox._keyring_call(lambda: "next") == ("next", "ok")


class KeyringTrouble(Exception):
    pass


@pytest.mark.parametrize("error", [KeyringTrouble("locked"), ValueError("bad"), KeyError("k")])
def test_raises_the_very_exception_object(lockbox, error):
    def fn():
        raise error

    with pytest.raises(type(error)) as info:
        lockbox._keyring_call(fn)
    assert info.value is error


@pytest.mark.parametrize("error", [SystemExit(2), KeyboardInterrupt()])
def test_base_exception_ends_the_worker_and_counts_as_ok(lockbox, monkeypatch, error):
    # Not caught by the worker: the thread ends through the interpreter's hook for uncaught exceptions.
    uncaught = []
    monkeypatch.setattr(threading, "excepthook", lambda args: uncaught.append(args.exc_value))

    def fn():
        raise error

    assert lockbox._keyring_call(fn) == (None, "ok")
    assert uncaught == [error]


class StandInThread:
    """Runs its target on start(); then reports itself alive or not, as the test wants."""

    made = []
    alive = False

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        self.joins = []
        StandInThread.made.append(self)

    def start(self):
        self.kwargs["target"]()

    def join(self, *args, **kwargs):
        self.joins.append((args, kwargs))

    def is_alive(self):
        return self.alive


@pytest.fixture
def stand_in_threading(lockbox, monkeypatch):
    StandInThread.made = []
    monkeypatch.setattr(StandInThread, "alive", False)
    monkeypatch.setattr(lockbox, "threading", types.SimpleNamespace(Thread=StandInThread))
    return StandInThread


def test_one_daemon_thread_per_call_joined_with_the_current_limit(lockbox, stand_in_threading, monkeypatch):
    monkeypatch.setattr(lockbox, "_KEYRING_TIMEOUT", 42)
    assert lockbox._keyring_call(lambda: "a") == ("a", "ok")
    monkeypatch.setattr(lockbox, "_KEYRING_TIMEOUT", 7)
    assert lockbox._keyring_call(lambda: "b") == ("b", "ok")

    first, second = stand_in_threading.made
    assert first.args == () and set(first.kwargs) == {"target", "daemon"}
    assert first.kwargs["daemon"] is True
    run = first.kwargs["target"]
    assert run.__qualname__ == "_keyring_call.<locals>._run"
    assert str(inspect.signature(run)) == "()"
    assert second.kwargs["target"] is not run
    assert [t.joins for t in (first, second)] == [[((), {"timeout": 42})], [((), {"timeout": 7})]]


@pytest.mark.parametrize("outcome", ["returns", "raises"])
def test_a_worker_still_alive_is_a_timeout_whatever_it_stored(lockbox, stand_in_threading, outcome):
    stand_in_threading.alive = True

    def fn():
        if outcome == "raises":
            raise KeyringTrouble("stored, but the thread is still alive")
        return "stored"

    assert lockbox._keyring_call(fn) == (None, "timeout")


def test_thread_creation_error_propagates(lockbox, monkeypatch):
    error = RuntimeError("can't start new thread")

    def refuse(**kwargs):
        raise error

    monkeypatch.setattr(lockbox, "threading", types.SimpleNamespace(Thread=refuse))
    with pytest.raises(RuntimeError) as info:
        lockbox._keyring_call(lambda: None)
    assert info.value is error


def test_process_exits_while_an_abandoned_worker_is_blocked():
    script = (
        "import threading\n"
        "from tarvik.auth.storage import lockbox\n"
        "print(lockbox._keyring_call(threading.Event().wait), flush=True)\n"
    )
    # A worker that kept the process alive would block forever; the timeout turns that into a failure.
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert (done.returncode, done.stdout, done.stderr) == (0, "(None, 'timeout')\n", "")
