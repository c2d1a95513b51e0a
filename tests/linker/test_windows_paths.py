"""On Windows itself, with the module's own os and shutil: the many spellings of one directory that Windows' path
rules allow, and the read-only attribute that a copy keeps. The simulated Windows host runs this platform's path
functions and file attributes, so it shows neither; under Wine the real interpreter does."""

import ctypes
import errno
import os
import shutil
import stat
import sys
from pathlib import Path

import pytest
from platform_support import RefusedSymbolicLinks

pytestmark = pytest.mark.skipif(sys.platform != "win32", reason="Windows' own path rules and file attributes")

OVERLAP = "链接路径与中央 Skill 目录重叠（相同或一方在另一方之内）: "
DDD_REMOVE_DEFINITION = 2


def short_name(path):
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    buffer = ctypes.create_unicode_buffer(1024)
    if not kernel32.GetShortPathNameW(str(path), buffer, len(buffer)) or buffer.value == str(path):
        pytest.skip("this volume keeps no 8.3 short names")
    return buffer.value


@pytest.fixture
def other_drive(tmp_path):
    """`other_drive(path)`: `path`, which lies below tmp_path, through another drive letter. Windows maps one for
    the test as subst does (DefineDosDevice); Wine reports success and maps nothing, but shows the Unix root as
    drive Z:, and with it the directory behind C:."""
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    free = [letter for letter in "TUVWXY" if not os.path.exists(f"{letter}:\\")]
    mapped = []
    if free and kernel32.DefineDosDeviceW(0, f"{free[-1]}:", str(tmp_path)):
        mapped.append(f"{free[-1]}:")
    root = None
    if mapped and os.path.isdir(f"{mapped[0]}\\"):
        root = f"{mapped[0]}\\"
    elif hasattr(kernel32, "wine_get_unix_file_name"):
        unix = kernel32.wine_get_unix_file_name
        unix.restype, unix.argtypes = ctypes.c_char_p, [ctypes.c_wchar_p]
        # The C: drive is the prefix's dosdevices/c:, a link to its drive_c.
        root = "Z:" + os.fsdecode(unix(str(tmp_path))).replace("/dosdevices/c:/", "/drive_c/").replace("/", "\\")

    def spell(path):
        if root is None:
            pytest.skip("no other drive letter can be mapped here")
        return os.path.join(root, os.path.relpath(path, tmp_path))

    yield spell
    for drive in mapped:
        kernel32.DefineDosDeviceW(DDD_REMOVE_DEFINITION, drive, str(tmp_path))


SPELLINGS = {
    "extended-length": lambda path, other_drive: "\\\\?\\" + str(path),
    "device": lambda path, other_drive: "\\\\.\\" + str(path),
    "upper-case": lambda path, other_drive: str(path).upper(),
    "lower-case": lambda path, other_drive: str(path).lower(),
    "trailing-separator": lambda path, other_drive: str(path) + "\\",
    "other-drive": lambda path, other_drive: other_drive(path),
    "short-name": lambda path, other_drive: short_name(path),
}


@pytest.mark.parametrize("force", [False, True], ids=["no-force", "force"])
@pytest.mark.parametrize("spelt", ["tool-dir", "central-skill", "tool-dir-in-skill"])
@pytest.mark.parametrize("spelling", list(SPELLINGS))
def test_no_spelling_of_the_store_lets_link_touch_the_skill(linker, skill, tmp_path, snapshot, other_drive,
                                                            spelling, spelt, force):
    """The store as the tool's skills directory (a forced link would empty it), or the tool's directory inside
    the skill, one side in another spelling of the same directory."""
    spell = SPELLINGS[spelling]
    central, tool = skill, skill.parent
    if spelt == "tool-dir":
        tool = Path(spell(skill.parent, other_drive))
    elif spelt == "central-skill":
        central = Path(spell(skill, other_drive))
    else:
        tool = Path(spell(skill, other_drive)) / "tools"
    before = snapshot(tmp_path)

    with pytest.raises(ValueError) as raised:
        linker.link("pdf-tools", central, tool, force=force)

    assert str(raised.value).startswith(OVERLAP)
    assert snapshot(tmp_path) == before


class RefusedJunctions:
    """`_winapi` as a file system without reparse points (FAT32, some network shares) answers: the junction is
    refused after its directory was made. Wine refuses it so as well."""

    @staticmethod
    def CreateJunction(src_path, dst_path):
        os.mkdir(dst_path)
        raise OSError(errno.EINVAL, "The request is not supported", dst_path, 50)


