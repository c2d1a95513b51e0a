"""SkillsLinker on real directories, on the branch for platforms other than Windows."""

import importlib.util
import os
import shutil
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="real symbolic links of a POSIX host")

OCCUPIED = "目标已存在（使用 --force 覆盖）: "
INVALID_NAME = "无效的 Skill 名称（须为单个目录名）: "


@pytest.mark.parametrize("target_of, valid_for", [
    (lambda tmp, skill: skill, lambda tmp, skill: skill),
    (lambda tmp, skill: tmp / "store" / "missing", lambda tmp, skill: tmp / "store" / "missing"),
    (lambda tmp, skill: Path("../../../store/pdf-tools"), lambda tmp, skill: skill),
], ids=["existing", "missing", "relative"])
def test_link_places_a_symlink_to_the_target_as_passed(linker, skill, tool_dir, tmp_path, target_of, valid_for):
    target = target_of(tmp_path, skill)
    name = "pdf-tools"
    result = linker.link(name, target, tool_dir)

    link = tool_dir / "pdf-tools"
    assert os.readlink(link) == str(target)
    assert result.skill_name is name and result.target_path is target
    assert (result.link_path, result.method, result.replaced) == (link, "symlink", False)
    assert linker.is_link_valid(link, valid_for(tmp_path, skill)) is True


def make_dir(path, tmp):
    path.mkdir(parents=True)
    (path / "old.txt").write_text("old")


def make_file(path, tmp):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("a file")


def make_link_to_other(path, tmp):
    other = tmp / "store" / "other"
    make_dir(other, tmp)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to(other)


def make_link_into_store(path, tmp):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to(tmp / "store" / "pdf-tools")


def make_dangling_link(path, tmp):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to(tmp / "gone")


OCCUPANTS = {"directory": make_dir, "file": make_file, "link": make_link_to_other,
             "link-into-store": make_link_into_store, "dangling-link": make_dangling_link}


@pytest.mark.parametrize("occupant", OCCUPANTS)
def test_an_occupied_link_path_is_refused_without_force(linker, skill, tool_dir, tmp_path, snapshot, occupant):
    link = tool_dir / "pdf-tools"
    OCCUPANTS[occupant](link, tmp_path)
    before = snapshot(tmp_path)
    with pytest.raises(ValueError) as raised:
        linker.link("pdf-tools", skill, tool_dir)
    assert str(raised.value) == OCCUPIED + str(link)
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("occupant", ["directory", "link", "link-into-store", "dangling-link"])
def test_force_replaces_what_stands_there_and_nothing_behind_it(linker, skill, tool_dir, tmp_path, snapshot,
                                                                occupant):
    link = tool_dir / "pdf-tools"
    OCCUPANTS[occupant](link, tmp_path)
    store = snapshot(tmp_path / "store")

    result = linker.link("pdf-tools", skill, tool_dir, force=True)

    assert (result.method, result.replaced) == ("symlink", True)
    assert os.readlink(link) == str(skill)
    assert snapshot(tmp_path / "store") == store


def test_force_over_a_file_fails_and_leaves_the_file(linker, skill, tool_dir, tmp_path, snapshot):
    link = tool_dir / "pdf-tools"
    make_file(link, tmp_path)
    before = snapshot(tmp_path)
    with pytest.raises(NotADirectoryError):
        linker.link("pdf-tools", skill, tool_dir, force=True)
    assert snapshot(tmp_path) == before


def test_a_skills_directory_that_is_a_file_fails_its_creation(linker, skill, tool_dir):
    tool_dir.parent.mkdir(parents=True)
    tool_dir.write_text("not a directory")
    # The link path runs through a file, so it is not occupied: the directory creation is what fails.
    with pytest.raises(FileExistsError):
        linker.link("pdf-tools", skill, tool_dir)


@pytest.mark.parametrize("name", ["", ".", "..", "../x", "../../store", "a/b", "/abs", "/", "a\\b", "..\\x",
                                  "x\0y", "\0"])
def test_only_a_plain_entry_name_is_linked(linker, skill, tool_dir, tmp_path, snapshot, name):
    make_link_to_other(tool_dir / "other", tmp_path)
    before = snapshot(tmp_path)
    with pytest.raises(ValueError) as raised:
        linker.link(name, skill, tool_dir, force=True)
    assert str(raised.value) == INVALID_NAME + repr(name)
    assert snapshot(tmp_path) == before


