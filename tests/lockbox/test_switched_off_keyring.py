"""A keyring switched off: keyring's null back-end (`python -m keyring --disable`, or PYTHON_KEYRING_BACKEND naming
it) accepts every write and keeps nothing, and so does a chain with no back-end in it. The store takes either for
no back-end at all: the record goes to the file, in silence, where the next process finds it."""

import json
import os
import subprocess
import sys
import types
from pathlib import Path

import keyring
import keyring.backend
import keyring.backends.chainer
import keyring.backends.fail
import keyring.backends.null
import keyring.errors
import keyring.util.platform_
import pytest
from lockbox_support import file_record

LATER = "2026-12-31T00:00:00+00:00"
NULL = "keyring.backends.null.Keyring"


class Kept(keyring.backend.KeyringBackend):
    """A back-end that keeps what it is given, in memory. Viable only where a test offers it, so that keyring's own
    search never finds it."""

    offered = False

    @keyring.backend.properties.classproperty
    def priority(cls):
        if not cls.offered:
            raise RuntimeError("a test stand-in: only a test puts it in place")
        return 1

    def __init__(self):
        super().__init__()
        self.kept = {}

    def get_password(self, service, username):
        return self.kept.get((service, username))

    def set_password(self, service, username, password):
        self.kept[(service, username)] = password

    def delete_password(self, service, username):
        if self.kept.pop((service, username), None) is None:
            raise keyring.errors.PasswordDeleteError("Password not found")


@pytest.fixture
def real_keyring(lockbox, config_dir, monkeypatch):
    """The keyring package itself as the module's `keyring`; `use(backend)` puts a back-end in force, and
    `machine(*backends)` says which back-ends keyring finds on this machine, which are what a chain chains."""
    monkeypatch.setattr(lockbox, "keyring", keyring)
    monkeypatch.setattr(lockbox, "_KEYRING_AVAILABLE", True)
    previous = keyring.get_keyring()

    def machine(*backends):
        monkeypatch.setattr(keyring.backend, "get_all_keyring", lambda: list(backends))
        monkeypatch.setattr(Kept, "offered", True)

    yield types.SimpleNamespace(use=keyring.set_keyring, machine=machine)
    keyring.set_keyring(previous)


def null_back_end(real_keyring, kept):
    real_keyring.use(keyring.backends.null.Keyring())


def chain_of_nothing(real_keyring, kept):
    # Nothing viable here: what keyring finds is only what keeps nothing or fails.
    real_keyring.machine(keyring.backends.null.Keyring(), keyring.backends.fail.Keyring())
    real_keyring.use(keyring.backends.chainer.ChainerBackend())


def chain_of_one(real_keyring, kept):
    real_keyring.machine(keyring.backends.null.Keyring(), kept)
    real_keyring.use(keyring.backends.chainer.ChainerBackend())


def back_end_of_its_own(real_keyring, kept):
    real_keyring.use(kept)


@pytest.mark.parametrize(
    "in_force, keeps",
    [(null_back_end, False), (chain_of_nothing, False), (chain_of_one, True), (back_end_of_its_own, True)],
    ids=["null", "chain-of-nothing", "chain-of-one", "working-back-end"],
)
def test_where_a_login_and_a_token_go(lockbox, real_keyring, config_dir, debug_log, in_force, keeps):
    kept = Kept()
    in_force(real_keyring, kept)
    store = lockbox.CredentialStore()
    store.save_session("s1", "alice@example.com", LATER)
    store.save_token("billing", "jwt-a", 3600)
    record = store.load()
    assert (record["session_id"], record["tokens"]["billing"]["jwt"]) == ("s1", "jwt-a")
    if keeps:
        assert list(kept.kept.values()) == [json.dumps(record)] and not store._path.exists()
    else:
        assert file_record(config_dir) == record
    assert lockbox.CredentialStore().load() == record
    assert debug_log() == []