@pytest.fixture
def copies(linker_module, monkeypatch):
    """Links made as copies: symbolic links refused as to a standard account, junctions as on FAT32."""
    monkeypatch.setattr(linker_module, "os", RefusedSymbolicLinks())
    monkeypatch.setattr(linker_module, "_winapi", RefusedJunctions())


def test_a_copy_holding_read_only_files_is_replaced_and_unlinked_whole(linker, skill, tool_dir, snapshot, copies):
    """A skill that is a git checkout: its object files are read-only, the copy keeps the attribute, and Windows
    refuses to delete such a file until the attribute is cleared."""
    objects = skill / ".git" / "objects" / "3f"
    objects.mkdir(parents=True)
    (objects / "a1b2c3").write_text("blob")
    for path in (objects / "a1b2c3", skill / "SKILL.md"):
        os.chmod(path, stat.S_IREAD)
    store = snapshot(skill.parent)
    link = tool_dir / "pdf-tools"

    for force, replaced in [(False, False), (True, True)]:
        result = linker.link("pdf-tools", skill, tool_dir, force=force)
        assert (result.method, result.replaced) == ("copy_fallback", replaced)
        assert snapshot(link) == snapshot(skill)
        assert os.lstat(link / ".git" / "objects" / "3f" / "a1b2c3").st_file_attributes & stat.FILE_ATTRIBUTE_READONLY

    assert linker.unlink(link) is True
    assert not os.path.lexists(link)
    assert snapshot(skill.parent) == store


def renames_an_open_directory(workdir):
    """Whether a directory is renamed while a file inside it is held open: Windows refuses it (access denied),
    Wine does it."""
    (workdir / "probe").mkdir()
    with open(workdir / "probe" / "held", "w"):
        try:
            os.rename(workdir / "probe", workdir / "probed")
        except PermissionError:
            return False
    return True


def test_other_errors_of_removing_a_copy_reach_the_caller(linker, skill, tool_dir, tmp_path, snapshot, copies):
    """A file of the copy that another program holds open: Windows refuses its removal with a sharing violation,
    which no attribute explains; the removal stops there, the rest of the copy is as the walk left it. Windows
    also refuses to rename the copy aside first, so the removal happens in place."""
    if renames_an_open_directory(tmp_path):
        pytest.skip("this system renames a directory while a file inside it is held open (Wine does; Windows "
                    "refuses, and the copy is removed in place)")
    link = linker.link("pdf-tools", skill, tool_dir).link_path
    with open(link / "SKILL.md") as held:
        with pytest.raises(PermissionError) as raised:
            linker.unlink(link)
        assert not os.lstat(link / "SKILL.md").st_file_attributes & stat.FILE_ATTRIBUTE_READONLY
        assert held.read() == "# pdf-tools\n"
    assert raised.value.filename == str(link / "SKILL.md")
    assert linker.unlink(link) is True
    assert not os.path.lexists(link)


@pytest.fixture
def removal_handler(linker_module, linker, monkeypatch, tmp_path):
    """`handler(function, path, error)`: the read-only handler that `_safe_remove` gives the recursive removal of a
    directory, as shutil.rmtree receives it, called with an error as the interpreter's rmtree reports one."""
    given = {}

    class Recording:
        def __getattr__(self, name):
            return getattr(shutil, name)

        @staticmethod
        def rmtree(path, **settings):
            given.update(settings)

    (tmp_path / "full" / "inside").mkdir(parents=True)
    with monkeypatch.context() as patch:
        patch.setattr(linker_module, "shutil", Recording())
        linker._safe_remove(tmp_path / "full")
    ((keyword, handler),) = given.items()

    def call(function, path, error):
        return handler(function, path, error if keyword == "onexc" else (type(error), error, None))

    return call


@pytest.mark.parametrize("function, entry, removed", [
    (os.unlink, "read-only", True),
    (os.unlink, "missing", False),  # nothing to examine: the error goes on
    (os.stat, "read-only", False),  # not a removal: its error goes on, the attribute stays
])
def test_the_read_only_handler_retries_only_a_removal_refused_by_the_attribute(removal_handler, tmp_path, function,
                                                                               entry, removed):
    path = tmp_path / "SKILL.md"
    if entry == "read-only":
        path.write_text("# pdf-tools\n")
        os.chmod(path, stat.S_IREAD)
    refusal = PermissionError(errno.EACCES, "Access is denied", str(path))

    if removed:
        assert removal_handler(function, str(path), refusal) is None
        assert not os.path.lexists(path)
        return
    with pytest.raises(PermissionError) as raised:
        removal_handler(function, str(path), refusal)
    assert raised.value is refusal
    if entry == "read-only":
        assert os.lstat(path).st_file_attributes & stat.FILE_ATTRIBUTE_READONLY
