"""Real keyring back-ends: a Secret Service (gnome-keyring-daemon) on a private D-Bus session bus, and the
Windows credential manager.

One bus and one daemon serve the whole test session. ``secret_service`` points
each test at them with an empty default collection; a test may stop or kill the
daemon, and the next test still gets a running one. ``windows_credential_manager``
puts keyring's Windows back-end in place under a service name of the test's own.
``system_keyring`` runs a test against each, skipped where its back-end cannot exist.
"""

import contextlib
import ctypes
import os
import selectors
import shutil
import signal
import subprocess
import sys
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from xml.sax.saxutils import escape

import pytest

from tarvik.auth.storage import lockbox

SECRETS = "org.freedesktop.secrets"
SECRETS_PATH = "/org/freedesktop/secrets"
COLLECTION = "org.freedesktop.Secret.Collection"
LOGIN_PASSWORD = b"tarvik-test-login"
START_TIMEOUT = 10.0
CALL_TIMEOUT = 5.0

# No <servicedir>: nothing is ever auto-started on this bus, so no second keyring
# daemon and no UI prompter can appear behind our back.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={socket_dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# PR_SET_PDEATHSIG is Linux's own (and ctypes.CDLL(None) is POSIX's): elsewhere nothing ties the daemons to
# pytest's life.
_libc = ctypes.CDLL(None, use_errno=True) if sys.platform.startswith("linux") else None
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Runs in the child between fork and exec: if pytest itself is killed,
    # the daemons go with it instead of lingering.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


class ServiceLost(RuntimeError):
    """The daemon left the bus on its own after being resumed: its fault, not that of the code under test.

    Tests that stop the daemon rerun on this error alone (``flaky(only_rerun=...)``).
    """


@dataclass
class SecretService:
    address: str  # DBUS_SESSION_BUS_ADDRESS of the private bus
    pid: int  # gnome-keyring-daemon, the owner of org.freedesktop.secrets
    home: Path  # the daemon's HOME; keyrings live under .local/share/keyrings
    _daemons: "_Daemons" = field(repr=False)

    def secrets(self):
        """Every secret the service holds, as text (the store's names are its own: the daemon is private, and
        its collection is emptied for each test)."""
        return self._daemons.secrets()

    def remove_entry_by_hand(self):
        """What a user does in the keyring's manager to force a new login: the store's entry deleted."""
        import keyring

        keyring.get_keyring().delete_password(lockbox._KEYRING_SERVICE, lockbox._KEYRING_ACCOUNT)

    def stop(self):
        """Freeze the daemon: calls to the service hang until :meth:`resume`."""
        os.kill(self.pid, signal.SIGSTOP)

    def resume(self):
        """Thaw the daemon; raise :class:`ServiceLost` if it then stops serving."""
        os.kill(self.pid, signal.SIGCONT)
        self._daemons.check_serving()

    @contextlib.contextmanager
    def hung(self):
        self.stop()
        try:
            yield
        finally:
            self.resume()

    @contextlib.contextmanager
    def locked(self):
        """The default collection locked, as the session's screen lock or the user leaves it; with no display
        nothing can unlock it but a daemon that replaces this one with the login password on standard input."""
        self._daemons.lock_default_collection()
        try:
            yield
        finally:
            self.pid = self._daemons.replace_unlocked()

    def kill(self):
        """Make the service vanish from the bus; the next test gets a new daemon."""
        self._daemons.keyring.kill()
        self._daemons.keyring.wait(timeout=5)


