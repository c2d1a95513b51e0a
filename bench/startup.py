"""Start-up: the cold import of each module against its Python twin, in fresh interpreters.

    python bench/startup.py              25 rounds of each (about half a minute)
    python bench/startup.py --quick      7 rounds (a smoke run)
    python bench/startup.py --rounds 41
    python bench/startup.py --phases     where each import's time goes: finding, loading, running

A command-line run imports us every time, so an import is a cost users pay. Each measurement is one fresh
interpreter that first imports, untimed, everything both sides import (the standard library modules, keyring,
cryptography, the host's packages), then times only the import of ours or of the twin (the same module
written in Python, byte-compiled beforehand; both are found by the ordinary import system in one directory of
the same package, as a host keeps them). Ours and the twin alternate, the order swapped every round; the
figure is the ratio of the median times, and the quartiles of the per-round ratios show how far to trust it.
The control times the same twin on both sides: how far it lands from 1.00 is the method's own error. The floor
times, against the store's twin, the interpreter's own smallest extension module placed beside ours: what
loading any compiled module costs here before it does any work of its own (finding and mapping the file,
resolving its symbols, its init function), which a byte-compiled module does not pay. A benchmark that prints
ratios, not a test: nothing is asserted of time.
"""

import argparse
import compileall
import importlib.machinery
import importlib.util
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple

TWINS = Path(__file__).resolve().parent / "twins"
LOCKBOX = "tarvik.auth.storage.lockbox"
LINKER = "tarvik.skills.link.linker"
LOCKBOX_TWIN = LOCKBOX + "_twin"
LINKER_TWIN = LINKER + "_twin"
# The least an extension module can be: a few functions and constants, no state, single-phase init (POSIX only).
FLOOR_SOURCE = "syslog"
FLOOR = LOCKBOX.rpartition(".")[0] + "." + FLOOR_SOURCE

# What both sides import before the timed one: the modules' own imports and what those bring.
SHARED = (
    "json", "logging", "threading", "time", "stat", "os", "sys", "shutil", "datetime", "dataclasses", "pathlib",
    "__future__", "cryptography.exceptions", "tarvik.config", "tarvik.auth.storage.crypto", "tarvik.skills.link",
    "keyring", "keyring.errors",
)

# name: (our modules, the twins), each imported in this order in one interpreter
SCENARIOS = {
    "lockbox": ((LOCKBOX,), (LOCKBOX_TWIN,)),
    "linker": ((LINKER,), (LINKER_TWIN,)),
    "both": ((LOCKBOX, LINKER), (LOCKBOX_TWIN, LINKER_TWIN)),
    "control": ((LOCKBOX_TWIN,), (LOCKBOX_TWIN,)),
    "floor": ((FLOOR,), (LOCKBOX_TWIN,)),
}

# Each fresh interpreter runs SETUP and then one of the programs below: argv[1] is the directory that holds the
# twins' packages, argv[2:] the modules to import.
SETUP = f"""
import importlib, importlib.util, os, sys, time
SHARED = {SHARED!r}
sys.path.insert(0, sys.argv[1])
for name in SHARED:
    importlib.import_module(name)
"""

# Times the import of the modules, then checks that each came from beside the twins, a twin byte-compiled.
CHILD = """
start = time.perf_counter_ns()
for name in sys.argv[2:]:
    importlib.import_module(name)
elapsed = time.perf_counter_ns() - start
for name in sys.argv[2:]:
    module = sys.modules[name]
    origin, cached = module.__file__, getattr(module, "__cached__", None)
    if origin.endswith(".py") and not (cached and os.path.exists(cached)):
        raise SystemExit(name + " was not byte-compiled beforehand")
    if not origin.startswith(sys.argv[1]):
        raise SystemExit(name + " was not found beside the twins: " + origin)
print(elapsed)
"""

# For one module, the import's three steps timed apart. `find` is the search for the file; `load` makes the
# module object (for ours and the floor: mapping the shared object, resolving its symbols, its init function,
# the module state; for a twin: an empty module); `run` executes it (for ours: the import steps; for a twin:
# reading and unmarshalling its byte code, then its body).
PHASES_CHILD = """
name = sys.argv[2]
clock = time.perf_counter_ns
start = clock()
where = importlib.util.find_spec(name)
found = clock()
module = importlib.util.module_from_spec(where)
loaded = clock()
sys.modules[name] = module
where.loader.exec_module(module)
print(found - start, loaded - found, clock() - loaded)
"""
PHASES = (LOCKBOX, LOCKBOX_TWIN, LINKER, LINKER_TWIN, FLOOR)

Emit = Callable[[str, str, str, List[float], List[float]], None]


def place_twins(root: Path) -> None:
    """Puts the twins in `root` at their module paths, byte-compiled so that no timed import compiles, and a copy
    of each of our installed modules beside its twin: both are found in the same directory, as a host keeps a
    package's modules, and the search costs both sides the same (the packages are namespace packages, so `root`
    first on the path joins them and is searched first)."""
    for module, twin in ((LOCKBOX, LOCKBOX_TWIN), (LINKER, LINKER_TWIN)):
        source = root.joinpath(*twin.split(".")).with_suffix(".py")
        source.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(TWINS / f"{twin.rpartition('.')[2]}.py", source)
        if not compileall.compile_file(str(source), quiet=1):
            raise SystemExit(f"{source} does not compile")
        if not Path(importlib.util.cache_from_source(str(source))).exists():
            raise SystemExit(f"no byte-compiled file for {source}")
        ours = importlib.util.find_spec(module)
        if ours is None or not ours.origin:
            raise SystemExit(f"{module} is not installed")
        shutil.copyfile(ours.origin, source.parent / Path(ours.origin).name)


