"""Fixtures for the skills linker: a skill in a central store on real directories, a snapshot of a tree
that does not follow links, and stand-ins that make the module see a Windows host."""

import errno
import os
import shutil
import stat
from pathlib import Path
from types import SimpleNamespace

import pytest

import tarvik.skills.link.linker as linker_module_


@pytest.fixture
def linker_module():
    return linker_module_


@pytest.fixture
def linker():
    return linker_module_.SkillsLinker()


@pytest.fixture
def skill(tmp_path):
    """store/pdf-tools: the version marker and a little content."""
    root = tmp_path / "store" / "pdf-tools"
    (root / "data").mkdir(parents=True)
    (root / "data" / "VERSION.json").write_text('{"version": "1.2.0"}')
    (root / "SKILL.md").write_text("# pdf-tools\n")
    (root / "scripts").mkdir()
    (root / "scripts" / "extract.py").write_text("print('extract')\n")
    return root


@pytest.fixture
def tool_dir(tmp_path):
    """A tool's skills directory, not created yet."""
    return tmp_path / "tools" / "alpha" / "skills"


def _snapshot(root):
    """Every entry below root, links as their stored text, files with their content."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath, name)
            rel = path.relative_to(root).as_posix()
            if path.is_symlink():
                found[rel] = ("link", os.readlink(path))
            elif path.is_dir():
                found[rel] = ("dir",)
            else:
                found[rel] = ("file", path.read_bytes())
    return found


@pytest.fixture
def snapshot():
    return _snapshot


IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003
IO_REPARSE_TAG_SYMLINK = 0xA000000C


class WindowsHost:
    """The module's `sys`, `os`, `shutil` and `_winapi` as a Windows host shows them, working on real
    directories.

    The link request is refused unless `may_link` is set (an account without the right to create symbolic
    links), and refused with FileExistsError where an entry already stands; a permitted one makes a real link,
    and skips the test where the platform makes none (see DirectoryLinks). A junction request, allowed to every
    account, works as `_winapi.CreateJunction` does: it needs an existing target, makes the link's directory,
    then turns it into a junction, which a file system without reparse points (`junctions` unset) refuses,
    leaving the directory. A junction stands as a real symbolic link, which the platform follows as Windows
    follows a junction; `lstat` reports its reparse tag and the identity that `stat` reports, and paths made by
    `path` do not take it for a symbolic link, as pathlib on Windows does not. `rmdir` removes an empty
    directory or a directory link or junction itself, never a link to a file. Everything else is the real operation.
    """

    def __init__(self, directory_links):
        self.directory_links = directory_links
        self.may_link = False
        self.link_error = None  # raised by the link request instead, when set
        self.junctions = True
        self.junction_error = None  # raised by the junction request instead, when set
        self.calls = []
        self.refusals = []
        self._directory_links = set()
        self._junctions = set()
        self.sys = SimpleNamespace(platform="win32")
        self.os = SimpleNamespace(symlink=self.symlink, rmdir=self.rmdir, lstat=self.lstat, stat=os.stat,
                                  path=os.path, strerror=os.strerror, rename=self.rename, urandom=os.urandom)
        self.shutil = SimpleNamespace(copytree=self.copytree, ignore_patterns=self.ignore_patterns,
                                      rmtree=self.rmtree)
        self.winapi = SimpleNamespace(CreateJunction=self.create_junction)
        junctions = self._junctions

        class HostPath(type(Path())):
            def is_symlink(self):
                return os.fspath(self) not in junctions and super().is_symlink()

        self.path = HostPath

    def names(self):
        return [call[0] for call in self.calls]

    def _make_link(self, src, dst, target_is_directory):
        if not self.directory_links.made:
            pytest.skip(self.directory_links.why_not())
        os.symlink(src, dst, target_is_directory)

    def symlink(self, src, dst, target_is_directory=False):
        self.calls.append(("symlink", src, dst, target_is_directory))
        if self.link_error is not None:
            refusal = self.link_error
        elif os.path.lexists(dst):
            refusal = FileExistsError(errno.EEXIST, "Cannot create a file when that file already exists")
        elif not self.may_link:
            refusal = OSError(errno.EPERM, "A required privilege is not held by the client")
        else:
            self._make_link(src, dst, target_is_directory)
            if target_is_directory:
                self._directory_links.add(os.fspath(dst))
            return
        self.refusals.append(refusal)
        raise refusal

    def create_junction(self, src_path, dst_path):
        self.calls.append(("CreateJunction", src_path, dst_path))
        if self.junction_error is not None:
            raise self.junction_error
        if not os.path.exists(src_path):
            raise FileNotFoundError(errno.ENOENT, "The system cannot find the file specified")
        os.mkdir(dst_path)
        if not self.junctions:
            raise OSError(errno.EINVAL, "The request is not supported")
        os.rmdir(dst_path)
        self._make_link(src_path, dst_path, True)
        self._junctions.add(dst_path)

    def lstat(self, path):
        status = os.lstat(path)
        tag = 0
        if os.fspath(path) in self._junctions:
            tag = IO_REPARSE_TAG_MOUNT_POINT
        elif stat.S_ISLNK(status.st_mode):
            tag = IO_REPARSE_TAG_SYMLINK
        return SimpleNamespace(st_mode=status.st_mode, st_ino=status.st_ino, st_dev=status.st_dev, st_reparse_tag=tag)

    def rmdir(self, path):
        self.calls.append(("rmdir", path))
        assert type(path) is str, "Windows' remove-directory call is given the path's text"
        if os.path.islink(path):
            if path not in self._directory_links | self._junctions:
                raise NotADirectoryError(errno.ENOTDIR, "The directory name is invalid", path)
            os.unlink(path)
            self._directory_links.discard(path)
            self._junctions.discard(path)
            return
        os.rmdir(path)

    def rename(self, src, dst):
        # Windows refuses to rename onto an existing entry, where POSIX replaces an empty directory.
        if os.path.lexists(dst):
            raise FileExistsError(errno.EEXIST, "Cannot create a file when that file already exists", str(src))
        os.rename(src, dst)

    def copytree(self, src, dst, **settings):
        self.calls.append(("copytree", src, dst, settings))
        return shutil.copytree(src, dst, **settings)

    def ignore_patterns(self, *patterns):
        self.calls.append(("ignore_patterns", patterns))
        return shutil.ignore_patterns(*patterns)

    def rmtree(self, path, **settings):
        self.calls.append(("rmtree", path, settings))
        return shutil.rmtree(path, **settings)


@pytest.fixture
def windows(monkeypatch, directory_links):
    host = WindowsHost(directory_links)
    for name in ("sys", "os", "shutil"):
        monkeypatch.setattr(linker_module_, name, getattr(host, name))
    monkeypatch.setattr(linker_module_, "_winapi", host.winapi)
    return host
