"""The Windows branch, with the module's `sys`, `os` and `shutil` replaced by stand-ins that behave as Windows
does (see WindowsHost in conftest.py), on real directories: on every platform, Windows included."""

import os
import shutil
import sys

import pytest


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


def test_a_refused_link_request_falls_back_to_a_filtered_copy(linker, windows, skill, tool_dir, tmp_path,
                                                             snapshot):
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
    assert [call[0] for call in windows.calls] == ["symlink", "ignore_patterns", "copytree"]
    assert windows.calls[0] == ("symlink", skill, link, True)
    assert windows.calls[1] == ("ignore_patterns", ("__pycache__", "*.pyc", "*.pyo"))
    assert windows.calls[2][:3] == ("copytree", skill, link) and list(windows.calls[2][3]) == ["ignore"]
    assert linker.is_link_valid(link, tmp_path / "anything") is True
    assert snapshot(tmp_path / "store") == store


@pytest.mark.parametrize("case, error", [("occupied", FileExistsError), ("missing-target", FileNotFoundError)])
def test_a_failed_copy_carries_the_refused_link_request(linker, windows, skill, tmp_path, snapshot, case, error):
    link = tmp_path / "tools" / "pdf-tools"
    link.mkdir(parents=True)
    (link / "mine.txt").write_text("keep")
    if case == "missing-target":
        link = tmp_path / "tools" / "other"
        skill = tmp_path / "store" / "gone"
    before = snapshot(tmp_path)

    with pytest.raises(error) as raised:
        linker._create_windows_link(skill, link)

    assert raised.value.__context__ is windows.refusals[-1]
    assert raised.value.__cause__ is None and not raised.value.__suppress_context__
    assert snapshot(tmp_path) == before


def test_other_errors_of_the_link_request_pass_unchanged(linker, windows, skill, tmp_path):
    windows.link_error = KeyError("not an OSError")
    with pytest.raises(KeyError) as raised:
        linker._create_windows_link(skill, tmp_path / "link")
    assert raised.value is windows.link_error
    assert windows.names() == ["symlink"]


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
    # NotADirectoryError on Linux and Windows; under Wine, scandir of a file says WinError 123 (a bad name).
    (lambda host, path, target: path.write_text("a file"), ["rmdir", "rmtree"], OSError),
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
        # The recursive removal's own error, as shutil.rmtree meets it on this platform.
        with pytest.raises(error) as python:
            shutil.rmtree(path)
        with pytest.raises(error) as raised:
            linker._safe_remove(path)
        assert (type(raised.value), str(raised.value)) == (type(python.value), str(python.value))
        assert raised.value.__context__ is None
        assert os.path.lexists(path) is before

    assert windows.names() == calls
    assert windows.calls[0] == ("rmdir", str(path))
    assert snapshot(tmp_path / "store") == store


def test_force_over_a_copy_and_then_unlink(linker, windows, skill, tool_dir, tmp_path, snapshot):
    store = snapshot(tmp_path / "store")
    linker.link("pdf-tools", skill, tool_dir)
    windows.calls.clear()

    result = linker.link("pdf-tools", skill, tool_dir, force=True)
    assert (result.method, result.replaced) == ("copy_fallback", True)
    assert windows.names() == ["rmdir", "rmtree", "symlink", "ignore_patterns", "copytree"]

    assert linker.unlink(tool_dir / "pdf-tools") is True
    assert linker.unlink(tool_dir / "pdf-tools") is False
    assert os.listdir(tool_dir) == []
    assert snapshot(tmp_path / "store") == store


@pytest.mark.parametrize("name", ["C:x", "a:b", ":"])
def test_a_colon_is_refused_on_windows(linker, windows, skill, tool_dir, name):
    with pytest.raises(ValueError) as raised:
        linker.link(name, skill, tool_dir, force=True)
    assert str(raised.value) == "无效的 Skill 名称（须为单个目录名）: " + repr(name)
    assert windows.calls == [] and not tool_dir.exists()


def test_the_platform_is_read_at_every_test(linker, windows, skill, tmp_path):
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
def test_on_windows_a_refused_link_request_makes_a_copy(linker, skill, tool_dir, snapshot, directory_links):
    if directory_links.refusal is None:
        pytest.skip("this account's link requests are not refused")
    (skill / "__pycache__").mkdir()
    (skill / "__pycache__" / "x.pyc").write_text("")
    store = snapshot(skill.parent)
    result = linker.link("pdf-tools", skill, tool_dir)

    link = tool_dir / "pdf-tools"
    assert (result.method, result.replaced) == ("copy_fallback", False)
    assert not os.path.islink(link)
    assert snapshot(link) == {rel.removeprefix("pdf-tools/"): entry for rel, entry in store.items()
                              if rel.startswith("pdf-tools/") and "__pycache__" not in rel}
    assert linker.is_link_valid(link, skill) is True
    assert linker.unlink(link) is True
    assert not os.path.lexists(link) and snapshot(skill.parent) == store
