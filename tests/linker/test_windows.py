"""The Windows branch, with the module's `sys`, `os` and `shutil` replaced by stand-ins that behave as Windows
does (see WindowsHost in conftest.py), on real directories: on every platform, Windows included."""

import errno
import os
import shutil
import stat
import sys
from pathlib import Path

import pytest
from platform_support import RefusedSymbolicLinks


def link_text(path):
    """A symbolic link's stored target as it was given: Windows reads an absolute one back with the prefix of
    its long-path form, which is dropped."""
    text = os.readlink(path)
    return text.removeprefix("\\\\?\\")


def test_a_permitted_link_request_is_reported_as_junction(linker, windows, skill, tool_dir):
    windows.may_link = True
    result = linker.link("pdf-tools", skill, tool_dir)

    link = tool_dir / "pdf-tools"
    assert (result.method, result.replaced) == ("junction", False)
    assert windows.calls == [("symlink", skill, link, True)]
    assert link_text(link) == str(skill)
    assert linker.is_link_valid(link, skill) is True


def test_where_no_link_can_be_made_a_filtered_copy_follows(linker, windows, skill, tool_dir, tmp_path, snapshot):
    windows.junctions = False
    for rel in ["__pycache__/extract.cpython-310.pyc", "main.pyc", "main.pyo", "scripts/__pycache__/x.pyc",
                "scripts/helper.pyc", "scripts/deep/__pycache__/y.pyc", "scripts/deep/z.pyo",
                "scripts/deep/keep.py", "scripts/deep/notes.pyc.txt", "scripts/built.pyc/inside.txt",
                "data/__pycache__"]:
        (skill / rel).parent.mkdir(parents=True, exist_ok=True)
        (skill / rel).write_text(rel)
    store = snapshot(tmp_path / "store")

    result = linker.link("pdf-tools", skill, tool_dir)

    link = tool_dir / "pdf-tools"
    assert (result.method, result.replaced) == ("copy_fallback", False)
    assert set(snapshot(link)) == {"SKILL.md", "data", "data/VERSION.json", "scripts", "scripts/extract.py",
                                   "scripts/deep", "scripts/deep/keep.py", "scripts/deep/notes.pyc.txt"}
    assert snapshot(link)["scripts/deep/keep.py"] == store["pdf-tools/scripts/deep/keep.py"]
    assert windows.names() == ["symlink", "CreateJunction", "rmdir", "ignore_patterns", "copytree"]
    assert windows.calls[0] == ("symlink", skill, link, True)
    assert windows.calls[2] == ("rmdir", str(link))
    assert windows.calls[3] == ("ignore_patterns", ("__pycache__", "*.pyc", "*.pyo"))
    # Copied under a hidden name beside the link, then renamed onto it: nothing else is left there.
    assert windows.calls[4][:2] == ("copytree", skill) and list(windows.calls[4][3]) == ["ignore"]
    assert windows.calls[4][2].parent == tool_dir and windows.calls[4][2].name.startswith(".pdf-tools.")
    assert os.listdir(tool_dir) == ["pdf-tools"]
    assert linker.is_link_valid(link, tmp_path / "anything") is True
    assert snapshot(tmp_path / "store") == store


@pytest.mark.parametrize("case, error, calls", [
    # Refused before anything is copied: what stands there is untouched.
    ("occupied", FileExistsError, ["symlink"]),
    # The junction request finds no target before it makes anything: nothing to remove, nothing left.
    ("missing-target", FileNotFoundError, ["symlink", "CreateJunction", "rmdir", "ignore_patterns", "copytree"]),
    # Refused for want of the right before the path was looked at: no junction is asked for where something
    # stands, so that its clean-up cannot take what was there (here an empty directory).
    ("occupied-refused", FileExistsError, ["symlink"]),
])
def test_a_failed_copy_carries_the_refused_link_request(linker, windows, skill, tmp_path, snapshot, case, error,
                                                        calls):
    link = tmp_path / "tools" / "pdf-tools"
    link.mkdir(parents=True)
    if case == "occupied":
        (link / "mine.txt").write_text("keep")
    elif case == "missing-target":
        link = tmp_path / "tools" / "other"
    if case != "occupied":
        skill = tmp_path / "store" / "gone"
    if case == "occupied-refused":
        windows.link_error = OSError(errno.EPERM, "A required privilege is not held by the client")
    before = snapshot(tmp_path)

    with pytest.raises(error) as raised:
        linker._create_windows_link(skill, link)

    assert raised.value.__context__ is windows.refusals[-1]
    assert raised.value.__cause__ is None and not raised.value.__suppress_context__
    assert snapshot(tmp_path) == before
    assert windows.names() == calls


