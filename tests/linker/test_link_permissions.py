"""Permission errors as a user other than root meets them. Root writes wherever it likes, so these run in
the unprivileged pass (tools/check-i386) and skip under root."""

import os

import pytest

pytestmark = pytest.mark.skipif(
    not hasattr(os, "geteuid") or os.geteuid() == 0,
    reason="needs a POSIX user other than root: root is never refused by permission bits",
)


@pytest.mark.parametrize(
    "case",
    [
        "new link",  # the tool's skills directory exists, nothing in it
        "forced over a link",  # the old link must survive a replacement that cannot happen
        "directory to create",  # the skills directory is missing and its parent may not be written
    ],
)
def test_link_into_a_directory_that_may_not_be_written(linker, skill, tool_dir, snapshot, case):
    tool_dir.parent.mkdir(parents=True)
    if case != "directory to create":
        tool_dir.mkdir()
    if case == "forced over a link":
        (tool_dir / "pdf-tools").symlink_to(skill)
    locked = tool_dir.parent if case == "directory to create" else tool_dir
    tools_before = snapshot(tool_dir.parent)
    store_before = snapshot(skill.parent)
    locked.chmod(0o500)
    try:
        with pytest.raises(PermissionError):
            linker.link("pdf-tools", skill, tool_dir, force=case == "forced over a link")
        assert snapshot(tool_dir.parent) == tools_before
    finally:
        locked.chmod(0o700)
    assert snapshot(skill.parent) == store_before


def test_unlink_leaves_a_users_directory_in_a_directory_that_may_not_be_written(linker, tool_dir, snapshot):
    """Refused before anything is removed: no emptied directory, no PermissionError half way."""
    own = tool_dir / "pdf-tools"
    own.mkdir(parents=True)
    (own / "notes.txt").write_text("my own notes")
    before = snapshot(tool_dir.parent)
    tool_dir.chmod(0o500)
    try:
        with pytest.raises(ValueError):
            linker.unlink(own)
    finally:
        tool_dir.chmod(0o700)
    assert snapshot(tool_dir.parent) == before