# Among them names that Windows rewrites or refuses (trailing dots and spaces, device names, reserved characters):
# ordinary names here.
@pytest.mark.parametrize("name", ["pdf-tools", "my_skill.v2", "技能", "...", ".hidden", "with space", "a:b",
                                  "pdf-tools.", "pdf-tools ", ". ", "nul", "CON", "aux .x", "COM1", "a<b|c?*",
                                  'a"b', "tab\there"])
def test_ordinary_names_are_linked(linker, skill, tool_dir, name):
    result = linker.link(name, skill, tool_dir)
    assert result.link_path == tool_dir / name
    assert sorted(os.listdir(tool_dir)) == [name]
    assert os.readlink(tool_dir / name) == str(skill)


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class Name(str):
    pass


@pytest.mark.parametrize("skill_name, force, error", [
    (Path("pdf-tools"), False, "argument 'skill_name' must be str, not PosixPath"),
    (Path("../x"), True, "argument 'skill_name' must be str, not PosixPath"),
    (None, False, "argument 'skill_name' must be str, not None"),
    (Name("pdf-tools"), False, "argument 'skill_name' must be str, not Name"),
    (b"pdf-tools", False, "argument 'skill_name' must be str, not bytes"),
    (Path("pdf-tools"), Falsy(), "no truth"),
], ids=["path", "path-escaping", "none", "str-subclass", "bytes", "force-truth-first"])
def test_arguments_are_checked_before_any_disk_access(linker, skill, tool_dir, skill_name, force, error):
    with pytest.raises((TypeError, ZeroDivisionError), match=error) as raised:
        linker.link(skill_name, skill, tool_dir, force=force)
    assert isinstance(raised.value, ZeroDivisionError if isinstance(force, Falsy) else TypeError)
    assert not tool_dir.parent.exists()


def test_any_truth_value_serves_as_force(linker, skill, tool_dir, tmp_path):
    make_dir(tool_dir / "pdf-tools", tmp_path)
    assert linker.link("pdf-tools", skill, tool_dir, force=[0]).replaced is True


@pytest.mark.parametrize("occupant", ["directory", "file", "link"])
def test_create_link_never_replaces_an_entry(linker, skill, tmp_path, snapshot, occupant):
    link = tmp_path / "tools" / "pdf-tools"
    OCCUPANTS[occupant](link, tmp_path)
    before = snapshot(tmp_path)
    with pytest.raises(FileExistsError):
        linker._create_link(skill, link)
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("platform", ["linux", "darwin", "cygwin", "WIN32", "win32 ", "win"])
def test_only_win32_counts_as_windows(linker, linker_module, monkeypatch, skill, tmp_path, platform):
    monkeypatch.setattr(linker_module, "sys", type("Sys", (), {"platform": platform}))
    assert linker._create_link(skill, tmp_path / "link") == "symlink"
    assert os.readlink(tmp_path / "link") == str(skill)


@pytest.mark.parametrize("occupant, removed", [
    (None, False), ("link-into-store", True), ("dangling-link", True)])
def test_unlink(linker, skill, tool_dir, tmp_path, snapshot, occupant, removed):
    link = tool_dir / "pdf-tools"
    if occupant:
        OCCUPANTS[occupant](link, tmp_path)
    store = snapshot(tmp_path / "store")
    assert linker.unlink(link) is removed
    assert not os.path.lexists(link)
    assert snapshot(tmp_path / "store") == store


@pytest.mark.parametrize("occupant", ["directory", "empty-directory"])
def test_unlink_leaves_a_real_directory(linker, tool_dir, tmp_path, snapshot, occupant):
    """The linker makes only symbolic links here: a directory is a user's own, never the linker's."""
    link = tool_dir / "pdf-tools"
    link.mkdir(parents=True)
    if occupant == "directory":
        (link / "notes.txt").write_text("my own notes")
    before = snapshot(tmp_path)
    with pytest.raises(ValueError) as raised:
        linker.unlink(link)
    assert str(raised.value) == "不是链接而是真实目录，未移除: " + str(link)
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("occupant, error", [(None, FileNotFoundError), ("file", NotADirectoryError)])
def test_safe_remove_errors_reach_the_caller(linker, tool_dir, tmp_path, snapshot, occupant, error):
    path = tool_dir / "pdf-tools"
    if occupant:
        OCCUPANTS[occupant](path, tmp_path)
    before = snapshot(tmp_path)
    with pytest.raises(error):
        linker._safe_remove(path)
    assert snapshot(tmp_path) == before