@pytest.mark.parametrize("request_", ["link", "junction"])
def test_other_errors_of_a_link_request_pass_unchanged(linker, windows, skill, tmp_path, request_):
    error = KeyError("not an OSError")
    setattr(windows, f"{request_}_error", error)
    with pytest.raises(KeyError) as raised:
        linker._create_windows_link(skill, tmp_path / "link")
    assert raised.value is error
    assert windows.names() == ["symlink"] + (["CreateJunction"] if request_ == "junction" else [])
    if request_ == "junction":
        assert raised.value.__context__ is windows.refusals[-1]
    assert not os.path.lexists(tmp_path / "link")


@pytest.mark.parametrize("relative", [False, True], ids=["absolute-target", "relative-target"])
def test_an_account_refused_symbolic_links_gets_a_junction(linker, windows, skill, tool_dir, tmp_path, snapshot,
                                                           monkeypatch, relative):
    store = snapshot(tmp_path / "store")
    target = skill
    if relative:
        monkeypatch.chdir(tmp_path)
        target = Path("store", "pdf-tools")

    result = linker.link("pdf-tools", target, tool_dir)

    link = tool_dir / "pdf-tools"
    assert (result.method, result.target_path, result.replaced) == ("junction", target, False)
    # The target made absolute from the working directory, as the copy would read it; the link as text.
    assert windows.calls == [("symlink", target, link, True), ("CreateJunction", str(skill), str(link))]
    assert (link / "SKILL.md").read_text() == "# pdf-tools\n"
    assert snapshot(tmp_path / "store") == store


def test_without_a_junction_maker_the_copy_follows_the_refusal(linker, linker_module, windows, skill, tool_dir,
                                                              monkeypatch):
    monkeypatch.setattr(linker_module, "_winapi", None)
    assert linker.link("pdf-tools", skill, tool_dir).method == "copy_fallback"
    assert windows.names() == ["symlink", "ignore_patterns", "copytree"]


def junction(host, path, target):
    host.winapi.CreateJunction(str(target), str(path))


def dangling_junction(host, path, target):
    """A junction whose target has gone: the central store was moved or deleted."""
    junction(host, path, target)
    shutil.rmtree(target)


@pytest.mark.parametrize("make", [junction, dangling_junction], ids=["junction", "dangling-junction"])
def test_a_junction_occupies_its_path_and_goes_by_itself(linker, windows, skill, tool_dir, tmp_path, snapshot,
                                                         make):
    tool_dir = windows.path(tool_dir)
    tool_dir.mkdir(parents=True)
    link = tool_dir / "pdf-tools"
    shutil.copytree(skill, tmp_path / "old")
    make(windows, link, tmp_path / "old")
    before = snapshot(tmp_path)

    with pytest.raises(ValueError) as raised:
        linker.link("pdf-tools", skill, tool_dir)
    assert str(raised.value) == f"目标已存在（使用 --force 覆盖）: {link}"
    assert snapshot(tmp_path) == before

    windows.calls.clear()
    result = linker.link("pdf-tools", skill, tool_dir, force=True)
    assert (result.method, result.replaced) == ("junction", True)
    assert windows.names() == ["rmdir", "symlink", "CreateJunction"]
    assert linker.is_link_valid(link, skill) is True

    (skill.parent / "other").mkdir()
    make(windows, tool_dir / "other", skill.parent / "other")
    windows.calls.clear()
    assert linker.unlink(tool_dir / "other") is True
    assert windows.names() == ["rmdir"]
    assert sorted(os.listdir(tool_dir)) == ["pdf-tools"]


