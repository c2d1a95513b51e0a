"""The store's promise across any sequence: `load` gives the record saved last, or None, whatever the keyring
does: fail, hang (the abandoned call landing later or never), refuse large records or deletions, lose its entry.

Three things may leave an older record where `load` finds it, each named where it happens:
- NEVER_LANDED: a save timed out and its abandoned write never landed, so the keyring's older entry stands;
- LANDED_LATE: an abandoned write landed after a later save or clear, and put its record back;
- DELETION_REFUSED: the keyring refused or did not finish a removal the store meant (the entry at `clear`,
  the older entry after a refused write, Windows' set-aside copy); every removal is best effort.
Nothing excuses an older record served from the credential file.
"""

import json
import shutil
import tempfile
import threading
import types
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule
from lockbox_support import CredentialTargets

import tarvik.config
from tarvik.auth.storage import lockbox

NEVER_LANDED = "a timed-out save's abandoned write never landed"
LANDED_LATE = "an abandoned write landed after a later save or clear"
DELETION_REFUSED = "the keyring refused a removal"

LIMIT = 1280  # characters of record text the keyring takes, as the Windows credential manager does
LARGE = "s" * 1400  # a token or device code that takes the record past it
LATER = "2030-01-01T00:00:00+00:00"
# Short, since the machine drives many hung calls; a call that takes longer on a loaded machine only counts as
# one more time-out, which the promise covers as well.
TIMEOUT = 0.02


class KeyringFailure(RuntimeError):
    pass


class Pending:
    """A keyring call held by a hung keyring until the test lets it land or drops it."""

    def __init__(self, apply):
        self.apply = apply
        self.go = threading.Event()
        self.done = threading.Event()
        self.lands = False


class WeatheredKeyring(types.ModuleType):
    """The keyring package over a store of targets (with `windows`, as keyring's Windows back-end keeps them), in
    the weather the test sets; it refuses a record text longer than LIMIT."""

    def __init__(self, windows):
        super().__init__("keyring")
        self.errors = types.ModuleType("keyring.errors")
        self.errors.NoKeyringError = type("NoKeyringError", (RuntimeError,), {})
        self.store = CredentialTargets(windows, lambda password: len(password) <= LIMIT)
        self.weather = "fair"
        self.pending = []
        self.excused = {}  # record text -> why it may still be served

    def _enter(self, op, apply):
        if self.weather == "failing" or (op == "delete" and self.weather == "refusing deletions"):
            raise KeyringFailure(f"the keyring {op} failed")
        if self.weather != "hung":
            return apply()
        held = Pending(apply)
        self.pending.append(held)
        held.go.wait(30)
        try:
            return apply() if held.lands else None
        finally:
            held.done.set()

    def get_password(self, service, account):
        return self._enter("get", lambda: self.store.get(service, account))

    def set_password(self, service, account, password):
        return self._enter("set", lambda: self.store.set(service, account, password))

    def delete_password(self, service, account):
        meant = [self.store.targets[name][1] for name in self.store.removed_by(service, account)]
        try:
            return self._enter("delete", lambda: self.store.delete(service, account))
        except KeyringFailure:
            self.excuse(DELETION_REFUSED, meant)
            raise

    def excuse(self, why, texts):
        for text in texts:
            self.excused.setdefault(text, why)

    def release(self, lands):
        held = self.pending.pop(0)
        held.lands = lands
        held.go.set()
        assert held.done.wait(10)


