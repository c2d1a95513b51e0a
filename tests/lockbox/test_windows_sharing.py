"""Another process's open handle on the credential file.

Windows refuses to replace, open or remove a file that another process holds open without sharing delete
access, as the interpreter's own open() holds it: a save that meets a concurrent load, or the system's scanner,
gets a PermissionError that lasts as long as the other side's read. There the store retries after short growing
waits, about a second in all; elsewhere a PermissionError is a real refusal and is reported at once. Two processes
that really save and load at once: test_reliability.py.
"""

import os
import types

import pytest
from lockbox_support import file_record, leftovers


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
BACKOFF = [0.001, 0.002, 0.004, 0.004, 0.004]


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
    # The waits grow from 1 ms, doubling up to 4 ms apart, and stop before a second has passed.
    assert clock.waits[: len(BACKOFF)] == BACKOFF and max(clock.waits) == 0.004
    assert 0.99 < sum(clock.waits) <= 1.0 and refusing.attempts == len(clock.waits) + 1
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


@pytest.mark.parametrize("times", [3, None], ids=["passing", "lasting"])
def test_windows_waits_out_a_refused_removal_of_the_older_file(lockbox, keyring_store, fake_keyring, clock,
                                                               monkeypatch, debug_log, times):
    """Once the keyring holds the record, the file from an earlier fallback goes: on Windows after the same waits,
    and a refusal that outlasts them is logged, since the save itself has succeeded."""
    on_platform(lockbox, monkeypatch, "win32")
    path = keyring_store._path
    path.write_bytes(b"from an earlier fallback")
    keyring_store._path = refusing = Refusing(path, "unlink", times)
    assert keyring_store._save({"n": 1}) is None
    assert fake_keyring.entry == '{"n": 1}'
    if times is not None:
        assert (refusing.attempts, clock.waits, path.exists(), debug_log()) == (4, BACKOFF[:3], False, [])
    else:
        assert 0.99 < sum(clock.waits) <= 1.0 and path.exists()
        ((_, message, (error,)),) = debug_log()
        assert message == "删除旧的加密凭证文件失败: %s" and type(error) is PermissionError