@pytest.mark.parametrize("make, to_expected, valid", [
    (junction, True, True),
    # Another skill, version marker and all: the marker says nothing about where a link leads.
    (junction, False, False),
    # The store's directory was deleted, but the junction still names it: as for a symbolic link.
    (dangling_junction, True, True),
    (dangling_junction, False, False),
], ids=["to-expected", "to-another", "dangling-to-expected", "dangling-elsewhere"])
def test_a_junction_is_checked_by_where_it_leads(linker, windows, skill, tmp_path, make, to_expected, valid):
    other = tmp_path / "store" / "other"
    shutil.copytree(skill, other)
    link = windows.path(tmp_path / "pdf-tools")
    make(windows, link, skill if to_expected else other)
    assert linker.is_link_valid(link, skill) is valid


@pytest.mark.parametrize("returned, outcome", [("junction", "junction"), ("other", "other"), (None, None),
                                               (42, TypeError), (b"junction", TypeError)])
def test_create_link_passes_only_str_or_none_through(linker_module, windows, tmp_path, returned, outcome):
    class Custom(linker_module.SkillsLinker):
        def _create_windows_link(self, target, link):
            return returned

    if outcome is TypeError:
        with pytest.raises(TypeError):
            Custom()._create_link(tmp_path / "a", tmp_path / "b")
    else:
        assert Custom()._create_link(tmp_path / "a", tmp_path / "b") == outcome


def directory_link(host, path, target):
    host.may_link = True
    host.symlink(target, path, target_is_directory=True)


def file_link(host, path, target):
    host.may_link = True
    (target.parent / "file.txt").write_text("a file")
    host.symlink(target.parent / "file.txt", path)


def copy(host, path, target):
    path.mkdir()
    (path / "data").mkdir()
    (path / "data" / "VERSION.json").write_text("{}")


@pytest.mark.parametrize("make, calls, error", [
    (directory_link, ["rmdir"], None),
    (lambda host, path, target: directory_link(host, path, target.parent / "gone"), ["rmdir"], None),
    (lambda host, path, target: path.mkdir(), ["rmdir"], None),
    (copy, ["rmdir", "rmtree"], None),
    (lambda host, path, target: None, ["rmdir", "rmtree"], FileNotFoundError),
    # Refused before the recursive removal, which would open it (a FIFO blocks it); rmtree's own error elsewhere.
    (lambda host, path, target: path.write_text("a file"), ["rmdir"], NotADirectoryError),
    (file_link, ["rmdir", "rmtree"], OSError),
], ids=["directory-link", "dangling-directory-link", "empty-directory", "copy", "missing", "file", "file-link"])
def test_safe_remove_tries_the_remove_directory_call_first(linker, windows, skill, tmp_path, snapshot, make, calls,
                                                           error):
    path = tmp_path / "tools" / "pdf-tools"
    path.parent.mkdir()
    make(windows, path, skill)
    windows.calls.clear()
    store = snapshot(tmp_path / "store")
    before = os.path.lexists(path)

    if error is None:
        linker._safe_remove(path)
        assert not os.path.lexists(path)
    else:
        with pytest.raises(error) as raised:
            linker._safe_remove(path)
        if "rmtree" in calls:
            # The recursive removal's own error, as shutil.rmtree meets it on this platform.
            with pytest.raises(error) as python:
                shutil.rmtree(path)
            assert (type(raised.value), str(raised.value)) == (type(python.value), str(python.value))
        else:
            assert (raised.value.errno, raised.value.filename) == (errno.ENOTDIR, path)
        assert raised.value.__context__ is None
        assert os.path.lexists(path) is before

    assert windows.names() == calls
    assert windows.calls[0] == ("rmdir", str(path))
    assert snapshot(tmp_path / "store") == store


