"""Names made durable: after each rename or removal of the credential file, and after each directory the
constructor makes, the directory that holds the name is synced before the operation returns (POSIX only)."""

import errno
import os
import stat
import sys
import types

import pytest
from lockbox_support import file_record

posix_only = pytest.mark.skipif(sys.platform == "win32", reason="Windows cannot open a directory to sync it")
RECORD = {"session_id": "s1", "email": "a@example.com", "tokens": {}}
DROP_FAILED = "删除旧的加密凭证文件失败: %s"


class Syncs:
    """The module's `os` with its directory syncs watched: each is listed with the names the directory held at
    that moment; `failing` makes every directory sync raise it."""

    def __init__(self):
        self.seen = []
        self.opened = {}
        self.failing = None

    def os(self):
        def open_(path, flags, *args):
            fd = os.open(path, flags, *args)
            if os.path.isdir(path):
                self.opened[fd] = os.fspath(path)
            return fd

        def fsync(fd):
            if fd in self.opened:
                directory = self.opened[fd]
                self.seen.append((directory, sorted(os.listdir(directory))))
                if self.failing is not None:
                    raise self.failing
            return os.fsync(fd)

        def close(fd):
            self.opened.pop(fd, None)
            return os.close(fd)

        return types.SimpleNamespace(**{**vars(os), "open": open_, "fsync": fsync, "close": close})


@pytest.fixture
def syncs(lockbox, monkeypatch):
    watched = Syncs()
    monkeypatch.setattr(lockbox, "os", watched.os())
    return watched


@pytest.fixture
def old_file(lockbox, config_dir):
    """An older record in CONFIG_DIR's credential file, as a fallback leaves it."""
    lockbox.CredentialStore(config_dir)._save({"older": True})
    return config_dir


@posix_only
@pytest.mark.parametrize(
    "case",
    ["file save", "file clear", "keyring save over an older file", "keyring clear over an older file",
     "file clear of a leftover temporary file"],
)
def test_each_rename_or_removal_is_synced_before_the_return(lockbox, fake_keyring, old_file, syncs, case):
    on_keyring = case.startswith("keyring")
    store = lockbox.CredentialStore() if on_keyring else lockbox.CredentialStore(old_file)
    if "temporary" in case:
        store._path.rename(old_file / ".credentials.bin.0123456789abcdef.tmp")
    if "save" in case:
        store._save(RECORD)
    else:
        store.clear()
    # One sync of the storage directory, made when the new name (or the removal) was already in place: the
    # credential file holds the new record, or is gone, and no temporary file is left.
    expected = [".key", "credentials.bin"] if case == "file save" else [".key"]
    assert syncs.seen == [(os.fspath(old_file), expected)]
    if case == "file save":
        assert file_record(old_file) == RECORD
    assert not syncs.opened  # every directory closed again


@posix_only
def test_nothing_to_remove_costs_no_sync(lockbox, fake_keyring, config_dir, syncs):
    config_dir.mkdir()
    store = lockbox.CredentialStore()
    store._save(RECORD)
    store.clear()
    assert (fake_keyring.entry, syncs.seen) == (None, [])


@posix_only
@pytest.mark.parametrize("made", [0, 1, 3], ids=["existing", "the-directory", "with-parents"])
def test_the_constructor_syncs_the_parent_of_each_directory_it_makes(lockbox, tmp_path, syncs, made):
    existing = tmp_path / "home"
    existing.mkdir()
    parts = ["a", "b", "store"][3 - made:] if made else []
    target = existing.joinpath(*parts) if parts else existing
    lockbox.CredentialStore(target)
    # From the outermost down: each parent synced once the directory it gained is in it.
    expected, parent = [], existing
    for part in parts:
        expected.append((os.fspath(parent), [part]))
        parent = parent / part
    assert syncs.seen == expected
    assert stat.S_IMODE(target.stat().st_mode) == 0o700


@posix_only
@pytest.mark.parametrize("where", ["file save", "clear", "constructor"])
def test_a_failed_sync_reaches_the_caller(lockbox, tmp_path, syncs, where):
    error = OSError(errno.EIO, "sync failed")
    directory = tmp_path / "store"
    store = lockbox.CredentialStore(directory) if where != "constructor" else None
    if store is not None:
        store._save({"older": True})
    syncs.failing = error
    with pytest.raises(OSError) as info:
        if where == "file save":
            store._save(RECORD)
        elif where == "clear":
            store.clear()
        else:
            lockbox.CredentialStore(tmp_path / "new" / "store")
    assert info.value is error
    assert not syncs.opened
    # The name changed all the same; only its durability is in doubt.
    if where == "file save":
        assert file_record(directory) == RECORD
    elif where == "clear":
        assert not (directory / "credentials.bin").exists()


@posix_only
def test_a_failed_sync_after_the_keyring_took_the_record_is_logged(lockbox, fake_keyring, old_file, syncs,
                                                                    debug_log):
    error = OSError(errno.EIO, "sync failed")
    syncs.failing = error
    store = lockbox.CredentialStore()
    assert store._save(RECORD) is None
    assert fake_keyring.entry is not None and not store._path.exists()
    assert debug_log() == [("DEBUG", DROP_FAILED, (error,))]
    assert not syncs.opened


def test_windows_opens_no_directory(lockbox, fake_keyring, old_file, tmp_path, syncs, monkeypatch):
    # Python cannot open a directory there, and NTFS journals its metadata: nothing changes.
    monkeypatch.setattr(lockbox, "sys", types.SimpleNamespace(platform="win32"))
    store = lockbox.CredentialStore(tmp_path / "new" / "store")
    store._save(RECORD)
    store.clear()
    keyring_store = lockbox.CredentialStore()
    keyring_store._save(RECORD)
    assert (syncs.seen, syncs.opened) == ([], {})
    assert not old_file.joinpath("credentials.bin").exists()
