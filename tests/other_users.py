"""Another local account, for real: as root, directories handed to a uid that no account uses, and a forked
child that drops to it. POSIX only."""

import os
import shutil
import tempfile
from contextlib import contextmanager

import pytest

needs_root = pytest.mark.skipif(
    not hasattr(os, "geteuid") or os.geteuid() != 0,
    reason="needs root: only root hands a directory to another uid or becomes one",
)


def unused_uid():
    """A uid (and gid) that no account on this machine has."""
    import grp
    import pwd

    taken = {entry.pw_uid for entry in pwd.getpwall()} | {entry.gr_gid for entry in grp.getgrall()}
    return next(uid for uid in range(54321, 65000) if uid not in taken)


@contextmanager
def shared_directory():
    """A fresh directory under the system's temporary directory that every account may search (pytest's own
    are the user's alone): what another account can reach."""
    top = tempfile.mkdtemp(prefix="tarvik-shared-")
    os.chmod(top, 0o755)
    try:
        yield top
    finally:
        shutil.rmtree(top, ignore_errors=True)


@contextmanager
def umask(mask):
    old = os.umask(mask)
    try:
        yield
    finally:
        os.umask(old)