def test_a_stand_in_for_keyring_is_taken_at_its_word(lockbox, fake_keyring, config_dir, debug_log):
    # A host's stand-in that answers get_keyring with the null back-end but has no back-end modules of its own:
    # its write stands, as it does for one without get_keyring.
    fake_keyring.get_keyring = keyring.backends.null.Keyring
    store = lockbox.CredentialStore()
    store.save_session("s1", "alice@example.com", LATER)
    assert json.loads(fake_keyring.entry)["session_id"] == "s1" and not store._path.exists()
    assert debug_log() == []


# One step of a user's runs, in a fresh interpreter: the store's debug messages, the back-end keyring has in force,
# what load gives after the step and whether the credential file is there.
STEP = """
import json, logging, sys
logged = []
class Keep(logging.Handler):
    def emit(self, record):
        logged.append(record.getMessage())
logger = logging.getLogger("tarvik.auth.storage")
logger.addHandler(Keep())
logger.setLevel(logging.DEBUG)
import keyring
from tarvik.auth.storage.lockbox import CredentialStore
store = CredentialStore()
step = sys.argv[1]
if step == "login":
    store.save_session("s1", "alice@example.com", "2026-12-31T00:00:00+00:00")
    store.save_token("billing", "jwt-a", 3600)
elif step == "clear":
    store.clear()
record = store.load()
backend = type(keyring.get_keyring())
print(json.dumps({"logged": logged, "backend": backend.__module__ + "." + backend.__qualname__,
                  "record": record, "file": store._path.exists()}))
"""


@pytest.fixture
def user(tmp_path, monkeypatch):
    """A user of their own: home, configuration and data directories in tmp_path (LOCALAPPDATA being where keyring
    keeps its configuration on Windows, XDG_CONFIG_HOME elsewhere), no keyring chosen by the environment and no
    desktop session. `run(...)` runs a program as this user."""
    home = tmp_path / "home"
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_KEYRING_BACKEND" and not k.startswith("DBUS_")}
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), XDG_DATA_HOME=str(home / ".local" / "share"),
               LOCALAPPDATA=str(home / "AppData" / "Local"), TARVIK_CONFIG_DIR=str(tmp_path / "config"))

    class User:
        environment = env

        @staticmethod
        def config_root():
            """Where keyring looks for its configuration file, for this user."""
            with monkeypatch.context() as m:
                for name in ("HOME", "XDG_CONFIG_HOME", "LOCALAPPDATA"):
                    m.setenv(name, env[name])
                return Path(keyring.util.platform_.config_root())  # a str before keyring 24

        @staticmethod
        def run(*args):
            done = subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env, timeout=120)
            assert done.returncode == 0, done.stderr
            return done.stdout

        @staticmethod
        def step(name):
            return json.loads(User.run("-c", STEP, name))

    return User


def switched_off_by_the_environment(user):
    user.environment["PYTHON_KEYRING_BACKEND"] = NULL


def switched_off_by_keyring_disable(user):
    root = user.config_root()
    assert root.is_relative_to(user.environment["HOME"])  # never the real user's configuration
    user.run("-m", "keyring", "--disable")
    assert f"default-keyring={NULL}" in (root / "keyringrc.cfg").read_text()


@pytest.mark.parametrize("switch_off", [switched_off_by_the_environment, switched_off_by_keyring_disable],
                         ids=["PYTHON_KEYRING_BACKEND", "keyring--disable"])
def test_a_login_outlives_its_process(user, tmp_path, switch_off):
    switch_off(user)
    login, loaded = user.step("login"), user.step("load")
    record = loaded["record"]
    assert (record["session_id"], record["tokens"]["billing"]["jwt"]) == ("s1", "jwt-a")
    assert file_record(tmp_path / "config") == record == login["record"]
    cleared = user.step("clear")
    assert (cleared["record"], cleared["file"]) == (None, False)
    assert {login["backend"], loaded["backend"], cleared["backend"]} == {NULL}
    assert login["logged"] == loaded["logged"] == cleared["logged"] == []
