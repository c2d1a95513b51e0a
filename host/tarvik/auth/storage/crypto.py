"""AES-256-GCM encryption of stored secrets under a per-user key file."""

import os
import sys
import time
from pathlib import Path

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEY_SIZE = 32
NONCE_SIZE = 12
TAG_SIZE = 16

# A key file written by an older version may still be filling when another
# process reads it; wait this long for the key to appear in full.
_KEY_WAIT_SECONDS = 2.0


class Crypto:
    """Encrypts text with the key in ``key_path``, creating the key on first use."""

    def __init__(self, key_path: Path) -> None:
        self.key_path = Path(key_path)
        self._aead: AESGCM | None = None

    def encrypt(self, text: str) -> bytes:
        """Return nonce + ciphertext + tag; a fresh nonce every call."""
        nonce = os.urandom(NONCE_SIZE)
        return nonce + self._cipher().encrypt(nonce, text.encode("utf-8"), None)

    def decrypt(self, data: bytes) -> str:
        """Invert :meth:`encrypt`; raise ``InvalidTag`` for a wrong key or altered data."""
        if len(data) < NONCE_SIZE + TAG_SIZE:
            # Too short to be ours: report it like any other forgery.
            raise InvalidTag()
        nonce, sealed = data[:NONCE_SIZE], data[NONCE_SIZE:]
        return self._cipher().decrypt(nonce, sealed, None).decode("utf-8")

    def _cipher(self) -> AESGCM:
        if self._aead is None:
            self._aead = AESGCM(self._load_or_create_key())
        return self._aead

    def _load_or_create_key(self) -> bytes:
        self.key_path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
        if self.key_path.exists():
            return self._read_key()
        key = AESGCM.generate_key(bit_length=KEY_SIZE * 8)
        # The key goes to disk before its name does: written and synced under a
        # name of its own, then put in place whole and the directory synced, so
        # that after a power loss the key is there in full or not at all. A key
        # that came back empty beside the files it encrypted would make them
        # unreadable for good.
        tmp = self.key_path.with_name(f".{self.key_path.name}.{os.urandom(8).hex()}.tmp")
        # O_BINARY: Windows' os.open is in text mode otherwise, and writes b"\n" as b"\r\n".
        flags = os.O_CREAT | os.O_EXCL | os.O_WRONLY | getattr(os, "O_BINARY", 0)
        fd = os.open(tmp, flags, 0o600)
        try:
            try:
                view = memoryview(key)
                while view:
                    view = view[os.write(fd, view):]
                os.fsync(fd)
            finally:
                os.close(fd)
            won = _place(tmp, self.key_path)
        except BaseException:
            tmp.unlink(missing_ok=True)
            raise
        try:
            tmp.unlink(missing_ok=True)
        except OSError:
            pass  # the key is in place; the spare name holds the same key and harms nothing
        if not won:
            return self._read_key()
        _sync_directory(self.key_path.parent)
        return key

    def _read_key(self) -> bytes:
        deadline = time.monotonic() + _KEY_WAIT_SECONDS
        while True:
            key = self.key_path.read_bytes()
            if len(key) == KEY_SIZE:
                return key
            if len(key) > KEY_SIZE or time.monotonic() >= deadline:
                raise ValueError(
                    f"{self.key_path}: expected a {KEY_SIZE}-byte key, found {len(key)} bytes"
                )
            time.sleep(0.01)


def _place(tmp: Path, path: Path) -> bool:
    """Give ``tmp`` the name ``path`` unless a key stands there already.

    Processes that create the key at once must agree on one: a rename would
    let the last one replace a key that another has used already. Windows'
    rename refuses an existing name; elsewhere a hard link does.
    """
    try:
        if sys.platform == "win32":
            os.rename(tmp, path)
        else:
            os.link(tmp, path)
    except FileExistsError:
        return False
    return True


def _sync_directory(directory: Path) -> None:
    # A new name is durable on POSIX once its directory is synced. Windows
    # cannot open a directory, and NTFS journals its metadata.
    if sys.platform == "win32":
        return
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
