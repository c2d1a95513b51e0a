"""The store's directories are the user's alone on POSIX: made private by the mkdir itself, each level; one of
another user refused before anything is read or written; the user's own closed to others' writes. Windows leaves
this to the profile's ACLs."""

import os
import stat
import sys
import types
from pathlib import Path

import pytest
import tarvik.config
from other_users import needs_root, umask, unused_uid

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX modes and owners; Windows has ACLs")


def open_to_others(root):
    """Every entry at or below root that group or others may read, write or search."""
    found = []
    for top, dirs, files in os.walk(root):
        for path in [top, *(os.path.join(top, name) for name in files)]:
            if os.lstat(path).st_mode & 0o077:
                found.append((os.path.relpath(path, root), oct(stat.S_IMODE(os.lstat(path).st_mode))))
    return found


@pytest.mark.parametrize("given", [True, False], ids=["base_dir", "CONFIG_DIR"])
def test_every_operation_under_umask_0_leaves_nothing_open(lockbox, tmp_path, monkeypatch, fake_keyring, given):
    """`~/.config/tarvik` as a first login makes it, where the umask would leave every level writable by all;
    every operation after it, also with a keyring that fails, and one that keeps the login."""
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    store_dir = home / ".config" / "tarvik"
    monkeypatch.setattr(tarvik.config, "CONFIG_DIR", str(store_dir))
    with umask(0):
        store = lockbox.CredentialStore(store_dir if given else None)
        assert open_to_others(home) == []
        for keyring_works in (False, True):
            fake_keyring.trouble = {} if keyring_works else {"set": RuntimeError("refused")}
            store.save_session("s1", "a@example.com", "2030-01-01T00:00:00+00:00")
            store.save_token("sys", "jwt", 60)
            store.remove_token("sys")
            assert store.load()["session_id"] == "s1"
            assert open_to_others(home) == [], f"keyring working: {keyring_works}"
        store.clear()
        assert open_to_others(home) == []


@needs_root
@pytest.mark.parametrize("given", [True, False], ids=["base_dir", "CONFIG_DIR"])
def test_a_directory_of_another_user_is_refused_untouched(lockbox, tmp_path, monkeypatch, given):
    """Its owner planted a key and a record of theirs: nothing of it is read, nothing written, no mode changed."""
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    (theirs / ".key").write_bytes(b"k" * 32)
    (theirs / "credentials.bin").write_bytes(b"planted")
    stranger = unused_uid()
    for path in (theirs, theirs / ".key", theirs / "credentials.bin"):
        os.chown(path, stranger, stranger)
    theirs.chmod(0o755)
    before = {path.name: (path.read_bytes() if path.is_file() else None, os.stat(path)) for path in
              (theirs, theirs / ".key", theirs / "credentials.bin")}
    made = []
    monkeypatch.setattr(lockbox, "Crypto", lambda path: made.append(path))
    monkeypatch.setattr(tarvik.config, "CONFIG_DIR", str(theirs))
    with pytest.raises(PermissionError) as refused:
        lockbox.CredentialStore(theirs if given else None)
    assert refused.value.filename == str(theirs)
    assert made == []
    after = {path.name: (path.read_bytes() if path.is_file() else None, os.stat(path)) for path in
             (theirs, theirs / ".key", theirs / "credentials.bin")}
    assert after == before


@pytest.mark.parametrize("before, after", [(0o777, 0o755), (0o775, 0o755), (0o1777, 0o1755), (0o750, 0o750),
                                           (0o700, 0o700)])
def test_the_users_own_configuration_directory_loses_others_write(lockbox, config_dir, before, after):
    config_dir.mkdir()
    config_dir.chmod(before)
    lockbox.CredentialStore()
    assert stat.S_IMODE(os.stat(config_dir).st_mode) == after


def test_the_temporary_file_mode_is_set_through_its_descriptor(lockbox, file_store, tmp_path, monkeypatch):
    """Someone who may write the storage directory swaps the closed temporary file for a link to a file of
    their choosing before the mode is set: a mode set by name would land on that file."""
    victim = tmp_path / "victim"
    victim.write_text("someone's file")
    victim.chmod(0o644)
    real_close = os.close

    def close_then_swap(fd):
        real_close(fd)
        for name in os.listdir(file_store.base_dir):
            if name.endswith(".tmp"):
                temporary = file_store.base_dir / name
                temporary.unlink()
                temporary.symlink_to(victim)

    monkeypatch.setattr(lockbox, "os", types.SimpleNamespace(**{**vars(os), "close": close_then_swap}))
    file_store._save({"session_id": "s1"})
    assert stat.S_IMODE(victim.stat().st_mode) == 0o644
    assert Path(victim).read_text() == "someone's file"