class _Daemons:
    """Owns the bus and keyring daemon processes of one test session."""

    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.log = root / "daemons.log"
        self.bus = None
        self.keyring = None
        self.address = None

    def child_env(self):
        env = {
            k: v
            for k, v in os.environ.items()
            if not k.startswith(("DBUS_", "XDG_", "GNOME_KEYRING_", "SSH_AUTH_"))
            and k not in ("DISPLAY", "WAYLAND_DISPLAY")
        }
        runtime = self.home / "run"
        runtime.mkdir(mode=0o700, parents=True, exist_ok=True)
        env.update(
            HOME=str(self.home),
            XDG_CONFIG_HOME=str(self.home / ".config"),
            XDG_DATA_HOME=str(self.home / ".local" / "share"),
            XDG_CACHE_HOME=str(self.home / ".cache"),
            XDG_RUNTIME_DIR=str(runtime),
            DBUS_SESSION_BUS_ADDRESS=self.address or "",
        )
        return env

    def _spawn(self, argv, **kwargs):
        with open(self.log, "ab") as log:
            return subprocess.Popen(
                argv,
                stderr=log,
                env=self.child_env(),
                start_new_session=True,
                preexec_fn=_die_with_parent if _libc is not None else None,
                **kwargs,
            )

    def start_bus(self):
        socket_dir = self.root / "bus"
        socket_dir.mkdir()
        config = self.root / "bus.conf"
        config.write_text(BUS_CONFIG.format(socket_dir=escape(str(socket_dir))))
        self.bus = self._spawn(
            ["dbus-daemon", "--nofork", f"--config-file={config}", "--print-address=1"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
        )
        with self.bus.stdout:
            self.address = _read_line(self.bus.stdout, START_TIMEOUT)
        if not self.address:
            self._fail("dbus-daemon printed no address")

    def ensure_keyring(self) -> int:
        """Start gnome-keyring-daemon unless it runs; return its PID once it serves."""
        if self.keyring is not None and self.keyring.poll() is None:
            return self.keyring.pid
        keyrings = self.home / ".local" / "share" / "keyrings"
        keyrings.mkdir(parents=True, exist_ok=True)
        # The login keyring that --unlock creates (or opens) is the default
        # collection, so storing a secret never asks to create or unlock one.
        (keyrings / "default").write_text("login")
        with open(self.log, "ab") as log:
            self.keyring = self._spawn(
                ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                stdin=subprocess.PIPE,
                stdout=log,
            )
        # --unlock reads the login password from stdin up to EOF.
        self.keyring.stdin.write(LOGIN_PASSWORD)
        self.keyring.stdin.close()
        self._wait_for_service()
        return self.keyring.pid

    def _wait_for_service(self):
        from jeepney.wrappers import DBusErrorResponse

        deadline = time.monotonic() + START_TIMEOUT
        with self.connect() as conn:
            while True:
                if self.keyring.poll() is not None:
                    self._fail(f"gnome-keyring-daemon exited with {self.keyring.returncode}")
                try:
                    owner_pid = _secrets_owner(conn)
                    break
                except DBusErrorResponse:  # not registered yet
                    if time.monotonic() > deadline:
                        self._fail(f"{SECRETS} did not appear on the bus")
                    time.sleep(0.02)
            if owner_pid != self.keyring.pid:
                self._fail(f"{SECRETS} is owned by PID {owner_pid}, not {self.keyring.pid}")
            collection = _default_collection(conn)
            if collection == "/":
                self._fail("the Secret Service has no default collection")
            if _get_property(conn, collection, COLLECTION, "Locked"):
                self._fail("the default collection is locked")

    def lock_default_collection(self):
        with self.connect() as conn:
            collection = _default_collection(conn)
            _call(conn, SECRETS_PATH, "org.freedesktop.Secret.Service", "Lock", "ao", [collection])
            if not _get_property(conn, collection, COLLECTION, "Locked"):
                self._fail("the default collection did not lock")

    def replace_unlocked(self) -> int:
        """A new daemon in place of the running one, the collection unlocked by the login password; its PID."""
        replaced = self.keyring
        with open(self.log, "ab") as log:
            self.keyring = self._spawn(
                ["gnome-keyring-daemon", "--foreground", "--replace", "--unlock", "--components=secrets"],
                stdin=subprocess.PIPE,
                stdout=log,
            )
        self.keyring.stdin.write(LOGIN_PASSWORD)
        self.keyring.stdin.close()
        try:
            replaced.wait(timeout=START_TIMEOUT)
        except subprocess.TimeoutExpired:
            _terminate(replaced)
        self._wait_for_service()
        return self.keyring.pid

    def check_serving(self):
        from jeepney.wrappers import DBusErrorResponse

        pid = self.keyring.pid
        try:
            with self.connect() as conn:
                # Answered by the daemon's main loop, so only after every call queued before it.
                _default_collection(conn)
                owner_pid = _secrets_owner(conn)
        except (DBusErrorResponse, OSError) as error:  # jeepney's TimeoutError is an OSError
            why = f"{type(error).__name__}: {error}"
        else:
            if owner_pid == pid and self.keyring.poll() is None:
                return
            why = f"{SECRETS} is owned by PID {owner_pid}"
        raise ServiceLost(
            f"gnome-keyring-daemon (PID {pid}, exit status {self.keyring.poll()}) stopped serving"
            f" after SIGCONT: {why}\n--- daemon log ---\n{self.log_tail()}"
        )

    def connect(self):
        from jeepney.io.blocking import open_dbus_connection

        return open_dbus_connection(bus=self.address, auth_timeout=CALL_TIMEOUT)

    def secrets(self):
        with self.connect() as conn:
            _, session = _call(conn, SECRETS_PATH, "org.freedesktop.Secret.Service", "OpenSession", "sv", "plain",
                               ("s", ""))
            collection = _default_collection(conn)
            found = []
            for item in _get_property(conn, collection, COLLECTION, "Items"):
                _, _, value, _ = _call(conn, item, "org.freedesktop.Secret.Item", "GetSecret", "o", session)
                found.append(bytes(value).decode())
            return found

    def clear_default_collection(self):
        with self.connect() as conn:
            collection = _default_collection(conn)
            for item in _get_property(conn, collection, COLLECTION, "Items"):
                _call(conn, item, "org.freedesktop.Secret.Item", "Delete")

    def close(self):
        # Keyring first, so it does not log the bus vanishing under it.
        for proc in (self.keyring, self.bus):
            if proc is not None:
                _terminate(proc)

    def log_tail(self):
        return self.log.read_text(errors="replace")[-4000:] if self.log.exists() else ""

    def _fail(self, why):
        raise RuntimeError(f"cannot start the Secret Service: {why}\n--- daemon log ---\n{self.log_tail()}")


def _call(conn, path, interface, method, signature=None, *args):
    from jeepney import DBusAddress, new_method_call
    from jeepney.wrappers import unwrap_msg

    address = DBusAddress(path, bus_name=SECRETS, interface=interface)
    msg = new_method_call(address, method, signature, args)
    reply = unwrap_msg(conn.send_and_get_reply(msg, timeout=CALL_TIMEOUT))
    return reply[0] if len(reply) == 1 else reply


def _secrets_owner(conn):
    from jeepney.bus_messages import message_bus
    from jeepney.wrappers import unwrap_msg

    reply = conn.send_and_get_reply(message_bus.GetConnectionUnixProcessID(SECRETS), timeout=CALL_TIMEOUT)
    (owner_pid,) = unwrap_msg(reply)
    return owner_pid


def _default_collection(conn):
    return _call(conn, SECRETS_PATH, "org.freedesktop.Secret.Service", "ReadAlias", "s", "default")


def _get_property(conn, path, interface, name):
    _, value = _call(conn, path, "org.freedesktop.DBus.Properties", "Get", "ss", interface, name)
    return value


def _read_line(stream, timeout):
    """One line from a child's pipe, or '' if it closes or stays silent too long."""
    deadline = time.monotonic() + timeout
    buf = b""
    with selectors.DefaultSelector() as sel:
        sel.register(stream, selectors.EVENT_READ)
        while not buf.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                return ""
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                return ""
            buf += chunk
    return buf.decode().strip()


def _terminate(proc):
    # Each daemon leads its own process group; signal the group to catch
    # anything it may have started. SIGCONT first: a stopped process would
    # hold SIGTERM pending forever.
    for sig in (signal.SIGCONT, signal.SIGTERM):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, sig)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=5)


