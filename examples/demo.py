"""A walkthrough of tarvik's native modules on a temporary configuration directory.

The credential store keeps one login and a JWT per back-end system; each step says which store served it:
the system keyring, or the encrypted file it falls back to. Then the skills linker installs a skill into
two tools. Run it through `make demo`.
"""

import json
import logging
import os
import sys
import tempfile
import threading
from pathlib import Path

WORK = Path(tempfile.mkdtemp(prefix="tarvik-demo-"))
os.environ["TARVIK_CONFIG_DIR"] = str(WORK / "config")  # read by the host's config module at import

from tarvik.auth.storage import lockbox  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import demo_linker  # noqa: E402


class Fallbacks(logging.Handler):
    """Collects the store's debug messages: they are how it reports a keyring that failed or hung."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


fallbacks = Fallbacks()
logger = logging.getLogger("tarvik.auth.storage")
logger.addHandler(fallbacks)
logger.setLevel(logging.DEBUG)


def keyring_entry():
    if not lockbox._KEYRING_AVAILABLE:
        return None
    try:
        return lockbox.keyring.get_password(lockbox._KEYRING_SERVICE, lockbox._KEYRING_ACCOUNT)
    except Exception:
        return None


def file_stamp(store):
    path = store.base_dir / "credentials.bin"
    return path.stat().st_mtime_ns if path.exists() else None


def step(store, title, action):
    """Runs one store operation and says where the record was read or written."""
    before = file_stamp(store)
    fallbacks.messages.clear()
    result = action()
    wrote_file = file_stamp(store) != before and file_stamp(store) is not None
    if not store._use_keyring:
        served = "file (this store never uses the keyring)"
    elif wrote_file or fallbacks.messages:
        served = "file (keyring fell back" + (": " + "; ".join(fallbacks.messages) if fallbacks.messages else "") + ")"
    elif keyring_entry() is not None or action == store.clear:
        served = "keyring"
    elif file_stamp(store) is None:
        served = "nothing stored in the keyring or the file"
    else:
        served = "file (the keyring holds nothing)"
    print(f"- {title}: {served}")
    return result


def show(record):
    def short(jwt):
        return "..." + jwt[-14:] if len(jwt) > 17 else jwt

    if record is None:
        print("    record: none stored")
        return
    shown = dict(record)
    shown["tokens"] = {k: {**v, "jwt": short(v["jwt"])} for k, v in record.get("tokens", {}).items()}
    for line in json.dumps(shown, indent=2, ensure_ascii=False).splitlines():
        print("    " + line)


class HungKeyring:
    """Stands in for a keyring whose service stopped answering (an unanswered unlock prompt, say)."""

    def __init__(self, real):
        self.errors = real.errors
        self.released = threading.Event()

    def get_password(self, *args):
        self.released.wait(30)

    set_password = get_password


def hung_keyring(store):
    real, limit = lockbox.keyring, lockbox._KEYRING_TIMEOUT
    lockbox.keyring, lockbox._KEYRING_TIMEOUT = HungKeyring(real), 1
    print("  (the keyring stops answering; the time limit is cut from 3 s to 1 s for the demo)")
    deploy = lambda: store.save_token("deploy", "eyJhbGciOiJIUzI1NiJ9.bob-deploy", 600)  # noqa: E731
    try:
        # With the login in the keyring alone, an update that cannot read it writes nothing: it would otherwise
        # replace the whole login with the one token it sets.
        try:
            step(store, "cache the deploy JWT", deploy)
        except TimeoutError as refused:
            print(f"- cache the deploy JWT: refused, nothing written ({type(refused).__name__}: {refused})")
    finally:
        lockbox.keyring.released.set()
        lockbox.keyring, lockbox._KEYRING_TIMEOUT = real, limit
    print("  (the keyring answers again: the login it holds is whole)")
    show(step(store, "load the record", store.load))
    step(store, "cache the deploy JWT again", deploy)


def size_limited_keyring(store):
    import keyring
    import keyring.backend

    class SizeLimitedKeyring(keyring.backend.KeyringBackend):
        """The back-end in use, behind a limit on a password's size like the Windows credential manager's."""

        @keyring.backend.properties.classproperty
        def priority(cls):
            raise RuntimeError("never chosen by the keyring package itself: set_keyring puts it in place")

        def __init__(self, real):
            super().__init__()
            self.real = real

        def get_password(self, service, username):
            return self.real.get_password(service, username)

        def set_password(self, service, username, password):
            if len(password.encode("utf-16-le")) > 2560:
                raise OSError(1783, "CredWrite: The stub received bad data.")
            self.real.set_password(service, username, password)

        def delete_password(self, service, username):
            self.real.delete_password(service, username)

    real = keyring.get_keyring()
    keyring.set_keyring(SizeLimitedKeyring(real))
    print("  (the keyring now refuses a record over 2,560 bytes of UTF-16, as the Windows credential manager does)")
    try:
        step(store, "cache a large JWT (the record outgrows the keyring)",
             lambda: store.save_token("reports", "eyJhbGciOiJIUzI1NiJ9." + "r" * 1400 + ".bob-reports", 3600))
        gone = keyring_entry() is None
        print(f"    keyring entry: {'removed, so that its older record cannot hide the newer one' if gone else 'kept'}")
        show(step(store, "load the record", store.load))
        step(store, "remove the large JWT (the record fits again)", lambda: store.remove_token("reports"))
        show(step(store, "load the record", store.load))
    finally:
        keyring.set_keyring(real)


def credential_store():
    import keyring

    print("== Credential store")
    print(f"keyring package: {'available' if lockbox._KEYRING_AVAILABLE else 'missing'}; "
          f"back-end: {type(keyring.get_keyring()).__module__}")
    store = lockbox.CredentialStore()
    print(f"storage directory: {store.base_dir}  (keyring in use: {store._use_keyring})")

    step(store, "log in as alice", lambda: store.save_session(
        "sess-alice-1", "alice@example.com", "2026-12-31T00:00:00+00:00", device_code="DEV-4711"))
    step(store, "cache the billing JWT", lambda: store.save_token("billing", "eyJhbGciOiJIUzI1NiJ9.alice-billing", 3600))
    step(store, "cache the deploy JWT", lambda: store.save_token("deploy", "eyJhbGciOiJIUzI1NiJ9.alice-deploy", 600))
    show(step(store, "load the record", store.load))

    step(store, "log in as bob (another user: every cached JWT is dropped)", lambda: store.save_session(
        "sess-bob-1", "bob@example.com", "2026-12-31T00:00:00+00:00"))
    show(step(store, "load the record", store.load))

    step(store, "cache bob's billing JWT", lambda: store.save_token("billing", "eyJhbGciOiJIUzI1NiJ9.bob-billing", 3600))
    removed = step(store, "remove the billing JWT", lambda: store.remove_token("billing"))
    print(f"    removed: {removed}")
    removed = step(store, "remove it again", lambda: store.remove_token("billing"))
    print(f"    removed: {removed}")
    show(step(store, "load the record", store.load))

    hung_keyring(store)
    if store._use_keyring:
        size_limited_keyring(store)

    step(store, "clear", store.clear)
    show(step(store, "load after clear", store.load))

    print("\n== A store for an explicit directory: the encrypted file only")
    isolated = lockbox.CredentialStore(WORK / "isolated")
    step(isolated, "log in as carol", lambda: isolated.save_session(
        "sess-carol", "carol@example.com", "2026-12-31T00:00:00+00:00"))
    blob = (isolated.base_dir / "credentials.bin")
    print(f"    credentials.bin: {blob.stat().st_size} bytes, mode {oct(blob.stat().st_mode & 0o777)}, "
          f"holds the e-mail in the clear: {b'carol' in blob.read_bytes()}")
    show(step(isolated, "load the record", isolated.load))


def main():
    print(f"working directory: {WORK}\n")
    credential_store()
    print("\n== Skills linker")
    demo_linker.run(WORK / "skills")


if __name__ == "__main__":
    main()
