"""凭证存储模块。"""

import json as json
import logging as logging
import os as os
import stat as stat
import sys as sys
import threading as threading
import time as time
from collections.abc import Callable
from datetime import datetime as datetime, timedelta as timedelta, timezone as timezone
from pathlib import Path as Path
from typing import Any, SupportsIndex, SupportsInt, TypeVar

import keyring as keyring
from cryptography.exceptions import InvalidTag as InvalidTag
from tarvik.auth.storage.crypto import Crypto as Crypto

_T = TypeVar("_T")

_KEYRING_TIMEOUT: int
_logger: logging.Logger
_KEYRING_AVAILABLE: bool
_KEYRING_SERVICE: str
_KEYRING_ACCOUNT: str

def _keyring_call(fn: Callable[..., _T], *args: Any) -> tuple[_T | None, str]: ...

class CredentialStore:
    _use_keyring: bool
    _dir: Path
    _path: Path
    _crypto: Crypto
    def __init__(self, base_dir: str | os.PathLike[str] | None = None) -> None: ...
    @property
    def base_dir(self) -> Path: ...
    def load(self) -> dict[str, Any] | None: ...
    def _save(self, data: dict[str, Any]) -> None: ...
    def save_session(self, session_id: str, email: str, expires_at: str, device_code: str | None = None) -> None: ...
    def save_token(self, system_key: str, jwt: str, expires_in: SupportsInt | SupportsIndex) -> None: ...
    def remove_token(self, system_key: str) -> bool: ...
    def clear(self) -> None: ...
