"""Layouts as users make them: a tool's skills directory that is, or links to, the central store, or lies
inside a skill. The linker never links onto, into or around the skill it links to, on the branch for POSIX
hosts and on the simulated Windows host (see WindowsHost in conftest.py), where the copy would follow a
refused link."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

OVERLAP = "链接路径与中央 Skill 目录重叠（相同或一方在另一方之内）: "


@pytest.fixture(params=["posix", "windows"])
def host(request):
    """The platform branch under test: None for the POSIX branch (on a POSIX host), else the simulated Windows
    host."""
    if request.param == "posix":
        if sys.platform == "win32":
            pytest.skip("real symbolic links of a POSIX host")
        return None
    return request.getfixturevalue("windows")


def directory_link(host, path, target, junction=True):
    """`path` made a link to the directory `target`, as users make one: a symbolic link, on Windows a junction
    unless told otherwise."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if host is None:
        path.symlink_to(target, target_is_directory=True)
    elif junction:
        host.winapi.CreateJunction(str(target), str(path))
    else:
        host.may_link = True
        host.symlink(target, path, target_is_directory=True)
        host.may_link = False
    if host is not None:
        host.calls.clear()


def tool_links_to_store(host, tmp, skill):
    tool = tmp / "tools" / "alpha" / "skills"
    directory_link(host, tool, skill.parent)
    return skill, tool, "pdf-tools"


def tool_is_store(host, tmp, skill):
    return skill, skill.parent, "pdf-tools"


def tool_inside_skill(host, tmp, skill):
    return skill, skill / "tools" / "skills", "pdf-tools"


def link_above_skill(host, tmp, skill):
    """The store's parent as the tool's skills directory, the store's name as the skill's."""
    return skill, tmp, "store"


def store_reached_through_a_link(host, tmp, skill):
    """The central skill given through a link to the store, the tool's skills directory the store itself."""
    directory_link(host, tmp / "alias", skill.parent)
    return tmp / "alias" / "pdf-tools", skill.parent, "pdf-tools"


def skill_is_a_link_in_the_store(host, tmp, skill):
    """The store's entry a link to the skill kept elsewhere, the tool's skills directory the store itself: the
    entry, not where it leads, is what a forced link would replace."""
    (tmp / "work").mkdir()
    skill.rename(tmp / "work" / skill.name)
    directory_link(host, skill, tmp / "work" / skill.name)
    return skill, skill.parent, "pdf-tools"


def link_above_a_linked_store(host, tmp, skill):
    """home/store a link to the store, the skill given through it, home as the tool's skills directory."""
    directory_link(host, tmp / "home" / "store", skill.parent)
    return tmp / "home" / "store" / "pdf-tools", tmp / "home", "store"


def linked_tool_dir_over_a_skill_that_is_a_link(host, tmp, skill):
    """The tool's skills directory a link to a store whose entry links elsewhere, the skill given through the
    tool's directory: the entry is the link path as given, neither side's resolved form."""
    skill_is_a_link_in_the_store(host, tmp, skill)
    directory_link(host, tmp / "tools" / "alpha" / "skills", skill.parent)
    return tmp / "tools" / "alpha" / "skills" / "pdf-tools", tmp / "tools" / "alpha" / "skills", "pdf-tools"


def relative_central_path(host, tmp, skill):
    """A central path relative to the tool's skills directory, which is the store: the symbolic link would read
    it from there, and lead to itself."""
    return Path("pdf-tools"), skill.parent, "pdf-tools"


LAYOUTS = [tool_links_to_store, tool_is_store, tool_inside_skill, link_above_skill, store_reached_through_a_link,
           skill_is_a_link_in_the_store, link_above_a_linked_store, linked_tool_dir_over_a_skill_that_is_a_link,
           relative_central_path]


def assert_refused(linker, host, central, tool, name, force, tmp_path, snapshot):
    before = snapshot(tmp_path)

    with pytest.raises(ValueError) as raised:
        linker.link(name, central, tool, force=force)

    assert str(raised.value).startswith(OVERLAP)
    link, target = str(raised.value).removeprefix(OVERLAP).split(" <-> ")
    assert link in {os.path.join(os.path.realpath(tool), name), os.path.join(os.path.abspath(tool), name)}
    assert target in {os.path.realpath(central), os.path.abspath(central), os.path.realpath(tool / central),
                      os.path.abspath(tool / central)}
    assert snapshot(tmp_path) == before
    if host is not None:
        assert host.calls == []