def test_force_over_a_copy_and_then_unlink(linker, windows, skill, tool_dir, tmp_path, snapshot):
    windows.junctions = False
    store = snapshot(tmp_path / "store")
    linker.link("pdf-tools", skill, tool_dir)
    windows.calls.clear()

    result = linker.link("pdf-tools", skill, tool_dir, force=True)
    assert (result.method, result.replaced) == ("copy_fallback", True)
    assert windows.names() == ["rmdir", "rmtree", "symlink", "CreateJunction", "rmdir", "ignore_patterns", "copytree"]

    assert linker.unlink(tool_dir / "pdf-tools") is True
    assert linker.unlink(tool_dir / "pdf-tools") is False
    assert os.listdir(tool_dir) == []
    assert snapshot(tmp_path / "store") == store


INVALID_NAME = "无效的 Skill 名称（须为单个目录名）: "

# Names that Windows reads as another entry, the directory itself, a device or a data stream, or refuses.
REWRITTEN_NAMES = [
    "C:x", "a:b", ":",  # a drive-relative path, a data stream
    "...", ". ", ".. .", "pdf-tools.", "pdf-tools ", "pdf-tools. .",  # trailing dots and spaces are dropped
    "CON", "prn", "Aux", "nul", "CONIN$", "conout$", "COM0", "com9", "LPT1", "lpt0", "COM\u00b9", "lpt\u00b3",
    "nul.txt", "aux .x", "con.tar.gz", "Com1 .txt",  # a device name with an extension
    "a<b", "a>b", 'a"b', "a|b", "a?b", "a*b", "tab\there", "\x1f",
]


@pytest.mark.parametrize("name", REWRITTEN_NAMES)
def test_names_that_windows_rewrites_are_refused(linker, windows, skill, tool_dir, name):
    with pytest.raises(ValueError) as raised:
        linker.link(name, skill, tool_dir, force=True)
    assert str(raised.value) == INVALID_NAME + repr(name)
    assert windows.calls == [] and not tool_dir.exists()


@pytest.mark.parametrize("name", ["pdf.tools", "console", "com10", "LPT", "auxiliary.txt", "nul-tools", ".hidden",
                                  "技能", "COM\u2074"])
def test_ordinary_names_still_link_on_windows(linker, windows, skill, tool_dir, name):
    windows.junctions = False
    result = linker.link(name, skill, tool_dir)
    assert (result.link_path, result.method) == (tool_dir / name, "copy_fallback")
    assert os.listdir(tool_dir) == [name]


def test_the_platform_is_read_at_every_test(linker, windows, skill, tmp_path):
    windows.junctions = False
    assert linker._create_link(skill, tmp_path / "first") == "copy_fallback"
    windows.sys.platform = "linux"
    windows.may_link = True
    windows.calls.clear()
    assert linker._create_link(skill, tmp_path / "second") == "symlink"
    assert windows.calls == [("symlink", skill, tmp_path / "second", False)]


# On Windows itself, with the module's own sys, os and shutil.
on_windows = pytest.mark.skipif(sys.platform != "win32", reason="the Windows branch on Windows itself")


@on_windows
def test_on_windows_a_link_is_a_directory_link_that_unlink_removes_alone(linker, skill, tool_dir, snapshot,
                                                                          real_directory_links):
    store = snapshot(skill.parent)
    result = linker.link("pdf-tools", skill, tool_dir)

    link = tool_dir / "pdf-tools"
    assert (result.method, result.replaced) == ("junction", False)
    assert os.path.islink(link) and link_text(link) == str(skill)
    assert (link / "SKILL.md").read_text() == "# pdf-tools\n"
    assert linker.is_link_valid(link, skill) is True
    assert linker.unlink(link) is True
    assert not os.path.lexists(link) and snapshot(skill.parent) == store


