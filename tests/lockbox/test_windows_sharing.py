"""Another process's open handle on the credential file.

Windows refuses to replace, open or remove a file that another process holds open without sharing delete
access, as the interpreter's own open() holds it: a save that meets a concurrent load, or the system's scanner,
gets a PermissionError that lasts as long as the other side's read. There the store retries after short growing
waits, about a second in all; elsewhere a PermissionError is a real refusal and is reported at once.
"""

import json
import os
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest
from lockbox_support import file_record, leftovers

import tarvik.config


class Clock:
    """Stands in for lockbox's `time`: sleeping moves the clock on, and every wait is kept."""

    def __init__(self):
        self.now = 100.0
        self.waits = []

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.waits.append(seconds)
        self.now += seconds


class Refusing:
    """`target` with one attribute, a callable, refused with PermissionError `times` times (None: always)."""

    def __init__(self, target, name, times, error=PermissionError):
        self._target, self._name, self._left, self._error = target, name, times, error
        self.attempts = 0

    def __getattr__(self, attr):
        value = getattr(self._target, attr)
        if attr != self._name:
            return value

        def refusing(*args, **kwargs):
            self.attempts += 1
            if self._left is None or self._left > 0:
                if self._left is not None:
                    self._left -= 1
                raise self._error(13, "The process cannot access the file because it is being used by another process")
            return value(*args, **kwargs)

        return refusing

    def __fspath__(self):
        return os.fspath(self._target)


@pytest.fixture
def clock(lockbox, monkeypatch):
    fake = Clock()
    monkeypatch.setattr(lockbox, "time", fake)
    return fake


def on_platform(lockbox, monkeypatch, platform):
    monkeypatch.setattr(lockbox, "sys", types.SimpleNamespace(platform=platform))


@pytest.fixture
def stored(file_store):
    file_store._save({"n": 0})
    return file_store


def refuse(lockbox, store, monkeypatch, step, times, error=PermissionError):
    """Puts the refusal where the step is taken: the module's `os` for the replace, the path for the rest."""
    if step == "replace":
        refusing = Refusing(os, "replace", times, error)
        monkeypatch.setattr(lockbox, "os", refusing)
    else:
        refusing = Refusing(store._path, step, times, error)
        store._path = refusing
    return refusing


def run(store, step):
    """The operation that takes the step, and what it gave: ("returned", value) or ("raised", exception)."""
    action = {
        "replace": lambda: store._save({"n": 1}),
        "exists": store.load,
        "read_bytes": store.load,
        "unlink": store.clear,
    }[step]
    try:
        return ("returned", action())
    except OSError as e:
        return ("raised", e)


# step: what the operation gives once the step goes through, and once Windows keeps refusing.
STEPS = {
    "replace": (("returned", None), PermissionError),
    "exists": (("returned", {"n": 0}), PermissionError),
    "read_bytes": (("returned", {"n": 0}), ("returned", None)),
    "unlink": (("returned", None), PermissionError),
}
BACKOFF = [0.001, 0.002, 0.004, 0.008, 0.016, 0.032, 0.05, 0.05]


@pytest.mark.parametrize("step", STEPS)
def test_windows_waits_out_a_passing_refusal(lockbox, stored, clock, monkeypatch, step):
    on_platform(lockbox, monkeypatch, "win32")
    directory = stored._path.parent
    refusing = refuse(lockbox, stored, monkeypatch, step, times=3)
    assert run(stored, step) == STEPS[step][0]
    assert (refusing.attempts, clock.waits) == (4, BACKOFF[:3])
    if step == "unlink":
        assert not (directory / "credentials.bin").exists()
    else:
        assert file_record(directory) == {"n": 1 if step == "replace" else 0}
    assert leftovers(directory) == []


