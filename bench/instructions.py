"""Instructions per call under callgrind: the fixed cost of our calls against their Python twins, in counts
that repeat to the instruction where timings on a shared machine scatter by ten per cent.

    python bench/instructions.py                 every case, ours and the twin
    python bench/instructions.py base_dir        only the cases whose names contain one of these words
    python bench/instructions.py --calls 20000   fewer calls per case (the default is 100,000)
    python bench/instructions.py --cache         with cachegrind's first-level cache misses (slower)

Each side runs twice under valgrind, with a warm-up of WARM_UP calls and again with that many more calls;
the difference of the two totals, divided by the added calls, is the cost of one call and its loop step,
free of the interpreter's start-up and of first-call work such as making a cached error message. String
hashing is fixed (PYTHONHASHSEED=0) so that dict probing, and with it the count, is the same every run.

With --cache, cachegrind simulates this machine's first-level caches, and each call also shows the lines it
had to fetch into them: instruction (I1) and data (D1) misses. A call that runs through much of the
interpreter (pathlib, os) uses more code than the first-level cache holds, so every line of it that does not
stay warm is fetched again on every call: a side that runs fewer instructions can still wait longer, and the
misses show it where timings cannot.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Dict

WARM_UP = 1_000


def make_store(side: str, directory: Path):
    from run import FastCrypto
    from tarvik.auth.storage import lockbox
    from twins import lockbox_twin

    store = lockbox.CredentialStore(base_dir=directory) if side == "ours" else lockbox_twin.CredentialStore(directory)
    store._crypto = FastCrypto(directory / ".key")
    return store


def base_dir(side, directory):
    store = make_store(side, directory)

    def run(n):
        for _ in range(n):
            store.base_dir

    return run


def remove_token_absent(side, directory):
    store = make_store(side, directory)
    store._save({"session_id": "s", "email": "a@example.com", "tokens": {"billing": {"jwt": "j"}}})

    def run(n):
        for _ in range(n):
            store.remove_token("absent")

    return run


def type_check(side, directory):
    store = make_store(side, directory)

    def run(n):
        for _ in range(n):
            try:
                store.save_token(1, "jwt", 90)
            except TypeError:
                pass

    return run


def link_cycle(side, directory):
    from tarvik.skills.link import linker
    from twins import linker_twin

    central = directory / "central" / "pdf-tools"
    (central / "data").mkdir(parents=True)
    tools = directory / "tool" / "skills"
    tools.mkdir(parents=True)
    skills_linker = linker.SkillsLinker() if side == "ours" else linker_twin.SkillsLinker()

    def run(n):
        for _ in range(n):
            result = skills_linker.link("pdf-tools", central, tools)
            skills_linker.is_link_valid(result.link_path, central)
            skills_linker.unlink(result.link_path)

    return run


def failing_link(side, directory, skill_name, refusing):
    """`link` raising: an invalid name fails in the method itself; with `refusing`, os.symlink fails two of our
    methods down, as where symbolic links are refused."""
    from run import RefusingOS
    from tarvik.skills.link import linker
    from twins import linker_twin

    central = directory / "central" / "pdf-tools"
    central.mkdir(parents=True)
    tools = directory / "tool" / "skills"
    tools.mkdir(parents=True)
    if refusing:
        linker.os = linker_twin.os = RefusingOS()
    skills_linker = linker.SkillsLinker() if side == "ours" else linker_twin.SkillsLinker()

    def run(n):
        for _ in range(n):
            try:
                skills_linker.link(skill_name, central, tools)
            except (ValueError, OSError):
                pass

    return run


def invalid_name(side, directory):
    return failing_link(side, directory, "a/b", refusing=False)


def refused_link(side, directory):
    return failing_link(side, directory, "pdf-tools", refusing=True)


def keyring_call(side, directory):
    from tarvik.auth.storage import lockbox
    from twins import lockbox_twin

    call = lockbox._keyring_call if side == "ours" else lockbox_twin._keyring_call

    def returns_at_once():
        return None

    def run(n):
        for _ in range(n):
            call(returns_at_once)

    return run


CASES = {
    "base_dir": (base_dir, "store.base_dir"),
    "remove_token_absent": (remove_token_absent, "store.remove_token('absent'), record in a memory file system"),
    "type_check": (type_check, "store.save_token(1, 'jwt', 90) failing its type test"),
    "link_cycle": (link_cycle, "link, is_link_valid, unlink on a memory file system"),
    "keyring_call": (keyring_call, "_keyring_call(fn) with fn returning at once"),
    "invalid_name": (invalid_name, "link('a/b', ...): ValueError out of one method"),
    "refused_link": (refused_link, "link(...) with os.symlink refused: OSError out of _create_link and link"),
}


def inner(case: str, side: str, calls: int) -> None:
    """The measured process: one store, the warm-up, then `calls` calls."""
    # The same directory name for both sides of one run, so that both hash the same path texts (a random name
    # moves the link cycle's count by a per cent through dict probing); a warm-up-only run, which may run beside
    # a measured one, takes a name of the same length. The name holds the measuring process's id, at a fixed
    # width, so that runs from other checkouts on the machine stay out of each other's directory.
    memory = Path("/dev/shm")
    name = f"tarvik-instr-{'main' if calls else 'base'}-{os.getppid():08d}"
    directory = (memory if memory.is_dir() else Path(tempfile.gettempdir())) / name
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir()
    try:
        run = CASES[case][0](side, directory)
        run(WARM_UP)
        run(calls)
    finally:
        shutil.rmtree(directory)


Counts = Dict[str, int]


def counts(case: str, side: str, calls: int, cache: bool) -> Counts:
    """The totals of one measured process: instructions, and with `cache` the I1 and D1 misses."""
    with tempfile.TemporaryDirectory(prefix="tarvik-valgrind-") as out:
        tool = ["--tool=cachegrind", "--cache-sim=yes", f"--cachegrind-out-file={out}/cachegrind.out"] if cache \
            else ["--tool=callgrind", f"--callgrind-out-file={out}/callgrind.out"]
        done = subprocess.run(["valgrind", *tool, sys.executable, __file__, "--inner", case, side, str(calls)],
                              capture_output=True, text=True, check=True, env={**os.environ, "PYTHONHASHSEED": "0"})
    patterns = {"I1": r"I1 +misses: +([\d,]+)", "D1": r"D1 +misses: +([\d,]+)", "Ir": r"I +refs: +([\d,]+)"} \
        if cache else {"Ir": r"Collected : (\d+)"}
    found = {}
    for name, pattern in patterns.items():
        match = re.search(pattern, done.stderr)
        if match is None:
            raise RuntimeError(f"no {name} count in valgrind's output:\n{done.stderr}")
        found[name] = int(match.group(1).replace(",", ""))
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", help="only the cases whose names contain one of these")
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--cache", action="store_true", help="also count first-level cache misses (cachegrind)")
    parser.add_argument("--inner", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inner:
        case, side, calls = args.inner
        inner(case, side, int(calls))
        return 0
    if shutil.which("valgrind") is None:
        parser.error("valgrind is not installed")
    chosen = [c for c in CASES if not args.names or any(word in c for word in args.names)]
    what = "instructions and first-level cache misses (cachegrind)" if args.cache else "Instructions (callgrind)"
    print(f"{what[0].upper()}{what[1:]} per call, {args.calls:,} calls after {WARM_UP:,} of warm-up; "
          "each count holds one loop step")
    for case in chosen:
        per_call = {}
        for side in ("ours", "twin"):
            full, base = counts(case, side, args.calls, args.cache), counts(case, side, 0, args.cache)
            per_call[side] = {name: (full[name] - base[name]) / args.calls for name in full}
        ours, twin = per_call["ours"], per_call["twin"]
        line = f"  {case:22} ours {ours['Ir']:9.0f}   twin {twin['Ir']:9.0f}   ratio {ours['Ir'] / twin['Ir']:.3f}"
        if args.cache:
            line += "".join(f"   {name} misses {ours[name]:7.1f} / {twin[name]:7.1f}" for name in ("I1", "D1"))
        print(f"{line}   ({CASES[case][1]})", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
