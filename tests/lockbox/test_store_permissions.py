"""Permission errors as a user other than root meets them. Root reads and writes whatever the modes say, so
these run in the unprivileged pass (tools/check-i386) and skip under root."""

import os

import pytest

pytestmark = pytest.mark.skipif(
    not hasattr(os, "geteuid") or os.geteuid() == 0,
    reason="needs a POSIX user other than root: root is never refused by permission bits",
)


def test_unreadable_credential_file_is_kept(file_store):
    file_store._save({"session_id": "s1"})
    path = file_store._path
    path.chmod(0)
    try:
        assert file_store.load() is None
        assert path.exists(), "a credential file that could not be read was deleted"
    finally:
        if path.exists():
            path.chmod(0o600)
    assert file_store.load() == {"session_id": "s1"}


def test_save_into_a_directory_that_may_not_be_written(file_store):
    file_store._save({"session_id": "s1"})
    directory = file_store.base_dir
    before = sorted(os.listdir(directory))
    directory.chmod(0o500)
    try:
        with pytest.raises(PermissionError):
            file_store._save({"session_id": "s2"})
        # No temporary file left beside the record, whatever its name.
        assert sorted(os.listdir(directory)) == before
    finally:
        directory.chmod(0o700)
    assert file_store.load() == {"session_id": "s1"}


@pytest.mark.parametrize("below", ["store", "deeper/store"])
def test_store_in_a_directory_that_may_not_be_written(lockbox, tmp_path, below):
    parent = tmp_path / "locked"
    parent.mkdir()
    parent.chmod(0o500)
    try:
        with pytest.raises(PermissionError):
            lockbox.CredentialStore(parent / below)
        assert os.listdir(parent) == []
    finally:
        parent.chmod(0o700)