@pytest.mark.parametrize("force", [False, True], ids=["no-force", "force"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_link_never_lands_on_in_or_around_its_target(linker, host, skill, tmp_path, snapshot, monkeypatch, layout,
                                                     force):
    central, tool, name = layout(host, tmp_path, skill)
    monkeypatch.chdir(tmp_path)  # where a relative path is no skill
    assert_refused(linker, host, central, tool, name, force, tmp_path, snapshot)


@pytest.fixture
def bind_mount():
    """`bind_mount(source, target)`: the directory `source` shown again at `target` (made where missing) until the
    test ends, as a container's volume or a user's mount shows it. Linux as root; skipped where mounting is
    refused."""
    mounted = []

    def mount(source, target):
        if not sys.platform.startswith("linux"):
            pytest.skip("bind mounts: Linux's mount --bind")
        if os.geteuid() != 0:
            pytest.skip("mount --bind needs root")
        target.mkdir(parents=True, exist_ok=True)
        try:
            done = subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True, text=True)
        except OSError as refusal:  # no mount command in this root
            pytest.skip(f"mount --bind cannot run here: {refusal}")
        if done.returncode != 0:
            pytest.skip(f"mount --bind refused here: {done.stderr.strip() or done.returncode}")
        mounted.append(target)
        return target

    yield mount
    for target in reversed(mounted):
        subprocess.run(["umount", str(target)], check=True)


def store_mounted_as_tool_dir(host, tmp, skill, bind_mount):
    return skill, bind_mount(skill.parent, tmp / "tools" / "alpha" / "skills"), "pdf-tools"


def central_skill_given_through_a_mount(host, tmp, skill, bind_mount):
    return bind_mount(skill.parent, tmp / "mnt") / "pdf-tools", skill.parent, "pdf-tools"


def tool_dir_inside_the_skill_through_a_mount(host, tmp, skill, bind_mount):
    return skill, bind_mount(skill, tmp / "mnt") / "tools" / "skills", "pdf-tools"


def store_mounted_at_the_link_path(host, tmp, skill, bind_mount):
    """The store shown at the link path itself, a real directory there: a forced link would empty the store."""
    tool = tmp / "tools" / "alpha" / "skills"
    bind_mount(skill.parent, tool / "pdf-tools")
    return skill, tool, "pdf-tools"


def skill_is_a_link_in_a_mounted_store(host, tmp, skill, bind_mount):
    """The store's entry a link to the skill kept elsewhere, the store mounted as the tool's skills directory:
    the entry at the link path is the store's own."""
    skill_is_a_link_in_the_store(host, tmp, skill)
    return skill, bind_mount(skill.parent, tmp / "tools" / "alpha" / "skills"), "pdf-tools"


@pytest.mark.parametrize("force", [False, True], ids=["no-force", "force"])
@pytest.mark.parametrize("layout", [store_mounted_as_tool_dir, central_skill_given_through_a_mount,
                                    tool_dir_inside_the_skill_through_a_mount, store_mounted_at_the_link_path,
                                    skill_is_a_link_in_a_mounted_store])
def test_a_bind_mount_is_the_directory_it_shows(linker, host, skill, tmp_path, snapshot, bind_mount, layout, force):
    """Two places, one directory, and no link between them: only what the file system takes each path for
    tells them apart."""
    central, tool, name = layout(host, tmp_path, skill, bind_mount)
    assert_refused(linker, host, central, tool, name, force, tmp_path, snapshot)


def relink_over_its_own_link(host, tmp, skill):
    tool = tmp / "tools" / "alpha" / "skills"
    directory_link(host, tool / "pdf-tools", skill)
    return tool, "pdf-tools", True


def tool_links_elsewhere(host, tmp, skill):
    (tmp / "elsewhere").mkdir()
    tool = tmp / "tools" / "alpha" / "skills"
    directory_link(host, tool, tmp / "elsewhere")
    return tool, "pdf-tools", False


def name_beginning_as_the_skill_does(host, tmp, skill):
    """store/pdf beside store/pdf-tools: the one path's text begins with the other's, neither holds the other."""
    return skill.parent, "pdf", False


@pytest.mark.parametrize("layout", [relink_over_its_own_link, tool_links_elsewhere, name_beginning_as_the_skill_does])
def test_links_beside_the_target_are_still_made(linker, host, skill, tmp_path, snapshot, layout):
    tool, name, replaced = layout(host, tmp_path, skill)
    before = snapshot(skill)

    result = linker.link(name, skill, tool, force=True)

    assert (result.method, result.replaced) == ("symlink" if host is None else "junction", replaced)
    assert linker.is_link_valid(tool / name, skill) is True
    assert snapshot(skill) == before


def users_own_directory(host, linker, tmp, skill):
    path = tmp / "tools" / "alpha" / "skills" / "pdf-tools"
    path.mkdir(parents=True)
    (path / "notes.txt").write_text("my own notes")
    return path


def users_own_directory_in_a_linked_tool_dir(host, linker, tmp, skill):
    users_own_directory(host, linker, tmp / "elsewhere", skill)
    directory_link(host, tmp / "tools" / "alpha" / "skills", tmp / "elsewhere" / "tools" / "alpha" / "skills")
    return tmp / "tools" / "alpha" / "skills" / "pdf-tools"


def central_skill_through_a_linked_tool_dir(host, linker, tmp, skill):
    directory_link(host, tmp / "tools" / "alpha" / "skills", skill.parent)
    return tmp / "tools" / "alpha" / "skills" / "pdf-tools"


def central_skill_through_a_directory_symlink(host, linker, tmp, skill):
    directory_link(host, tmp / "tools" / "alpha" / "skills", skill.parent, junction=False)
    return tmp / "tools" / "alpha" / "skills" / "pdf-tools"


def copy(host, linker, tmp, skill):
    host.junctions = False
    path = linker.link("pdf-tools", skill, tmp / "tools" / "alpha" / "skills").link_path
    host.calls.clear()
    return path


def link_in_a_linked_tool_dir(host, linker, tmp, skill):
    (tmp / "elsewhere").mkdir()
    directory_link(host, tmp / "tools" / "alpha" / "skills", tmp / "elsewhere")
    path = linker.link("pdf-tools", skill, tmp / "tools" / "alpha" / "skills").link_path
    if host is not None:
        host.calls.clear()
    return path


def plain_file(host, linker, tmp, skill):
    path = tmp / "tools" / "alpha" / "skills" / "pdf-tools"
    path.parent.mkdir(parents=True)
    path.write_text("a file")
    return path


# What unlink does, on the POSIX branch and on the simulated Windows host: "refused" (ValueError, nothing
# touched), "removed", an error of the removal, or None where the layout does not arise.
UNLINKED = [
    (users_own_directory, "refused", "removed"),  # on Windows it looks like a copy
    (users_own_directory_in_a_linked_tool_dir, "refused", "refused"),
    (central_skill_through_a_linked_tool_dir, "refused", "refused"),
    (central_skill_through_a_directory_symlink, "refused", "refused"),
    (copy, None, "removed"),
    (link_in_a_linked_tool_dir, "removed", "removed"),
    (plain_file, OSError, OSError),  # NotADirectoryError; under Wine WinError 123
]


@pytest.mark.parametrize("build, on_posix, on_windows", UNLINKED)
def test_unlink_removes_only_what_the_linker_made(linker, host, skill, tmp_path, snapshot, build, on_posix,
                                                  on_windows):
    outcome = on_posix if host is None else on_windows
    if outcome is None:
        pytest.skip("the linker makes no copy on this platform")
    path = build(host, linker, tmp_path, skill)
    if host is not None:
        path = host.path(path)  # a junction is no symbolic link to it, as to pathlib on Windows
    before, store = snapshot(tmp_path), snapshot(skill.parent)

    if outcome == "removed":
        assert linker.unlink(path) is True
        assert not os.path.lexists(path)
        assert snapshot(skill.parent) == store
    else:
        with pytest.raises(ValueError if outcome == "refused" else outcome) as raised:
            linker.unlink(path)
        if outcome == "refused":
            assert str(raised.value) == "不是链接而是真实目录，未移除: " + str(path)
            assert host is None or host.calls == []
        assert snapshot(tmp_path) == before


class WithoutIdentities:
    """The interpreter's `os` on a file system that reports no identity: `st_ino` 0 for every entry, as some
    network shares do."""

    def __getattr__(self, name):
        return getattr(os, name)

    @staticmethod
    def _without_ino(status):
        fields = list(status[:10])
        fields[1] = 0
        return os.stat_result(fields)

    def stat(self, path):
        return self._without_ino(os.stat(path))

    def lstat(self, path):
        return self._without_ino(os.lstat(path))


@pytest.mark.parametrize("occupied", [False, True], ids=["free", "a-real-directory-there"])
def test_directories_without_identity_are_not_thereby_one(linker_module, linker, skill, tmp_path, snapshot,
                                                          monkeypatch, occupied):
    """On one device every directory then looks alike: only the text tells them apart."""
    if sys.platform == "win32":
        pytest.skip("real symbolic links of a POSIX host")
    tool = tmp_path / "tools" / "alpha" / "skills"
    if occupied:
        (tool / "pdf-tools").mkdir(parents=True)
    monkeypatch.setattr(linker_module, "os", WithoutIdentities())
    store = snapshot(skill.parent)

    result = linker.link("pdf-tools", skill, tool, force=True)

    assert (result.method, result.replaced) == ("symlink", occupied)
    assert linker.is_link_valid(tool / "pdf-tools", skill) is True
    assert snapshot(skill.parent) == store


@pytest.mark.parametrize("layout", LAYOUTS)
def test_without_identities_the_text_still_refuses_an_overlap(linker_module, linker, skill, tmp_path, snapshot,
                                                              monkeypatch, layout):
    """A forced link in each overlapping layout on such a file system: every spelling of the target, as found and
    as given, is compared by its text, and any one of them refuses."""
    if sys.platform == "win32":
        pytest.skip("real symbolic links of a POSIX host")
    central, tool, name = layout(None, tmp_path, skill)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(linker_module, "os", WithoutIdentities())
    assert_refused(linker, None, central, tool, name, True, tmp_path, snapshot)