@pytest.mark.parametrize("step", STEPS)
def test_windows_gives_up_after_about_a_second(lockbox, stored, clock, monkeypatch, step):
    on_platform(lockbox, monkeypatch, "win32")
    directory = stored._path.parent
    refusing = refuse(lockbox, stored, monkeypatch, step, times=None)
    outcome = run(stored, step)
    expected = STEPS[step][1]
    if isinstance(expected, tuple):
        assert outcome == expected
    else:
        assert outcome[0] == "raised" and type(outcome[1]) is expected
        assert outcome[1].__context__ is None  # the last refusal, as it came
    # The waits grow from 1 ms, doubling up to 50 ms apart, and stop before a second has passed.
    assert clock.waits[: len(BACKOFF)] == BACKOFF and max(clock.waits) == 0.05
    assert 0.9 < sum(clock.waits) <= 1.0 and refusing.attempts == len(clock.waits) + 1
    # Nothing is lost: the record stays as it was, and no temporary file is left behind.
    assert file_record(directory) == {"n": 0} and leftovers(directory) == []


@pytest.mark.parametrize("step", STEPS)
@pytest.mark.parametrize(
    ("platform", "error"), [("linux", PermissionError), ("darwin", PermissionError), ("win32", FileNotFoundError)]
)
def test_other_refusals_are_reported_at_once(lockbox, stored, clock, monkeypatch, step, platform, error):
    """Off Windows a PermissionError is a real refusal; on Windows only a PermissionError is waited out."""
    on_platform(lockbox, monkeypatch, platform)
    refusing = refuse(lockbox, stored, monkeypatch, step, times=1, error=error)
    outcome = run(stored, step)
    assert (refusing.attempts, clock.waits) == (1, [])
    if step == "read_bytes":
        assert outcome == ("returned", None)
    else:
        assert outcome[0] == "raised" and type(outcome[1]) is error


LOADER = """
import json, sys, time
from pathlib import Path
from tarvik.auth.storage.lockbox import CredentialStore

store = CredentialStore(Path(sys.argv[1]))
stop = Path(sys.argv[2])
loads = empty = failed = 0
error = None
print("ready", flush=True)
deadline = time.monotonic() + 60
while not stop.exists() and time.monotonic() < deadline:
    try:
        record = store.load()
    except Exception as e:
        failed += 1
        error = repr(e)
    else:
        loads += 1
        empty += record is None
print(json.dumps({"loads": loads, "empty": empty, "failed": failed, "error": error}), flush=True)
"""
SAVING_SECONDS = 3.0


def under_wine():
    if sys.platform != "win32":
        return False
    import ctypes

    return hasattr(ctypes.windll.ntdll, "wine_get_version")


# Windows refuses to replace the file while a reader holds it open without sharing delete access, which is how
# the interpreter's open() holds it, for as long as the read takes: a small part of a load, which the waits
# above outlast. Wine refuses to replace a file that is open at all, even for its attributes alone (a stat) or
# with every kind of access shared, and its file calls take about twenty times as long as they take natively:
# a reader in a loop there holds some handle on the file about 94 % of the time, and about one save in ten
# meets one at every attempt within its second.
@pytest.mark.skipif(
    under_wine(), reason="Wine refuses to replace a file open for anything, a stat included, and its file calls are slow"
)
def test_saves_and_loads_in_two_processes_never_fail(file_store, tmp_path):
    """One process saves in a loop while another loads: no save fails, and every load finds a record."""
    file_store._save({"n": 0})
    host = str(Path(tarvik.config.__file__).resolve().parents[1])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [host, os.environ.get("PYTHONPATH")])))
    stop = tmp_path / "stop"
    loader = subprocess.Popen(
        [sys.executable, "-c", LOADER, str(file_store.base_dir), str(stop)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        assert loader.stdout.readline().strip() == "ready", loader.stderr.read()
        saves, failures = 0, []
        deadline = time.monotonic() + SAVING_SECONDS
        while time.monotonic() < deadline:
            try:
                file_store._save({"n": saves + 1})
                saves += 1
            except OSError as e:
                failures.append(repr(e))
        stop.touch()
        out, err = loader.communicate(timeout=60)
    finally:
        loader.kill()
    counts = json.loads(out)
    assert failures == [] and saves > 0, (saves, failures[:3])
    assert counts["loads"] > 0 and (counts["empty"], counts["failed"]) == (0, 0), (counts, saves, err)
    assert file_store.load() == {"n": saves}
