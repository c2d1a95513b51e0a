"""Importing the module, each case in a fresh interpreter so that this one's sys.modules stays clean."""

import json
import logging
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tarvik.auth.storage import lockbox

# Runs `setup`, imports the module with every log record captured, and prints what the import left.
PROBE = """
import json, logging, sys
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)
{setup}
try:
    import tarvik.auth.storage.lockbox as m
except BaseException as e:
    print(json.dumps({{"error": type(e).__name__, "message": str(e),
                       "left_in_sys_modules": "tarvik.auth.storage.lockbox" in sys.modules}}))
else:
    print(json.dumps({{
        "available": m._KEYRING_AVAILABLE,
        "keyring": getattr(getattr(m, "keyring", None), "__name__", None),
        "keyring_is_package": "keyring" in vars(m) and m.keyring is sys.modules.get("keyring"),
        "use_keyring": m.CredentialStore()._use_keyring,
        "logged": records,
        "names": [name for name in vars(m) if not name.startswith("__")],
    }}))
"""


def import_in_fresh_interpreter(tmp_path, setup="", packages=None):
    """Imports the module in a new interpreter, with `packages` ({dotted name: source}) placed first on the path."""
    site = tmp_path / "site"
    for dotted, source in (packages or {}).items():
        path = site.joinpath(*dotted.split("."))
        path.mkdir(parents=True, exist_ok=True)
        (path / "__init__.py").write_text(textwrap.dedent(source))
    env = {
        **os.environ,
        "PYTHONPATH": os.pathsep.join([str(site), *filter(None, [os.environ.get("PYTHONPATH")])]),
        "TARVIK_CONFIG_DIR": str(tmp_path / "config"),
    }
    done = subprocess.run(
        [sys.executable, "-c", PROBE.format(setup=setup)], capture_output=True, text=True, env=env, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    return json.loads(done.stdout)


def test_namespace_in_import_order(tmp_path):
    result = import_in_fresh_interpreter(tmp_path)
    assert (result["available"], result["keyring_is_package"], result["logged"]) == (True, True, [])
    assert result["names"] == [
        "json", "logging", "threading", "time", "stat", "os", "sys",
        "datetime", "timezone", "timedelta", "Path", "InvalidTag", "Crypto",
        "_KEYRING_TIMEOUT", "_keyring_call", "_logger", "keyring", "_KEYRING_AVAILABLE",
        "_KEYRING_SERVICE", "_KEYRING_ACCOUNT", "CredentialStore",
    ]  # fmt: skip


def test_namespace_values():
    import datetime
    import json as json_module
    import keyring
    import stat
    from cryptography.exceptions import InvalidTag

    from tarvik.auth.storage.crypto import Crypto

    assert (lockbox.json, lockbox.logging, lockbox.threading) == (json_module, logging, threading)
    assert (lockbox.time, lockbox.stat, lockbox.os, lockbox.sys) == (time, stat, os, sys)
    assert (lockbox.datetime, lockbox.timezone, lockbox.timedelta) == (
        datetime.datetime, datetime.timezone, datetime.timedelta
    )
    assert (lockbox.Path, lockbox.InvalidTag, lockbox.Crypto) == (pathlib.Path, InvalidTag, Crypto)
    assert type(lockbox._KEYRING_TIMEOUT) is int and lockbox._KEYRING_TIMEOUT == 3
    assert (lockbox._KEYRING_SERVICE, lockbox._KEYRING_ACCOUNT) == ("tarvik-auth", "credentials")
    # `import keyring.errors` binds the package itself, with its errors reachable through it.
    assert lockbox.keyring is keyring and lockbox.keyring.errors.NoKeyringError
    assert lockbox._KEYRING_AVAILABLE is True
    logger = logging.getLogger("tarvik.auth.storage")
    assert lockbox._logger is logger
    assert (logger.handlers, logger.level) == ([], logging.NOTSET)
    assert lockbox.__doc__.startswith("凭证存储模块。\n")


def test_keyring_missing_still_imports(tmp_path):
    result = import_in_fresh_interpreter(tmp_path, setup="sys.modules['keyring'] = None")
    assert (result["available"], result["use_keyring"], result["logged"]) == (False, False, [])
    assert "keyring" not in result["names"]


BROKEN_ERRORS = {"keyring": "", "keyring.errors": "raise RuntimeError('broken errors module')"}


@pytest.mark.parametrize(
    "packages, bound",
    [
        ({"keyring": "raise ImportError('no back-end library')"}, None),
        ({"keyring": "raise RuntimeError('fails while initialising')"}, None),
        (BROKEN_ERRORS, "keyring"),
    ],
    ids=["package-import-error", "package-init-error", "errors-module-error"],
)
def test_failing_keyring_package_leaves_the_store_on_its_file(tmp_path, packages, bound):
    result = import_in_fresh_interpreter(tmp_path, packages=packages)
    assert result["available"] is False
    assert result["keyring"] == bound
    assert result["keyring_is_package"] is (bound is not None)
    assert ("keyring" in result["names"]) is (bound is not None)
    assert (result["use_keyring"], result["logged"]) == (False, [])


@pytest.mark.parametrize("error", ["KeyboardInterrupt", "SystemExit"])
def test_base_exception_from_the_keyring_import_ends_the_import(tmp_path, error):
    result = import_in_fresh_interpreter(tmp_path, packages={"keyring": f"raise {error}('stop')"})
    assert result == {"error": error, "message": "stop", "left_in_sys_modules": False}


@pytest.mark.parametrize(
    "setup, message",
    [
        ("sys.modules['cryptography.exceptions'] = None", "cryptography.exceptions"),
        ("sys.modules['tarvik.auth.storage.crypto'] = None", "tarvik.auth.storage.crypto"),
        (
            "import types; sys.modules['tarvik.auth.storage.crypto'] = types.ModuleType('tarvik.auth.storage.crypto')",
            "cannot import name 'Crypto' from 'tarvik.auth.storage.crypto' (unknown location)",
        ),
    ],
    ids=["no-cryptography", "no-host-crypto", "no-Crypto-class"],
)
def test_required_imports_fail_the_import(tmp_path, setup, message):
    result = import_in_fresh_interpreter(tmp_path, setup=setup)
    assert result["error"] in ("ImportError", "ModuleNotFoundError")
    assert message in result["message"]
    assert result["left_in_sys_modules"] is False
