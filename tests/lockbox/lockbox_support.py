"""Stand-ins and small helpers shared by the lockbox tests."""

import json
import threading
import types

import keyring.backend
import keyring.errors

from tarvik.auth.storage.crypto import Crypto

LOGGER = "tarvik.auth.storage"
# Short enough to keep the suite fast, long enough for a loaded machine to start a thread.
FAST_TIMEOUT = 0.2


class FakeKeyring(types.ModuleType):
    """Stands in for the keyring package: entries in a dict, and any operation made to fail or block."""

    def __init__(self):
        super().__init__("keyring")
        self.errors = types.ModuleType("keyring.errors")
        self.errors.NoKeyringError = type("NoKeyringError", (RuntimeError,), {})
        self.entries = {}
        self.calls = []
        self.trouble = {}  # "get", "set" or "delete" -> an exception to raise, or "block"
        self.release = threading.Event()

    def _enter(self, op, *args):
        self.calls.append((op, *args))
        trouble = self.trouble.get(op)
        if trouble == "block":
            self.release.wait(30)
        elif trouble is not None:
            raise trouble

    def get_password(self, service, account):
        self._enter("get", service, account)
        return self.entries.get((service, account))

    def set_password(self, service, account, password):
        self._enter("set", service, account, password)
        self.entries[(service, account)] = password

    def delete_password(self, service, account):
        self._enter("delete", service, account)
        if (service, account) not in self.entries:
            raise RuntimeError("Password not found")
        del self.entries[(service, account)]

    @property
    def entry(self):
        return self.entries.get(("tarvik-auth", "credentials"))

    @entry.setter
    def entry(self, value):
        self.entries[("tarvik-auth", "credentials")] = value


class CredentialTargets:
    """Passwords by target name, as keyring's back-ends keep them. With `windows`, as its Windows back-end keeps
    them in the credential manager: under a target named after the service; one that replaces another first
    copies the replaced one aside to "<its account>@<service>", which get serves when the service's own target is
    missing (or names another account); delete removes both targets of that account. Otherwise one target per
    service and account. A password that `fits` refuses is refused as the credential manager refuses one past its
    limit, CredWrite failing with error 1783 ("The stub received bad data"), which reaches the caller as an
    OSError; deleting what is not there raises PasswordDeleteError."""

    def __init__(self, windows, fits):
        self.windows = windows
        self.fits = fits
        self.targets = {}  # target name -> (account, password)

    def target(self, service, account):
        return service if self.windows else (service, account)

    def get(self, service, account):
        found = self.targets.get(self.target(service, account))
        if self.windows and (found is None or found[0] != account):
            found = self.targets.get(f"{account}@{service}")
        return found and found[1]

    def set(self, service, account, password):
        target = self.target(service, account)
        if self.windows and target in self.targets:
            replaced = self.targets[target]
            self.targets[f"{replaced[0]}@{service}"] = replaced
        if not self.fits(password):
            raise OSError(1783, "CredWrite: The stub received bad data.")
        self.targets[target] = (account, password)

    def removed_by(self, service, account):
        """The targets that delete(service, account) removes."""
        names = [service, f"{account}@{service}"] if self.windows else [(service, account)]
        return [name for name in names if self.targets.get(name, (None,))[0] == account]

    def delete(self, service, account):
        found = self.removed_by(service, account)
        if not found:
            raise keyring.errors.PasswordDeleteError("Password not found")
        for name in found:
            del self.targets[name]

    def stored(self):
        return [password for _, password in self.targets.values()]


class WindowsCredentialManager(keyring.backend.KeyringBackend):
    """A keyring back-end that behaves as the Windows one does over the Windows credential manager (see
    CredentialTargets), which refuses a password whose UTF-16 form is longer than 2,560 bytes (the credential
    blob's limit). Put in place with keyring.set_keyring; `calls` counts what it was asked, and a delete can be
    made to wait for `gate`."""

    LIMIT = 2560

    @keyring.backend.properties.classproperty
    def priority(cls):
        raise RuntimeError("a test stand-in: only keyring.set_keyring puts it in place")

    def __init__(self):
        super().__init__()
        self.store = CredentialTargets(True, lambda password: len(password.encode("utf-16-le")) <= self.LIMIT)
        self.targets = self.store.targets
        self.calls = []
        self.gate = None  # a threading.Event that deletes wait for, when set by a test

    def get_password(self, service, username):
        self.calls.append("get")
        return self.store.get(service, username)

    def set_password(self, service, username, password):
        self.calls.append("set")
        self.store.set(service, username, password)

    def delete_password(self, service, username):
        self.calls.append("delete")
        if self.gate is not None:
            self.gate.wait(30)
        self.store.delete(service, username)

    @property
    def entry(self):
        """The password under the store's own target."""
        return self.targets.get("tarvik-auth", (None, None))[1]

    @property
    def copy(self):
        """The password set aside under "credentials@tarvik-auth" when the entry was last replaced."""
        return self.targets.get("credentials@tarvik-auth", (None, None))[1]


def file_record(directory):
    """The record in directory/credentials.bin, decrypted with the key beside it."""
    return json.loads(Crypto(directory / ".key").decrypt((directory / "credentials.bin").read_bytes()))


def leftovers(directory):
    """What the store has put in its directory besides the key and the credential file."""
    return sorted(p.name for p in directory.iterdir() if p.name not in (".key", "credentials.bin"))
