"""The copy fallback is whole or absent: made under a hidden name beside the link path and renamed onto it, so
that a copy that fails, is interrupted or killed, and a removal killed half way, never leave at the link path a
part of a skill that the marker test would call healthy. With the copy forced: on Windows, the real interpreter
with the symbolic link refused as Windows refuses it to most accounts and no junction maker; elsewhere the
simulated Windows host, where neither is made."""

import errno
import os
import shutil
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest
from platform_support import RefusedSymbolicLinks


@pytest.fixture
def forced_copy(request, linker_module, monkeypatch):
    """The copy fallback forced; returns a function that makes the copy go through a `copy_function` of the
    test's (copytree is still called as designed: every other setting as the module gives it)."""
    if sys.platform == "win32":
        monkeypatch.setattr(linker_module, "os", RefusedSymbolicLinks())
        monkeypatch.setattr(linker_module, "_winapi", None)
    else:
        request.getfixturevalue("windows").junctions = False
    host_shutil = linker_module.shutil

    def copying_with(copy_function):
        def copytree(src, dst, **settings):
            return host_shutil.copytree(src, dst, copy_function=copy_function, **settings)

        monkeypatch.setattr(linker_module, "shutil", types.SimpleNamespace(
            copytree=copytree, ignore_patterns=host_shutil.ignore_patterns, rmtree=host_shutil.rmtree))

    return copying_with


@pytest.fixture
def big_skill(skill):
    """The skill with twenty files more, the version marker among the first that a copy makes."""
    for i in range(20):
        (skill / "scripts" / f"step{i:02}.py").write_text(f"print({i})\n")
    return skill


def failing_after(count, error):
    copied = []

    def copy(src, dst):
        if len(copied) == count:
            raise error
        copied.append(src)
        return shutil.copy2(src, dst)

    return copy


def beside(tool_dir):
    """What stands in the tool's skills directory."""
    return sorted(os.listdir(tool_dir)) if tool_dir.exists() else []


@pytest.mark.parametrize("error", [OSError(errno.ENOSPC, "No space left on device"), KeyboardInterrupt()],
                         ids=["no-space", "interrupted"])
@pytest.mark.parametrize("relink", [False, True], ids=["new", "forced-over-a-copy"])
def test_a_copy_that_fails_part_way_leaves_nothing(linker, forced_copy, big_skill, tool_dir, snapshot, error,
                                                   relink):
    if relink:
        assert linker.link("pdf-tools", big_skill, tool_dir).method == "copy_fallback"
    store = snapshot(big_skill.parent)
    forced_copy(failing_after(5, error))
    # As copytree reports it: an OSError gathered into its shutil.Error once the walk is over, an interrupt at once.
    with pytest.raises(BaseException) as raised:
        linker.link("pdf-tools", big_skill, tool_dir, force=relink)
    if isinstance(error, OSError):
        assert type(raised.value) is shutil.Error and str(error) in str(raised.value)
    else:
        assert raised.value is error
    # A forced relink removed the old copy first, as designed: the path is free, and reported unhealthy.
    assert beside(tool_dir) == []
    assert linker.is_link_valid(tool_dir / "pdf-tools", big_skill) is False
    assert snapshot(big_skill.parent) == store


def test_a_rename_that_fails_leaves_nothing(linker, linker_module, forced_copy, skill, tool_dir, monkeypatch):
    """Another host put its own copy in place between our test and our rename: theirs stays, ours goes."""
    forced_copy(shutil.copy2)
    host_os = linker_module.os

    class RacedRename:
        def __getattr__(self, name):
            return getattr(host_os, name)

        def rename(self, src, dst):
            (Path(dst) / "data").mkdir(parents=True)
            (Path(dst) / "data" / "VERSION.json").write_text("theirs")
            return host_os.rename(src, dst)

    monkeypatch.setattr(linker_module, "os", RacedRename())
    with pytest.raises(OSError):
        linker.link("pdf-tools", skill, tool_dir)
    assert beside(tool_dir) == ["pdf-tools"]
    assert (tool_dir / "pdf-tools" / "data" / "VERSION.json").read_text() == "theirs"


def test_two_hosts_relinking_at_once_leave_one_whole_copy(linker, forced_copy, big_skill, tmp_path, tool_dir,
                                                          snapshot):
    """Two host processes relink the same skill, each from a version of its own, in the same instant, round after
    round: afterwards one whole copy of one version, or nothing. A relink that reported success may have been
    replaced since, never by a part or a mix."""
    import multiprocessing

    from copying_host import relink_rounds

    forced_copy(shutil.copy2)
    other = tmp_path / "store-2" / "pdf-tools"
    shutil.copytree(big_skill, other)
    (other / "data" / "VERSION.json").write_text('{"version": "2.0.0"}')
    versions = [snapshot(big_skill), snapshot(other)]
    linker.link("pdf-tools", big_skill, tool_dir)
    started = time.perf_counter()
    linker.link("pdf-tools", big_skill, tool_dir, force=True)
    spread = 2 * (time.perf_counter() - started)  # starts that far apart meet every step of the other's relink
    # Under Wine a round costs a quarter of a second or more (its processes and pipes are slow): fewer there.
    rounds = 100 if sys.platform == "win32" else 500
    context = multiprocessing.get_context("spawn")
    barrier, outcomes = context.Barrier(3), context.Queue()
    hosts = [context.Process(target=relink_rounds,
                             args=(str(source), str(tool_dir), rounds, spread, barrier, outcomes), daemon=True)
             for source in (big_skill, other)]
    for host in hosts:
        host.start()
    try:
        for round_ in range(rounds):
            barrier.wait(60)
            barrier.wait(60)
            reported = [outcomes.get(timeout=60) for _ in hosts]
            link = tool_dir / "pdf-tools"
            found = snapshot(link) if link.exists() else None
            assert found is None or found in versions, f"round {round_}: a broken copy after {reported}"
            assert beside(tool_dir) in ([], ["pdf-tools"]), f"round {round_}: {beside(tool_dir)} after {reported}"
    finally:
        barrier.abort()
        for host in hosts:
            host.join(30)
            if host.is_alive():
                host.kill()


def run_killed(what, skill, tool_dir):
    tests = Path(__file__).resolve().parent
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(tests.parent), os.environ.get("PYTHONPATH", "")])}
    done = subprocess.run([sys.executable, str(tests / "copying_host.py"), what, str(skill), str(tool_dir)],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode != 0 and "not killed" not in done.stderr, done.stderr


@pytest.mark.parametrize("what", ["kill-in-copy", "kill-in-removal"])
def test_a_host_killed_midway_leaves_at_most_a_hidden_entry(linker, forced_copy, big_skill, tool_dir, snapshot,
                                                             what):
    """Killed inside the copy, or inside the removal of a copy that a forced relink replaces: the link path holds
    nothing, and what is left beside it is hidden and temporary."""
    if what == "kill-in-removal":
        assert linker.link("pdf-tools", big_skill, tool_dir).method == "copy_fallback"
    store = snapshot(big_skill.parent)
    run_killed(what, big_skill, tool_dir)
    left = beside(tool_dir)
    assert "pdf-tools" not in left
    assert len(left) == 1 and left[0].startswith(".pdf-tools.") and left[0].endswith(".tmp"), left
    assert linker.is_link_valid(tool_dir / "pdf-tools", big_skill) is False
    assert snapshot(big_skill.parent) == store