@pytest.fixture(scope="session")
def _secret_service_daemons(tmp_path_factory):
    if os.name != "posix":
        pytest.skip(f"a Secret Service is a D-Bus service of POSIX desktops: none can run on {sys.platform}")
    missing = [p for p in ("dbus-daemon", "gnome-keyring-daemon") if shutil.which(p) is None]
    if missing:
        pytest.skip(
            f"a real Secret Service needs {' and '.join(missing)}"
            " (Debian packages dbus and gnome-keyring)"
        )
    daemons = _Daemons(tmp_path_factory.mktemp("secret-service"))
    try:
        daemons.start_bus()
        daemons.ensure_keyring()
        yield daemons
    finally:
        daemons.close()


@pytest.fixture
def secret_service(_secret_service_daemons, monkeypatch):
    """A running, unlocked, empty Secret Service that this process and `keyring` use."""
    import keyring
    import keyring.backends.SecretService

    daemons = _secret_service_daemons
    pid = daemons.ensure_keyring()
    # Items persist on disk, even across a killed daemon: start every test clean.
    daemons.clear_default_collection()
    previous = keyring.get_keyring()
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", daemons.address)
    keyring.set_keyring(keyring.backends.SecretService.Keyring())
    try:
        yield SecretService(daemons.address, pid, daemons.home, daemons)
    finally:
        keyring.set_keyring(previous)
        # A test that stopped the daemon must not hang the ones after it.
        if daemons.keyring.poll() is None:
            daemons.keyring.send_signal(signal.SIGCONT)


