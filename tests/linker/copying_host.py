"""A host process whose links are copies: the symbolic link refused as Windows refuses it to most accounts, no
junction maker. Run as `python copying_host.py kill-in-copy|kill-in-removal SKILL TOOL_DIR`, it kills itself
from inside the copy, or from inside the removal of the copy a forced relink replaces, after a few entries, as
a closed terminal or a crash ends a host. `relink_rounds` relinks in step with another such process."""

import os
import random
import shutil
import signal
import sys
import time
import types
from pathlib import Path

from platform_support import RefusedSymbolicLinks

import tarvik.skills.link.linker as linker_module


def copying_host(copy_function=shutil.copy2, rmtree=shutil.rmtree):
    linker_module.sys = types.SimpleNamespace(platform="win32")
    linker_module.os = RefusedSymbolicLinks()
    linker_module._winapi = None
    linker_module.shutil = types.SimpleNamespace(
        copytree=lambda src, dst, **settings: shutil.copytree(src, dst, copy_function=copy_function, **settings),
        ignore_patterns=shutil.ignore_patterns, rmtree=rmtree)
    return linker_module.SkillsLinker()


def relink_rounds(skill, tool_dir, rounds, spread, barrier, outcomes):
    """Each round: wait for the others, link the skill with force, report, wait again. Each starts up to `spread`
    seconds after the others, about as long as a relink takes, so that every overlap of the two comes up."""
    linker = copying_host()
    jitter = random.Random(os.getpid())
    for _ in range(rounds):
        barrier.wait(60)
        time.sleep(jitter.random() * spread)
        try:
            linker.link("pdf-tools", Path(skill), Path(tool_dir), force=True)
            outcomes.put("linked")
        except OSError as error:
            outcomes.put(repr(error))
        barrier.wait(60)


def die():
    # TerminateProcess on Windows, where SIGKILL does not exist.
    os.kill(os.getpid(), getattr(signal, "SIGKILL", signal.SIGTERM))


def killed(where, skill, tool_dir):
    copied = []

    def copy_then_die(src, dst):
        if len(copied) == 3:
            die()
        copied.append(src)
        return shutil.copy2(src, dst)

    def remove_then_die(path, **settings):
        for entry in sorted(Path(path).rglob("*"))[:5]:
            if entry.is_file():
                entry.unlink()
        die()

    if where == "kill-in-copy":
        linker = copying_host(copy_function=copy_then_die)
    else:
        linker = copying_host(rmtree=remove_then_die)
    linker.link("pdf-tools", Path(skill), Path(tool_dir), force=where == "kill-in-removal")
    sys.exit("the process was not killed")


if __name__ == "__main__":
    killed(*sys.argv[1:])
