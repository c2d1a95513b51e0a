"""AES-256-GCM encryption of stored secrets under a per-user key file."""

import os
import time
from pathlib import Path

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEY_SIZE = 32
NONCE_SIZE = 12
TAG_SIZE = 16

# A process that loses the race to create the key file may see it before the
# winner has written it; wait this long for the key to appear in full.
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
        try:
            fd = os.open(self.key_path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
        except FileExistsError:
            return self._read_key()
        key = AESGCM.generate_key(bit_length=KEY_SIZE * 8)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(key)
        except BaseException:
            # Never leave a half-written key that would lock every later reader out.
            self.key_path.unlink(missing_ok=True)
            raise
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
