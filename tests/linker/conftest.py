"""Fixtures for the skills linker: a skill in a central store on real directories, a snapshot of a tree
that does not follow links, and stand-ins that make the module see a Windows host."""

import errno
import os
import shutil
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


class WindowsHost:
    """The module's `sys`, `os` and `shutil` as a Windows host shows them, working on real directories.

    The link request is refused unless `may_link` is set (an account without the right to create symbolic
    links), and refused with FileExistsError where an entry already stands; a permitted one makes a real link,
    and skips the test where the platform makes none (see DirectoryLinks). `rmdir` removes an empty directory
    or a directory link itself, never a link to a file. Everything else is the real operation.
    """

    def __init__(self, directory_links):
        self.directory_links = directory_links
        self.may_link = False
        self.link_error = None  # raised by the link request instead, when set
        self.calls = []
        self.refusals = []
        self._directory_links = set()
        self.sys = SimpleNamespace(platform="win32")
        self.os = SimpleNamespace(symlink=self.symlink, rmdir=self.rmdir)
        self.shutil = SimpleNamespace(copytree=self.copytree, ignore_patterns=self.ignore_patterns,
                                      rmtree=self.rmtree)

    def names(self):
        return [call[0] for call in self.calls]

    def symlink(self, src, dst, target_is_directory=False):
        self.calls.append(("symlink", src, dst, target_is_directory))
        if self.link_error is not None:
            raise self.link_error
        if os.path.lexists(dst):
            refusal = FileExistsError(errno.EEXIST, "Cannot create a file when that file already exists")
        elif not self.may_link:
            refusal = OSError(errno.EPERM, "A required privilege is not held by the client")
        else:
            if not self.directory_links.made:
                pytest.skip(self.directory_links.why_not())
            os.symlink(src, dst, target_is_directory)
            if target_is_directory:
                self._directory_links.add(os.fspath(dst))
            return
        self.refusals.append(refusal)
        raise refusal

    def rmdir(self, path):
        self.calls.append(("rmdir", path))
        assert type(path) is str, "Windows' remove-directory call is given the path's text"
        if os.path.islink(path):
            if path not in self._directory_links:
                raise NotADirectoryError(errno.ENOTDIR, "The directory name is invalid", path)
            os.unlink(path)
            self._directory_links.discard(path)
            return
        os.rmdir(path)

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
    return host