class NewestRecord(RuleBasedStateMachine):
    windows = False

    def __init__(self):
        super().__init__()
        self.keyring = WeatheredKeyring(self.windows)
        self.directory = Path(tempfile.mkdtemp(prefix="tarvik-newest-"))
        self.saved = None  # the text of the record saved last; None after a clear
        self.served = None  # what the keyring's last get answered, when it answered in time
        self.unread = False  # whether the keyring's last get failed or did not answer in time
        self.saves = 0
        self.restore = []
        self.patch(lockbox, "keyring", self.keyring)
        self.patch(lockbox, "_KEYRING_AVAILABLE", True)
        self.patch(lockbox, "_KEYRING_TIMEOUT", TIMEOUT)
        self.patch(lockbox, "_keyring_call", self.watched(lockbox._keyring_call))
        if self.windows:
            self.patch(lockbox, "sys", types.SimpleNamespace(platform="win32"))
        self.patch(tarvik.config, "CONFIG_DIR", self.directory)
        self.store = lockbox.CredentialStore()
        save = self.store._save

        def recorded(data):
            self.saves += 1
            save(data)
            self.saved = json.dumps(data)

        self.store._save = recorded

    def patch(self, namespace, name, value):
        self.restore.append((namespace, name, getattr(namespace, name)))
        setattr(namespace, name, value)

    def watched(self, bounded_call):
        """The module's bounded call, telling the test what each keyring call came to."""

        def call(fn, *args):
            store = self.keyring.store
            before = store.stored()
            meant = [store.targets[name][1] for name in store.removed_by(*args[:2])]
            try:
                value, status = bounded_call(fn, *args)
            except KeyringFailure:
                self.unread = self.unread or fn.__name__ == "get_password"
                raise
            if fn.__name__ == "get_password":
                self.served = value if status == "ok" else None
                self.unread = status == "timeout"
            elif status == "timeout" and fn.__name__ == "set_password":
                self.keyring.excuse(NEVER_LANDED, before)
                self.keyring.excuse(LANDED_LATE, [args[2]])
            elif status == "timeout":
                self.keyring.excuse(DELETION_REFUSED, meant)
            return value, status

        return call

    def teardown(self):
        while self.keyring.pending:
            self.keyring.release(lands=False)
        for namespace, name, value in reversed(self.restore):
            setattr(namespace, name, value)
        shutil.rmtree(self.directory, ignore_errors=True)

    @rule(user=st.sampled_from(["alice", "bob"]), device_code=st.sampled_from(["none", "short", "large"]))
    def login(self, user, device_code):
        code = {"none": None, "short": "dev", "large": LARGE}[device_code]
        self.store.save_session(f"s-{user}", f"{user}@example.com", LATER, code)

    def update(self, act):
        """A keyring that could not be read is no empty record: with nothing in the file behind it, the update
        raises and writes nothing, rather than replacing the login with one token."""
        self.unread, saves = False, self.saves
        try:
            act()
        except (KeyringFailure, TimeoutError):
            assert self.unread and self.saves == saves

    @rule(system=st.sampled_from(["billing", "deploy"]), large=st.booleans())
    def save_token(self, system, large):
        self.update(lambda: self.store.save_token(system, f"eyJ.{system}." + (LARGE if large else "s"), 3600))

    @rule(system=st.sampled_from(["billing", "deploy"]))
    def remove_token(self, system):
        self.update(lambda: self.store.remove_token(system))

    @rule()
    def clear(self):
        """Bounded like every keyring call: behind a hung keyring the files go, and clear says the entry may
        stay."""
        try:
            self.store.clear()
        except TimeoutError:
            assert self.keyring.weather == "hung"
        self.saved = None

    @invariant()
    def load_gives_the_newest_record(self):
        self.served = None
        record = self.store.load()
        if record is None or json.dumps(record) == self.saved:
            return
        # An older record: only from the keyring, and only for a reason the store cannot help.
        text = json.dumps(record)
        assert self.served is not None and json.loads(self.served) == record, f"the file served {text}"
        assert text in self.keyring.excused, f"the keyring served {text}, newer saved: {self.saved}"

    @rule(weather=st.sampled_from(["fair", "failing", "hung", "refusing deletions"]))
    def change_weather(self, weather):
        self.keyring.weather = weather

    @rule()
    def lose_entry(self):
        """The user, or the keyring itself, removes the service's entry (not Windows' set-aside copy)."""
        store = self.keyring.store
        store.targets.pop(store.target(lockbox._KEYRING_SERVICE, lockbox._KEYRING_ACCOUNT), None)

    @precondition(lambda self: self.keyring.pending)
    @rule(lands=st.booleans())
    def abandoned_call_ends(self, lands):
        self.keyring.release(lands)

    @invariant()
    def nothing_left_but_the_record_and_its_key(self):
        assert {p.name for p in self.directory.iterdir()} <= {"credentials.bin", ".key"}


STEPS = settings(
    max_examples=60,
    stateful_step_count=40,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)


@pytest.mark.slow
@pytest.mark.parametrize("windows", [False, True], ids=["keyring", "windows-back-end"])
def test_load_gives_the_newest_record(windows):
    machine = type("Machine", (NewestRecord,), {"windows": windows})
    machine.TestCase.settings = STEPS
    machine.TestCase().runTest()
