# The Python twin of our module: the module as a Python developer would write it, whole, with the same steps, calls
# and checks, each in the idiom Python offers. The one twin of both benchmarks: bench/startup.py measures our import
# against its import, bench/run.py and bench/instructions.py our calls against its calls. None of it is slowed down
# on purpose; where Python has a cheaper spelling of the same work (a literal mode, an f-string), it is used.
"""凭证存储模块。

两层存储：
- 系统 Keychain 优先（macOS 钥匙串 / Linux Secret Service），经 keyring 访问，每次调用限时 3 秒；
- Keychain 不可用、失败或超时时，降级到 AES-256-GCM 加密文件 credentials.bin。

凭证记录（一个 JSON 对象）：
{
    "session_id": "...",
    "device_code": "...",
    "email": "...",
    "session_expires_at": "ISO 8601",
    "tokens": {
        "<system_key>": {"jwt": "...", "expires_at": "ISO 8601", "saved_at": <epoch 秒>}
    }
}
"""

from __future__ import annotations

# The names ours binds, in its order.
import errno
import json
import logging
import threading
import time
import stat
import os
import sys
from datetime import datetime, timezone, timedelta
from pathlib import Path

from cryptography.exceptions import InvalidTag
from tarvik.auth.storage.crypto import Crypto

_KEYRING_TIMEOUT = 3
_updating = threading.local()


def _loaded_record(store, keeps_the_rest) -> dict:
    # A file that cannot be read now is no empty record: load raises for its own store's update, and so does a
    # keyring that could not be read, for an update that keeps the rest of the login.
    previous = getattr(_updating, "store", None), getattr(_updating, "keeps_the_rest", False)
    _updating.store, _updating.keeps_the_rest = store, keeps_the_rest
    try:
        return store.load() or {}
    finally:
        _updating.store, _updating.keeps_the_rest = previous


def _keyring_call(fn, *args):
    """在 daemon 线程中执行 keyring 操作，超时后放弃并返回 None。

    macOS Keychain 弹出授权提示无人响应、或系统服务挂起时，
    keyring.get_password / set_password 会无限期阻塞。
    放在 daemon 线程中执行：超时后调用线程继续运行，
    被放弃的线程也不会阻止进程退出。
    """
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


_logger = logging.getLogger("tarvik.auth.storage")

try:
    import keyring
    import keyring.errors

    _KEYRING_AVAILABLE = True
except Exception:
    _KEYRING_AVAILABLE = False

_KEYRING_SERVICE = "tarvik-auth"
_KEYRING_ACCOUNT = "credentials"

_FIRST_WAIT = 0.001
_LONGEST_WAIT = 0.004
_PATIENCE = 1.0


def _drop_from_keyring(service):
    try:
        _keyring_call(keyring.delete_password, service, _KEYRING_ACCOUNT)
    except Exception:
        pass


def _while_shared(step):
    wait = _FIRST_WAIT
    deadline = None
    while True:
        try:
            return step()
        except PermissionError:
            if sys.platform != "win32":
                raise
            now = time.monotonic()
            if deadline is None:
                deadline = now + _PATIENCE
            if now + wait > deadline:
                raise
            time.sleep(wait)
            wait = min(wait * 2, _LONGEST_WAIT)