@on_windows
def test_on_windows_an_account_refused_symbolic_links_gets_a_junction_or_else_a_copy(
        linker_module, linker, skill, tool_dir, snapshot, monkeypatch, junctions):
    """The real junction request, after the symbolic-link request was refused as Windows refuses it to an
    account without the right. NTFS makes the junction; where the file system refuses it (Wine does, after
    making the link's directory), a complete filtered copy follows all the same."""
    monkeypatch.setattr(linker_module, "os", RefusedSymbolicLinks())
    (skill / "__pycache__").mkdir()
    (skill / "__pycache__" / "x.pyc").write_text("")
    store = snapshot(skill.parent)
    result = linker.link("pdf-tools", skill, tool_dir)

    link = tool_dir / "pdf-tools"
    assert (result.method, result.replaced) == ("junction" if junctions.made else "copy_fallback", False)
    assert not os.path.islink(link)
    if junctions.made:
        assert os.lstat(link).st_reparse_tag == stat.IO_REPARSE_TAG_MOUNT_POINT
        assert (link / "SKILL.md").read_text() == "# pdf-tools\n"
        assert linker.is_link_valid(link, skill.parent) is False
    else:
        assert snapshot(link) == {rel.removeprefix("pdf-tools/"): entry for rel, entry in store.items()
                                  if rel.startswith("pdf-tools/") and "__pycache__" not in rel}
    assert linker.is_link_valid(link, skill) is True
    assert linker.unlink(link) is True
    assert not os.path.lexists(link) and snapshot(skill.parent) == store


@on_windows
def test_on_windows_dangling_junctions_are_replaced_and_unlinked(linker_module, linker, skill, tool_dir, tmp_path,
                                                                  snapshot, monkeypatch, junctions):
    """Junctions left behind by a central store that moved away."""
    if not junctions.made:
        pytest.skip(junctions.why_not())
    monkeypatch.setattr(linker_module, "os", RefusedSymbolicLinks())
    old_store = tmp_path / "old-store"
    for name in ("pdf-tools", "other"):
        shutil.copytree(skill, old_store / name)
        assert linker.link(name, old_store / name, tool_dir).method == "junction"
    shutil.rmtree(old_store)
    link = tool_dir / "pdf-tools"
    store = snapshot(skill.parent)

    assert linker.is_link_valid(link, skill) is False
    with pytest.raises(ValueError):
        linker.link("pdf-tools", skill, tool_dir)
    result = linker.link("pdf-tools", skill, tool_dir, force=True)
    assert (result.method, result.replaced) == ("junction", True)
    assert linker.is_link_valid(link, skill) is True

    assert linker.unlink(tool_dir / "other") is True
    assert linker.unlink(tool_dir / "other") is False
    assert os.listdir(tool_dir) == ["pdf-tools"]
    assert snapshot(skill.parent) == store


@on_windows
@pytest.mark.parametrize("name", ["...", ". ", "pdf-tools.", "pdf-tools ", "nul", "aux .x"])
def test_on_windows_a_rewritten_name_leaves_the_skills_directory_and_its_links(linker_module, linker, skill, tool_dir,
                                                                              tmp_path, snapshot, monkeypatch, name):
    """Windows reads "..." and ". " as the skills directory itself and "pdf-tools." as the entry pdf-tools: with
    force, the removal would take every skill of the tool, or another skill's link. The links are junctions, as
    most accounts get them (under Wine, which makes none, copies)."""
    monkeypatch.setattr(linker_module, "os", RefusedSymbolicLinks())
    for linked in ("pdf-tools", "other"):
        linker.link(linked, skill, tool_dir)
    before = snapshot(tmp_path)

    with pytest.raises(ValueError) as raised:
        linker.link(name, skill, tool_dir, force=True)

    assert str(raised.value) == INVALID_NAME + repr(name)
    assert snapshot(tmp_path) == before
    assert sorted(os.listdir(tool_dir)) == ["other", "pdf-tools"]
    assert linker.is_link_valid(tool_dir / "pdf-tools", skill) is True


@on_windows
@pytest.mark.parametrize("force", [False, True], ids=["no-force", "force"])
def test_on_windows_the_store_spelt_in_another_case_is_the_store(linker, skill, tmp_path, snapshot, force):
    before = snapshot(tmp_path)
    with pytest.raises(ValueError, match="重叠"):
        linker.link("pdf-tools", skill, Path(str(skill.parent).upper()), force=force)
    assert snapshot(tmp_path) == before
