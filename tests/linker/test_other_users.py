"""No removal through a directory that another user controls, and nothing but a directory or a link handed to the
recursive removal. POSIX: another account for real (root hands directories to an unused uid, a forked child
becomes it); Windows leaves it to the profile's ACLs."""

import ctypes
import errno
import os
import signal
import socket
import sys
import threading
import time
from pathlib import Path

import pytest
from other_users import needs_root, shared_directory, umask, unused_uid

posix_only = pytest.mark.skipif(sys.platform == "win32", reason="POSIX owners and modes; Windows has ACLs")


@pytest.fixture
def team(skill, tmp_path):
    """team/skills/pdf-tools, a link to the central skill, in a team directory of the test's choosing."""
    link = tmp_path / "team" / "skills" / "pdf-tools"
    link.parent.mkdir(parents=True)
    link.symlink_to(skill)
    return link


def removals(linker, link, skill):
    return {"unlink": lambda: linker.unlink(link),
            "forced link": lambda: linker.link("pdf-tools", skill, link.parent, force=True)}


@posix_only
@pytest.mark.parametrize("mode, owned_by_other, refused", [
    (0o755, True, True),  # the team directory belongs to someone else
    (0o777, False, True),  # anyone may rename what lies in it
    (0o1777, False, False),  # sticky, as /tmp: only an entry's owner may rename it
    (0o775, False, False),  # group write: private user groups make it common
])
@pytest.mark.parametrize("operation", ["unlink", "forced link"])
def test_a_removal_below_a_directory_others_control(linker, skill, team, snapshot, mode, owned_by_other, refused,
                                                     operation):
    directory = team.parent.parent
    if owned_by_other:
        if os.geteuid() != 0:
            pytest.skip("needs root: only root hands a directory to another uid")
        os.chown(directory, unused_uid(), -1)
    directory.chmod(mode)
    store = snapshot(skill.parent)
    if refused:
        with pytest.raises(PermissionError) as info:
            removals(linker, team, skill)[operation]()
        assert info.value.filename == str(directory)
        assert os.readlink(team) == str(skill), "the link was removed although refused"
    else:
        removals(linker, team, skill)[operation]()
    assert snapshot(skill.parent) == store


@needs_root
@pytest.mark.parametrize("operation", ["unlink", "forced link"])
def test_a_directory_reached_through_a_link_is_examined_where_it_lies(linker, skill, team, tmp_path, snapshot,
                                                                    operation):
    """The skills directory given as mine/skills, a link to team/skills: the team directory is someone else's."""
    os.chown(team.parent.parent, unused_uid(), -1)
    mine = tmp_path / "mine"
    mine.mkdir()
    (mine / "skills").symlink_to(team.parent)
    with pytest.raises(PermissionError) as info:
        removals(linker, mine / "skills" / "pdf-tools", skill)[operation]()
    assert info.value.filename == str(team.parent.parent)
    assert os.readlink(team) == str(skill)


@posix_only
def test_the_directories_link_makes_are_its_own_under_umask_0(linker, skill, tmp_path):
    """Made 0o755 whatever the umask: never a directory in which the next forced link or unlink is refused."""
    tool_dir = tmp_path / "tools" / "alpha" / "skills"
    with umask(0):
        linker.link("pdf-tools", skill, tool_dir)
    assert [oct(os.stat(path).st_mode & 0o7777) for path in (tool_dir.parent.parent, tool_dir.parent, tool_dir)] \
        == [oct(0o755)] * 3
    linker.link("pdf-tools", skill, tool_dir, force=True)
    assert linker.unlink(tool_dir / "pdf-tools") is True


def mkfifo(path):
    os.mkfifo(path)


def bind_socket(path):
    # An address holds about a hundred bytes, less than a deep temporary path: bound by name, from its directory.
    here = os.getcwd()
    sock = socket.socket(socket.AF_UNIX)
    try:
        os.chdir(path.parent)
        sock.bind(path.name)
    finally:
        os.chdir(here)
        sock.close()


def write_file(path):
    path.write_text("not a skill")


@posix_only
@pytest.mark.parametrize("make", [mkfifo, bind_socket, write_file], ids=["fifo", "socket", "file"])
@pytest.mark.parametrize("operation", ["unlink", "forced link"])
def test_what_is_neither_a_directory_nor_a_link_stays(linker, skill, tool_dir, make, operation):
    """A FIFO would block the recursive removal for good (it opens what it is given): refused at once."""
    tool_dir.mkdir(parents=True)
    path = tool_dir / "pdf-tools"
    make(path)
    kind = os.lstat(path).st_mode
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(pytest.raises(
        NotADirectoryError, removals(linker, path, skill)[operation])), daemon=True)
    worker.start()
    worker.join(10)
    if worker.is_alive():
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))  # a writer lets the blocked reader go
        worker.join(10)
        pytest.fail(f"{operation} blocked on the entry at the link path")
    (info,) = outcome
    assert (info.value.errno, info.value.filename) == (errno.ENOTDIR, path)
    assert os.lstat(path).st_mode == kind


RENAME_EXCHANGE = 2


def exchange(libc, a, b):
    """renameat2(a, b, RENAME_EXCHANGE): the two names swap at once. Two renames where the kernel or the C library
    lacks it."""
    at_fdcwd = -100
    if libc.renameat2(at_fdcwd, a, at_fdcwd, b, RENAME_EXCHANGE) == 0:
        return
    if ctypes.get_errno() not in (errno.ENOSYS, errno.EINVAL):
        return
    os.rename(a, b"swap")
    os.rename(b, a)
    os.rename(b"swap", b)


@needs_root
@pytest.mark.slow
def test_a_racing_user_never_reaches_the_central_store(linker, tmp_path, snapshot):
    """The team directory above the tool's skills directory is another user's: in a loop, that user swaps the
    skills directory for a link to the victim's central store while the victim relinks and unlinks. Every check
    judges a path and the removal walks it again: without the refusal the removal follows the swapped link."""
    with shared_directory() as top:
        top = Path(top)
        store = top / "store"
        skill = store / "pdf-tools"
        (skill / "data").mkdir(parents=True)
        (skill / "data" / "VERSION.json").write_text("{}")
        (skill / "SKILL.md").write_text("# pdf-tools\n")
        team = top / "team"
        (team / "skills").mkdir(parents=True)
        (team / "decoy").symlink_to(store)
        stranger = unused_uid()
        for path in (team, team / "skills"):
            os.chown(path, stranger, stranger)
        os.lchown(team / "decoy", stranger, stranger)
        linker.link("pdf-tools", skill, team / "skills")  # team/skills/pdf-tools -> the central skill
        before = snapshot(store)

        child = os.fork()
        if child == 0:  # the other account: swap for 60 s at most
            try:
                os.setgid(stranger)
                os.setuid(stranger)
                libc = ctypes.CDLL(None, use_errno=True)
                os.chdir(team)
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    exchange(libc, b"skills", b"decoy")
            finally:
                os._exit(0)
        refused = 0
        try:
            deadline = time.monotonic() + 30
            for _ in range(3000):
                for operation in removals(linker, team / "skills" / "pdf-tools", skill).values():
                    try:
                        operation()
                    except PermissionError:
                        refused += 1
                    except (OSError, ValueError):
                        pass  # the swapped layout met by a test: an overlap, a real directory, a missing path
                assert snapshot(store) == before, "the central store lost the skill"
                if time.monotonic() > deadline:
                    break
        finally:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
        assert refused > 0