def _sync_entry(entry):
    # A new name, a rename or a removal is durable on POSIX once its directory is synced; Windows is left as it is.
    if sys.platform == "win32":
        return
    fd = os.open(entry.parent, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _make_directory(directory):
    if sys.platform == "win32":
        directory.mkdir(parents=True, exist_ok=True)
        return
    missing = []
    at = directory
    while not at.exists():
        missing.append(at)
        if at.parent == at:
            break
        at = at.parent
    if not missing:
        directory.mkdir(stat.S_IRWXU, exist_ok=True)
    for made_dir in reversed(missing):
        made_dir.mkdir(stat.S_IRWXU, exist_ok=True)
        _sync_entry(made_dir)


def _claim_directory(directory, given):
    status = None
    if sys.platform != "win32":
        status = os.stat(directory)
        if status.st_uid != os.geteuid():
            raise PermissionError(errno.EACCES, "存储目录属于其他用户，拒绝使用", str(directory))
    if given:
        directory.chmod(stat.S_IRUSR | stat.S_IWUSR | stat.S_IXUSR)
    elif status is not None:
        mode = stat.S_IMODE(status.st_mode)
        if mode & (stat.S_IWGRP | stat.S_IWOTH):
            directory.chmod(mode & ~(stat.S_IWGRP | stat.S_IWOTH))


class CredentialStore:
    """凭证存储管理器，负责 session 和 JWT 的持久化读写。

    存储策略：Keychain 优先，AES-256-GCM 加密文件兜底。
    测试环境通过传入 base_dir 参数跳过 Keychain（铁律8）。
    """

    def __init__(self, base_dir: Path | None = None):
        """初始化凭证存储。

        Args:
            base_dir: 存储目录；传入时跳过 Keychain（测试用）。
                      默认使用 CONFIG_DIR（~/.config/tarvik/）。
        """
        self._use_keyring = _KEYRING_AVAILABLE and base_dir is None
        from tarvik.config import CONFIG_DIR

        self._dir = Path(base_dir or CONFIG_DIR)
        _make_directory(self._dir)
        _claim_directory(self._dir, base_dir is not None)
        self._path = self._dir / "credentials.bin"
        self._crypto = Crypto(self._dir / ".key")

    @property
    def base_dir(self) -> Path:
        """返回存储目录路径，供 TokenManager 构建文件锁路径。"""
        return self._dir

    def load(self) -> dict | None:
        """加载凭证数据，返回完整凭证字典或 None（无凭证时）。

        读取优先级：系统 Keychain > AES-256-GCM 加密文件。
        加密文件解密失败（密钥不匹配）时自动清除损坏文件。
        """
        unread_error = unread_within = None
        if self._use_keyring:
            answered = False
            try:
                raw, status = _keyring_call(keyring.get_password, _KEYRING_SERVICE, _KEYRING_ACCOUNT)
                if status == "timeout":
                    unread_within = _KEYRING_TIMEOUT
                    _logger.debug("Keychain 读取超时（%ds），降级到文件存储", _KEYRING_TIMEOUT)
                else:
                    answered = True
                    if raw:
                        return _record_or_none(json.loads(raw))
            except keyring.errors.NoKeyringError:
                pass
            except Exception as e:
                _logger.debug("Keychain 读取失败，降级到文件存储: %s", e)
                if not answered:
                    unread_error = e
        record = _file_record(self)
        if record is None and getattr(_updating, "store", None) is self and _updating.keeps_the_rest:
            if unread_error is not None:
                raise unread_error
            if unread_within is not None:
                raise TimeoutError(f"Keychain 在 {unread_within} 秒内未响应，未写入任何数据")
        return record

    def _save(self, data: dict):
        """持久化凭证数据，写入 Keychain 或加密文件。"""
        if type(data) is not dict:
            raise TypeError(f"CredentialStore._save() argument 'data' must be dict, not {type(data).__name__}")
        raw = json.dumps(data)
        stored = refused = False
        if self._use_keyring:
            try:
                _, status = _keyring_call(keyring.set_password, _KEYRING_SERVICE, _KEYRING_ACCOUNT, raw)
                if status == "timeout":
                    _logger.debug("Keychain 写入超时（%ds），降级到文件存储", _KEYRING_TIMEOUT)
                else:
                    stored = not _keeps_nothing()
            except keyring.errors.NoKeyringError:
                pass
            except Exception as e:
                _logger.debug("Keychain 写入失败，降级到文件存储: %s", e)
                refused = True
        if stored:
            try:
                try:
                    _while_shared(self._path.unlink)
                except FileNotFoundError:
                    pass
                else:
                    _sync_entry(self._path)
            except Exception as e:
                _logger.debug("删除旧的加密凭证文件失败: %s", e)
            if sys.platform == "win32":
                _drop_from_keyring(f"{_KEYRING_ACCOUNT}@{_KEYRING_SERVICE}")
            return
        blob = self._crypto.encrypt(raw)
        _write_credential_file(self._path, blob)
        if refused:
            _drop_from_keyring(_KEYRING_SERVICE)

    def save_session(self, session_id: str, email: str, expires_at: str, device_code: str | None = None):
        """保存登录 session 信息。

        登录态切换（换账号重新登录，或产生新的 session）时必须清空旧的 JWT，
        避免后续请求继续复用上一个用户缓存的 token。
        """
        for name, value in (("session_id", session_id), ("email", email), ("expires_at", expires_at)):
            if type(value) is not str:
                raise TypeError(
                    f"CredentialStore.save_session() argument '{name}' must be str, not {type(value).__name__}"
                )
        if device_code is not None and type(device_code) is not str:
            raise TypeError(
                "CredentialStore.save_session() argument 'device_code' must be str or None, "
                f"not {type(device_code).__name__}"
            )
        data = _loaded_record(self, False)
        session_changed = (data.get("session_id") and data.get("session_id") != session_id) or (
            data.get("email") and data.get("email") != email
        )
        data["session_id"] = session_id
        data["email"] = email
        data["session_expires_at"] = expires_at
        data["tokens"] = {} if session_changed else data.get("tokens", {})
        if device_code is not None:
            data["device_code"] = device_code
        self._save(data)

    def save_token(self, system_key: str, jwt: str, expires_in: int):
        """保存指定系统的 JWT，将 expires_in（秒）转换为 ISO 格式的 expires_at。"""
        if type(expires_in) is not int:
            import numbers  # only here: the common call, and the import of this module, need not load it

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
        data = _loaded_record(self, True)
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
        """移除指定系统的 JWT 缓存。

        Args:
            system_key: 系统唯一标识

        Returns:
            是否移除成功（token 存在并已删除）
        """
        if type(system_key) is not str:
            raise TypeError(
                f"CredentialStore.remove_token() argument 'system_key' must be str, not {type(system_key).__name__}"
            )
        data = _loaded_record(self, True)
        tokens = data.get("tokens", {})
        if system_key not in tokens:
            return False
        del tokens[system_key]
        data["tokens"] = tokens
        self._save(data)
        return True

    def clear(self):
        unanswered_within = None
        if self._use_keyring:
            try:
                _, status = _keyring_call(keyring.delete_password, _KEYRING_SERVICE, _KEYRING_ACCOUNT)
                if status == "timeout":
                    unanswered_within = _KEYRING_TIMEOUT
            except Exception as e:
                _logger.debug("Keychain 清除失败（可能无存储记录）: %s", e)
        path = self._path
        doomed = _leftover_temporaries(path)
        if path.exists():
            doomed.insert(0, path)
        for file in doomed:
            _while_shared(file.unlink)
        if doomed:
            _sync_entry(path)
        if unanswered_within is not None:
            raise TimeoutError(
                f"Keychain 在 {unanswered_within} 秒内未响应：凭证文件已删除，但 Keychain 中可能仍保留凭证记录"
            )


def _leftover_temporaries(path):
    # What a save killed before its rename leaves: `.credentials.bin.<16 hexadecimal digits>.tmp`.
    try:
        names = os.listdir(path.parent)
    except (FileNotFoundError, NotADirectoryError):
        return []
    prefix = f".{path.name}."
    return [
        path.parent / name
        for name in names
        if len(name) == len(prefix) + 20
        and name.startswith(prefix)
        and name.endswith(".tmp")
        and all(c in "0123456789abcdef" for c in name[len(prefix) : -4])
    ]


def _keeps_nothing():
    """Whether the back-end in force keeps nothing: keyring's null back-end, or a chain with no back-end in it."""
    get_keyring = getattr(keyring, "get_keyring", None)
    if get_keyring is None:
        return False
    backend = get_keyring()
    backends = getattr(keyring, "backends", None)
    null = getattr(backends, "null", None)
    if null is not None and isinstance(backend, null.Keyring):
        return True
    chainer = getattr(backends, "chainer", None)
    return chainer is not None and isinstance(backend, chainer.ChainerBackend) and not backend.backends


def _file_record(store):
    path = store._path
    if not _while_shared(path.exists):
        return None
    try:
        blob = _while_shared(path.read_bytes)
    except Exception:
        if getattr(_updating, "store", None) is store:
            raise
        return None
    try:
        return _record_or_none(json.loads(store._crypto.decrypt(blob)))
    except OSError:
        if getattr(_updating, "store", None) is store:
            raise
        return None
    except (InvalidTag, Exception):
        path.unlink(missing_ok=True)
        return None


def _record_or_none(data):
    if data is not None and not isinstance(data, dict):
        raise TypeError(f"credential record must be a JSON object or null, not {type(data).__name__}")
    return data


def _write_credential_file(path, blob):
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
            fchmod = None if sys.platform == "win32" else getattr(os, "fchmod", None)
            if fchmod is not None:
                fchmod(fd, 0o600)
            os.fsync(fd)
        except BaseException:
            try:
                os.close(fd)
            except Exception:
                pass
            raise
        os.close(fd)
        if fchmod is None:
            os.chmod(tmp, 0o600)
        _while_shared(lambda: os.replace(tmp, path))
    except BaseException:
        try:
            os.unlink(tmp)
        except Exception:
            pass
        raise
    _sync_entry(path)