class WindowsCredentialManager:
    """The Windows credential manager, reached through keyring's own Windows back-end (WinVaultKeyring).

    The credential manager is the user's own, kept across runs (under Wine, in the Wine prefix): each test gets
    a service name nobody else uses, which the store is made to use, and whatever stands under it is removed
    after the test.
    """

    # keyring's Windows back-end, asked to set a password that is there already, first saves the one it replaces
    # under "<account>@<service>" (so that several accounts can share a service), and serves that copy whenever
    # the service's own credential is missing or names another account. The store removes it after each write.

    def __init__(self, backend):
        self.backend = backend
        self.service = f"tarvik-auth-test-{uuid.uuid4().hex}"

    def targets(self):
        """The credentials under our service name, by their target name: the back-end keeps a record under the
        service's name, and moves an earlier one aside to "<account>@<service>"."""
        from win32ctypes.pywin32 import pywintypes, win32cred

        found = {}
        for prefix in (self.service, f"{lockbox._KEYRING_ACCOUNT}@{self.service}"):
            try:
                credentials = win32cred.CredEnumerate(prefix + "*")
            except pywintypes.error as error:
                if error.winerror != 1168:  # ERROR_NOT_FOUND: none with that prefix
                    raise
                credentials = []
            found.update((c["TargetName"], c) for c in credentials if c["TargetName"] == prefix)
        return found

    def secrets(self):
        """Every secret the credential manager holds under our service name, as text (stored as UTF-16)."""
        return [c["CredentialBlob"].decode("utf-16-le") for c in self.targets().values()]

    def remove_entry_by_hand(self):
        """What a user does in the credential manager to force a new login: the service's own credential
        deleted, whatever else stands beside it."""
        from win32ctypes.pywin32 import win32cred

        win32cred.CredDelete(self.service, win32cred.CRED_TYPE_GENERIC)

    def remove_all(self):
        from win32ctypes.pywin32 import win32cred

        for target in self.targets():
            win32cred.CredDelete(target, win32cred.CRED_TYPE_GENERIC)


@pytest.fixture
def windows_credential_manager(monkeypatch):
    """keyring's Windows back-end in place, and the store's entry under a service name of this test's own."""
    if sys.platform != "win32":
        pytest.skip("the Windows credential manager exists on Windows only")
    import keyring
    import keyring.backends.Windows

    if not keyring.backends.Windows.WinVaultKeyring.viable:
        pytest.skip("keyring's Windows back-end needs pywin32-ctypes (or pywin32)")
    manager = WindowsCredentialManager(keyring.backends.Windows.WinVaultKeyring())
    monkeypatch.setattr(lockbox, "_KEYRING_SERVICE", manager.service)
    previous = keyring.get_keyring()
    keyring.set_keyring(manager.backend)
    try:
        yield manager
    finally:
        keyring.set_keyring(previous)
        manager.remove_all()
        assert manager.targets() == {}


@pytest.fixture(params=["secret_service", "windows_credential_manager"])
def system_keyring(request):
    """Each real back-end in turn, in place for `keyring` and the store, skipped where it cannot exist; its
    `secrets()` are every secret the back-end holds where the store keeps its entry, under any name."""
    return request.getfixturevalue(request.param)