def with_marker(path, tmp):
    (path / "data").mkdir(parents=True)
    (path / "data" / "VERSION.json").write_text("{}")


@pytest.mark.parametrize("build, valid", [
    (lambda link, skill, tmp: None, False),
    (lambda link, skill, tmp: link.symlink_to(skill), True),
    (lambda link, skill, tmp: link.symlink_to(Path("..", "..", "..", "store", ".", "pdf-tools")), True),
    (lambda link, skill, tmp: make_link_to_other(link, tmp), False),
    (lambda link, skill, tmp: link.symlink_to(tmp / "store" / "gone"), False),
    (lambda link, skill, tmp: (link.symlink_to(skill), shutil.rmtree(skill)), True),
    (lambda link, skill, tmp: (with_marker(tmp / "copy", tmp), link.symlink_to(tmp / "copy")), False),
    (lambda link, skill, tmp: with_marker(link, tmp), True),
    (lambda link, skill, tmp: make_dir(link, tmp), False),
    (lambda link, skill, tmp: link.write_text("a file"), False),
], ids=["missing", "link", "relative-link", "link-elsewhere", "dangling-elsewhere", "dangling-to-expected",
        "link-to-marked-copy", "copy-with-marker", "copy-without-marker", "file"])
def test_is_link_valid(linker, skill, tool_dir, tmp_path, build, valid):
    tool_dir.mkdir(parents=True)
    link = tool_dir / "pdf-tools"
    build(link, skill, tmp_path)
    assert linker.is_link_valid(link, skill) is valid


def unresolvable(path, error):
    """The same path, whose resolution raises `error`."""
    class Unresolvable(type(path)):
        def resolve(self, strict=False):
            raise error

    return Unresolvable(path)


@pytest.mark.parametrize("error, which, outcome", [
    (PermissionError(13, "denied"), "link", False),
    (OSError(5, "I/O error"), "expected", False),
    (RuntimeError("Symlink loop"), "link", RuntimeError),
])
def test_only_an_oserror_of_the_resolution_reads_as_unhealthy(linker, skill, tool_dir, error, which, outcome):
    tool_dir.mkdir(parents=True)
    link = tool_dir / "pdf-tools"
    link.symlink_to(skill)
    args = (unresolvable(link, error), skill) if which == "link" else (link, unresolvable(skill, error))
    if outcome is RuntimeError:
        with pytest.raises(RuntimeError) as raised:
            linker.is_link_valid(*args)
        assert raised.value is error
    else:
        assert linker.is_link_valid(*args) is outcome


def test_methods_are_found_on_the_instance(linker_module, skill, tool_dir, tmp_path):
    calls = []

    class Custom(linker_module.SkillsLinker):
        def _safe_remove(self, path):
            calls.append(("remove", path))
            super()._safe_remove(path)

        def _create_link(self, target, link):
            calls.append(("create", target, link))
            return "custom"

    link = tool_dir / "pdf-tools"
    make_dir(link, tmp_path)
    assert Custom().link("pdf-tools", skill, tool_dir, force=True).method == "custom"
    link.symlink_to(skill)  # the custom _create_link made nothing
    assert Custom().unlink(link) is True
    assert calls == [("remove", link), ("create", skill, link), ("remove", link)]


def test_link_result_is_looked_up_at_each_call(linker, linker_module, monkeypatch, skill, tool_dir):
    made = []
    monkeypatch.setattr(linker_module, "LinkResult", lambda *args, **fields: made.append((args, fields)) or "made")
    assert linker.link("pdf-tools", skill, tool_dir) == "made"
    assert made == [((), {"skill_name": "pdf-tools", "link_path": tool_dir / "pdf-tools", "target_path": skill,
                          "method": "symlink", "replaced": False})]


def test_demo_walkthrough_leaves_the_store_intact(tmp_path, capsys, snapshot):
    demo = Path(__file__).parents[2] / "examples" / "demo_linker.py"
    found = importlib.util.spec_from_file_location("demo_linker", demo)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    module.run(tmp_path)
    assert capsys.readouterr().out
    assert (tmp_path / "store" / "pdf-tools" / "data" / "VERSION.json").is_file()
    tools = [path for path in tmp_path.rglob("skills") if path.is_dir()]
    assert len(tools) == 2 and not any(os.listdir(path) for path in tools)
