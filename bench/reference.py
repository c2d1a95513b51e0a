"""What the native modules would be written in Python: the same steps, calls and checks, each in the
idiom a Python developer would use. The benchmarks measure our modules against these, so none of it is
slowed down on purpose; where Python offers a cheaper spelling of the same work (a literal mode, an
f-string), it is used."""

import json
import numbers
import os
import shutil
import sys
import threading
import time
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from pathlib import Path

from tarvik.auth.storage.crypto import Crypto

_KEYRING_TIMEOUT = 3


def _keyring_call(fn, *args):
    result = [None]
    exc = [None]

    def _run():
        try:
            result[0] = fn(*args)
        except Exception as e:
            exc[0] = e

    t = threading.Thread(target=_run, daemon=True)
    t.start()
    t.join(timeout=_KEYRING_TIMEOUT)
    if t.is_alive():
        return None, "timeout"
    if exc[0] is not None:
        raise exc[0]
    return result[0], "ok"


class CredentialStore:
    """The file half of the store (a base_dir given, so the keyring is never used)."""

    def __init__(self, base_dir: Path) -> None:
        self._use_keyring = False
        self._dir = Path(base_dir)
        self._dir.mkdir(parents=True, exist_ok=True)
        self._dir.chmod(0o700)
        self._path = self._dir / "credentials.bin"
        self._crypto = Crypto(self._dir / ".key")

    @property
    def base_dir(self) -> Path:
        return self._dir

    def load(self):
        if self._use_keyring:
            raise AssertionError("keyring not measured")
        path = self._path
        if not path.exists():
            return None
        try:
            blob = path.read_bytes()
        except OSError:
            return None
        try:
            data = json.loads(self._crypto.decrypt(blob))
            if data is not None and not isinstance(data, dict):
                raise TypeError("credential record must be a JSON object or null")
            return data
        except Exception:
            path.unlink(missing_ok=True)
            return None

    def _save(self, data: dict) -> None:
        if type(data) is not dict:
            raise TypeError(
                f"CredentialStore._save() argument 'data' must be dict, not {type(data).__name__}"
            )
        raw = json.dumps(data)
        if self._use_keyring:
            raise AssertionError("keyring not measured")
        blob = self._crypto.encrypt(raw)
        path = self._path
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0) | getattr(os, "O_NOINHERIT", 0)
        for tries in range(1, 101):
            tmp = path.with_name(f".{path.name}.{os.urandom(8).hex()}.tmp")
            try:
                fd = os.open(tmp, flags, 0o600)
                break
            except FileExistsError:
                if tries == 100:
                    raise
        try:
            try:
                done = os.write(fd, blob)
                if done < len(blob):
                    with memoryview(blob) as view:
                        while done < len(blob):
                            done += os.write(fd, view[done:])
                os.fsync(fd)
            except BaseException:
                try:
                    os.close(fd)
                except Exception:
                    pass
                raise
            os.close(fd)
            os.chmod(tmp, 0o600)
            os.replace(tmp, path)
        except BaseException:
            try:
                os.unlink(tmp)
            except Exception:
                pass
            raise

    def save_token(self, system_key: str, jwt: str, expires_in: int):
        if type(expires_in) is not int:
            if not isinstance(expires_in, numbers.Number):
                raise TypeError(
                    f"CredentialStore.save_token() argument 'expires_in' must be int, not {type(expires_in).__name__}"
                )
            expires_in = int(expires_in)
        if type(system_key) is not str:
            raise TypeError(
                f"CredentialStore.save_token() argument 'system_key' must be str, not {type(system_key).__name__}"
            )
        if type(jwt) is not str:
            raise TypeError(f"CredentialStore.save_token() argument 'jwt' must be str, not {type(jwt).__name__}")
        data = self.load() or {}
        if "tokens" not in data:
            data["tokens"] = {}
        now = datetime.now(timezone.utc)
        data["tokens"][system_key] = {
            "jwt": jwt,
            "expires_at": (now + timedelta(seconds=expires_in)).isoformat(),
            "saved_at": int(time.time()),
        }
        self._save(data)

    def remove_token(self, system_key: str) -> bool:
        if type(system_key) is not str:
            raise TypeError(
                f"CredentialStore.remove_token() argument 'system_key' must be str, not {type(system_key).__name__}"
            )
        data = self.load() or {}
        tokens = data.get("tokens", {})
        if system_key not in tokens:
            return False
        del tokens[system_key]
        data["tokens"] = tokens
        self._save(data)
        return True


@dataclass
class LinkResult:
    skill_name: "str"
    link_path: "Path"
    target_path: "Path"
    method: "str"
    replaced: "bool"


_IGNORED = ("__pycache__", "*.pyc", "*.pyo")


class SkillsLinker:
    def link(self, skill_name: str, central_skill_dir: Path, tool_skills_dir: Path, *, force: bool = False):
        force = bool(force)
        if type(skill_name) is not str:
            raise TypeError(
                f"SkillsLinker.link() argument 'skill_name' must be str, not {type(skill_name).__name__}"
            )
        # A name that is not one plain entry would put the link, and a forced removal, somewhere else.
        if (
            not skill_name
            or skill_name in (".", "..")
            or "/" in skill_name
            or "\\" in skill_name
            or "\0" in skill_name
            or (":" in skill_name and sys.platform == "win32")
        ):
            raise ValueError(f"无效的 Skill 名称（须为单个目录名）: {skill_name!r}")
        link_path = tool_skills_dir / skill_name
        replaced = False
        if link_path.exists() or link_path.is_symlink():
            if not force:
                raise ValueError(f"目标已存在（使用 --force 覆盖）: {link_path}")
            self._safe_remove(link_path)
            replaced = True
        tool_skills_dir.mkdir(parents=True, exist_ok=True)
        method = self._create_link(central_skill_dir, link_path)
        return LinkResult(
            skill_name=skill_name, link_path=link_path, target_path=central_skill_dir, method=method, replaced=replaced
        )

    def unlink(self, link_path: Path) -> bool:
        if not link_path.exists() and not link_path.is_symlink():
            return False
        self._safe_remove(link_path)
        return True

    def is_link_valid(self, link_path: Path, expected_target: Path) -> bool:
        if not link_path.exists() and not link_path.is_symlink():
            return False
        if link_path.is_symlink():
            try:
                return link_path.resolve() == expected_target.resolve()
            except OSError:
                return False
        return (link_path / "data" / "VERSION.json").exists()

    def _create_link(self, target: Path, link: Path) -> str:
        if sys.platform == "win32":
            return self._create_windows_link(target, link)
        os.symlink(target, link)
        return "symlink"

    def _create_windows_link(self, target: Path, link: Path) -> str:
        try:
            os.symlink(target, link, target_is_directory=True)
            return "junction"
        except OSError:
            shutil.copytree(target, link, ignore=shutil.ignore_patterns(*_IGNORED))
            return "copy_fallback"

    def _safe_remove(self, path: Path) -> None:
        if sys.platform != "win32" and path.is_symlink():
            path.unlink()
            return
        if sys.platform == "win32":
            try:
                os.rmdir(str(path))
                return
            except OSError:
                pass
        shutil.rmtree(path)