def place_floor(root: Path) -> bool:
    """Copies the interpreter's own FLOOR_SOURCE extension module into our package's directory under `root`, so
    that it is found and loaded as ours are; False where the interpreter has no such file."""
    found = importlib.util.find_spec(FLOOR_SOURCE)
    origin = found.origin if found is not None else None
    if not origin or not origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        return False
    target = root.joinpath(*FLOOR.split(".")[:-1], Path(origin).name)
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(origin, target)
    return True


def run_child(python: str, program: str, root: Path, modules: Sequence[str]) -> str:
    """What `program` prints, run after SETUP in a fresh interpreter."""
    out = subprocess.run([python, "-c", SETUP + program, str(root), *modules], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"importing {', '.join(modules)} failed:\n{out.stderr}")
    return out.stdout


def import_time(python: str, root: Path, modules: Sequence[str]) -> float:
    return float(run_child(python, CHILD, root, modules))


def measure(python: str, root: Path, ours: Sequence[str], twin: Sequence[str],
            rounds: int) -> Tuple[List[float], List[float]]:
    """Import times in nanoseconds, one fresh interpreter each, the order of the two sides swapped every round."""
    import_time(python, root, ours)  # warms the file system caches for both sides
    import_time(python, root, twin)
    ours_times: List[float] = []
    twin_times: List[float] = []
    for r in range(rounds):
        sides = [(ours, ours_times), (twin, twin_times)]
        if r % 2:
            sides.reverse()
        for modules, times in sides:
            times.append(import_time(python, root, modules))
    return ours_times, twin_times


def run_all(rounds: int, emit: Emit, names: Sequence[str] = tuple(SCENARIOS)) -> None:
    with tempfile.TemporaryDirectory(prefix="tarvik-startup-") as root:
        place_twins(Path(root))
        has_floor = place_floor(Path(root))
        for name in names:
            if name == "floor" and not has_floor:
                print(f"  cold import: floor: skipped, this interpreter has no {FLOOR_SOURCE} extension module")
                continue
            ours, twin = SCENARIOS[name]
            ours_times, twin_times = measure(sys.executable, Path(root), ours, twin, rounds)
            what = f"import {', '.join(ours)}"
            if name == "floor":
                what += f" (the interpreter's own {FLOOR_SOURCE} module)"
            against = f"import {', '.join(twin)} (Python, byte-compiled)"
            emit(f"cold import: {name}", what, against, ours_times, twin_times)


def phase_times(python: str, root: Path, module: str) -> List[int]:
    return [int(field) for field in run_child(python, PHASES_CHILD, root, [module]).split()]


def run_phases(rounds: int) -> None:
    """Median time of each step of each module's import, the modules taken in turn, the order reversed every
    round."""
    with tempfile.TemporaryDirectory(prefix="tarvik-startup-") as root:
        place_twins(Path(root))
        modules = PHASES if place_floor(Path(root)) else PHASES[:-1]
        times: Dict[str, List[List[int]]] = {module: [] for module in modules}
        for r in range(rounds):
            for module in modules[::-1] if r % 2 else modules:
                times[module].append(phase_times(sys.executable, Path(root), module))
    print("  each step's median, microseconds:     find    load     run   whole")
    for module in modules:
        steps = [statistics.median(t[i] for t in times[module]) / 1e3 for i in range(3)]
        whole = statistics.median(sum(t) for t in times[module]) / 1e3
        print(f"    {module:34} {steps[0]:7.0f} {steps[1]:7.0f} {steps[2]:7.0f} {whole:7.0f}", flush=True)


def summary(ours: List[float], twin: List[float]) -> Tuple[float, float, float, float]:
    """The ratio of the medians, the quartiles of the per-round ratios, the ratio of the fastest rounds."""
    ratios = sorted(a / b for a, b in zip(ours, twin))
    q1, _, q3 = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else (ratios[0],) * 3
    return statistics.median(ours) / statistics.median(twin), q1, q3, min(ours) / min(twin)


def print_result(name: str, ours: str, twin: str, ours_times: List[float], twin_times: List[float]) -> None:
    ratio, q1, q3, fastest = summary(ours_times, twin_times)
    print(f"  {name}")
    print(f"    ours  {statistics.median(ours_times) / 1e6:7.3f} ms  {ours}")
    print(f"    twin  {statistics.median(twin_times) / 1e6:7.3f} ms  {twin}")
    print(f"    ratio of medians {ratio:.3f} (per-round quartiles {q1:.3f}-{q3:.3f}, fastest rounds {fastest:.3f}; "
          f"{len(ours_times)} rounds)", flush=True)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", help=f"only these scenarios: {', '.join(SCENARIOS)}")
    parser.add_argument("--quick", action="store_true", help="few rounds (a smoke run)")
    parser.add_argument("--rounds", type=int, help="rounds of each scenario (default 25, --quick 7)")
    parser.add_argument("--phases", action="store_true", help="each import's steps timed apart, instead")
    args = parser.parse_args(argv)
    unknown = [n for n in args.names if n not in SCENARIOS]
    if unknown:
        parser.error(f"no scenario {', '.join(unknown)}; there are {', '.join(SCENARIOS)}")
    rounds = args.rounds or (7 if args.quick else 25)
    print(f"tarvik start-up: CPython {platform.python_version()}; medians of {rounds} fresh interpreters a side")
    if args.phases:
        run_phases(rounds)
    else:
        run_all(rounds, print_result, args.names or tuple(SCENARIOS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
