"""Ratio benchmarks: each operation of our modules against its Python twin (bench/twins/, the modules written in
Python, which the start-up benchmark imports too), or against the bare system work it cannot avoid, measured
side by side in one run.

    python bench/run.py                  everything (about two minutes, the start-up in fresh interpreters among it)
    python bench/run.py --quick          a smoke run with small sizes and few rounds (CI)
    python bench/run.py growth type      only the benchmarks whose names contain one of these words
    python bench/run.py --list

Absolute times on a shared machine mean little, so the two sides run in alternating rounds (the order
swapped every round), and each round gives one ratio; the median ratio is the figure, the quartiles show
how far to trust it. The garbage collector is off during timed batches, on both sides alike.
"""

import argparse
import errno
import gc
import os
import platform
import shutil
import statistics
import sys
import tempfile
import time
import types
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator, List, Optional

from tarvik.auth.storage import lockbox
from tarvik.skills.link import linker as linker_module
from twins import linker_twin, lockbox_twin

PYTHON_GOAL = 1.0  # no slower than the same steps written in Python
FLOOR_GOAL = 1.05  # within 5 % of the system work that cannot be avoided
CONTROL = 0.0  # no goal: both sides run the same code, and the ratio shows the method's own error
REFERENCE = -1.0  # no goal: not our code on the left either, a figure to read ours against (the start-up floor)

# A token of the size a back-end hands out (header, claims, signature).
JWT = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9." + "eyJzdWIiOiJhbGljZSIsImF1ZCI6ImJpbGxpbmcifQ" * 4 + "." + "s" * 342

Runner = Callable[[int], int]  # runs the operation n times, returns the nanoseconds the n runs took


@dataclass
class Settings:
    quick: bool
    rounds: int  # rounds for cheap operations; expensive ones use fewer
    batch_ns: int  # a batch of a cheap operation lasts about this long


@dataclass
class Result:
    name: str
    ours: str
    reference: str
    goal: float
    ours_ns: float
    reference_ns: float
    ratio: float
    fastest: float  # ratio of the two sides' fastest rounds, a cross-check less exposed to other load
    q1: float
    q3: float
    rounds: int
    batch: int

    @property
    def control(self) -> bool:
        return self.goal == CONTROL

    @property
    def judged(self) -> bool:
        return self.goal > 0

    @property
    def meets(self) -> bool:
        return self.ratio <= self.goal

    def verdict(self) -> str:
        if self.control:
            return f"control: the same code on both sides, {abs(self.ratio - 1) * 100:.1f} % from 1.00"
        if not self.judged:
            return "reference: no goal, a figure to read the others against"
        against = "the Python-written equivalent" if self.goal == PYTHON_GOAL else "the bare floor"
        if self.meets:
            text = f"meets the goal (<= {self.goal:.2f} against {against})"
        else:
            missed_by = (self.ratio / self.goal - 1) * 100
            text = f"MISSES the goal (<= {self.goal:.2f} against {against}) by {missed_by:.0f} %"
        if self.q1 <= self.goal <= self.q3:
            text += "; borderline: the quartiles straddle it"
        return text


def loop(op: Callable[[], object]) -> Runner:
    def run(n: int) -> int:
        start = time.perf_counter_ns()
        for _ in range(n):
            op()
        return time.perf_counter_ns() - start

    return run


def calibrate(run: Runner, batch_ns: int) -> int:
    """How many calls make a batch of about `batch_ns`, judged by the fastest of three tries, so that a
    burst of other load while calibrating does not shrink every later batch to a handful of calls."""
    n = 1
    while run(n) < batch_ns // 4 and n < 1 << 20:
        n *= 2
    elapsed = min(run(n) for _ in range(3))
    return max(1, round(n * batch_ns / max(elapsed, 1)))


def compare(name: str, ours: str, ours_run: Runner, ref: str, ref_run: Runner, goal: float, rounds: int,
            batch_ns: int = 0, batch: int = 0) -> Result:
    """Runs both sides in alternating rounds of `batch` calls (calibrated to `batch_ns` when not given)."""
    ours_run(1)
    ref_run(1)
    n = batch or calibrate(ours_run, batch_ns)
    ours_times: List[float] = []
    ref_times: List[float] = []
    for r in range(rounds):
        sides = [(ours_run, ours_times), (ref_run, ref_times)]
        if r % 2:
            sides.reverse()
        for run, times in sides:
            gc.collect()
            gc.disable()
            try:
                times.append(run(n) / n)
            finally:
                gc.enable()
    ratios = sorted(a / b for a, b in zip(ours_times, ref_times))
    q1, _, q3 = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else (ratios[0],) * 3
    result = Result(name, ours, ref, goal, statistics.median(ours_times), statistics.median(ref_times),
                    statistics.median(ratios), min(ours_times) / min(ref_times), q1, q3, rounds, n)
    report(result)
    return result


def duration(ns: float) -> str:
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.0f} ns"


def report(r: Result) -> None:
    print(f"  {r.name}")
    print(f"    ours      {duration(r.ours_ns):>10}  {r.ours}")
    print(f"    reference {duration(r.reference_ns):>10}  {r.reference}")
    print(f"    ratio {r.ratio:.3f} (quartiles {r.q1:.3f}-{r.q3:.3f}, fastest rounds {r.fastest:.3f}; "
          f"{r.rounds} rounds x {r.batch} calls)")
    print(f"    verdict: {r.verdict()}", flush=True)


def skills_linker():
    """Our SkillsLinker, or None while the module does not have it yet."""
    cls = getattr(linker_module, "SkillsLinker", None)
    if cls is None:
        print("  SKIPPED: tarvik.skills.link.linker has no SkillsLinker yet (the module is not built out)")
        return None
    return cls()


# The benchmarks. Each gets the settings and an empty scratch directory, and yields its results.


def bench_keyring_call(s: Settings, scratch: Path) -> Iterator[Result]:
    def returns_at_once():
        return None

    assert lockbox._keyring_call(returns_at_once) == lockbox_twin._keyring_call(returns_at_once) == (None, "ok")
    yield compare("_keyring_call, fn returning at once",
                  "lockbox._keyring_call(fn)", loop(lambda: lockbox._keyring_call(returns_at_once)),
                  "the same thread start and join in Python",
                  loop(lambda: lockbox_twin._keyring_call(returns_at_once)),
                  PYTHON_GOAL, s.rounds, s.batch_ns)


def stores(directory: Path):
    """Our store and the Python-written one on the same directory, key and file (the stored forms are the
    same), so that neither side is favoured by where its file happens to lie on the disk."""
    return lockbox.CredentialStore(base_dir=directory), lockbox_twin.CredentialStore(directory)


def bench_save_load(s: Settings, scratch: Path) -> Iterator[Result]:
    ours, ref = stores(scratch)

    def cycle(store):
        def run():
            store.save_token("billing", JWT, 3600)
            return store.load()

        return run

    assert cycle(ours)()["tokens"]["billing"]["jwt"] == cycle(ref)()["tokens"]["billing"]["jwt"] == JWT
    yield compare("save_token then load, file store, real cipher",
                  "CredentialStore(base_dir).save_token(...); .load()", loop(cycle(ours)),
                  "the same steps in Python (load, encode, encrypt, atomic write, read, decrypt, decode)",
                  loop(cycle(ref)), PYTHON_GOAL, s.rounds, s.batch_ns)


def saves(store, record: dict) -> Runner:
    return loop(lambda: store._save(record))


def bench_save(s: Settings, scratch: Path) -> Iterator[Result]:
    record = record_of(2)
    ours, ref = stores(scratch)
    ours._save(record)
    yield compare("_save to the file, real cipher, on the scratch directory's disk",
                  "CredentialStore(base_dir)._save(record)", saves(ours, record),
                  "the same steps in Python (encode, encrypt, write, fsync, rename, directory sync)", saves(ref, record),
                  PYTHON_GOAL, s.rounds, s.batch_ns)
    with stores_on_memory(scratch, lockbox.CredentialStore, lockbox_twin.CredentialStore) as (ours, ref):
        yield compare("_save in a memory file system, stand-in cipher",
                      "CredentialStore(base_dir)._save(record)", saves(ours, record),
                      "the same steps in Python", saves(ref, record), PYTHON_GOAL, s.rounds, s.batch_ns)
    # What durability costs: the same Python without the directory sync, the write as it was before it.
    ours, ref = stores(scratch / "unsynced")
    real = lockbox_twin._sync_entry
    lockbox_twin._sync_entry = lambda entry: None
    try:
        yield compare("_save to the file against the Python steps without the directory sync",
                      "CredentialStore(base_dir)._save(record)", saves(ours, record),
                      "the Python steps, the directory left unsynced", saves(ref, record),
                      REFERENCE, s.rounds, s.batch_ns)
    finally:
        lockbox_twin._sync_entry = real


def failing_calls(store) -> Runner:
    # The call site as the host writes it, so that both sides pay for the same method lookup.
    def run(n: int) -> int:
        start = time.perf_counter_ns()
        for _ in range(n):
            try:
                store.save_token(1, "jwt", 90)
            except TypeError:
                pass
        return time.perf_counter_ns() - start

    return run


def bench_type_check(s: Settings, scratch: Path) -> Iterator[Result]:
    ours, ref = stores(scratch)
    for store in (ours, ref):
        try:
            store.save_token(1, "jwt", 90)
        except TypeError as e:
            assert "system_key" in str(e), e
        else:
            raise AssertionError("save_token(1, ...) did not raise TypeError")
    yield compare("save_token(1, 'jwt', 90) failing its type test",
                  "CredentialStore.save_token: binding, int conversion, str test, TypeError", failing_calls(ours),
                  "a Python method with the same signature and checks", failing_calls(ref),
                  PYTHON_GOAL, s.rounds, s.batch_ns)


def property_reads(store) -> Runner:
    # The attribute read as the host writes it, with nothing else in the loop to hide the call's cost.
    def run(n: int) -> int:
        start = time.perf_counter_ns()
        for _ in range(n):
            store.base_dir
        return time.perf_counter_ns() - start

    return run


def bench_base_dir(s: Settings, scratch: Path) -> Iterator[Result]:
    ours, ref = stores(scratch)
    assert ours.base_dir == ref.base_dir == scratch
    yield compare("the base_dir property",
                  "CredentialStore.base_dir: a getter that returns self._dir", property_reads(ours),
                  "a Python property returning self._dir", property_reads(ref),
                  PYTHON_GOAL, s.rounds, s.batch_ns)


class FastCrypto:
    """Stands in for the cipher, so that the calls, not AES, set the pace."""

    def __init__(self, key_path):
        self.key_path = key_path

    def encrypt(self, text):
        return text.encode()

    def decrypt(self, data):
        return data.decode()


def removals(store, key: str) -> Runner:
    def run(n: int) -> int:
        start = time.perf_counter_ns()
        for _ in range(n):
            store.remove_token(key)
        return time.perf_counter_ns() - start

    return run


@contextmanager
def stores_on_memory(scratch: Path, make_first: Callable[[Path], object], make_second: Callable[[Path], object]):
    """Two stores on one record of one entry, in a memory file system where there is one and with a stand-in
    cipher: what is left of remove_token is the calls' own cost."""
    memory = Path("/dev/shm")
    with tempfile.TemporaryDirectory(prefix="tarvik-bench-", dir=memory if memory.is_dir() else scratch) as d:
        first, second = make_first(Path(d)), make_second(Path(d))
        for store in (first, second):
            store._crypto = FastCrypto(Path(d) / ".key")
        first._save(record_of(1))
        yield first, second


def bench_remove_token(s: Settings, scratch: Path) -> Iterator[Result]:
    with stores_on_memory(scratch, lockbox.CredentialStore, lockbox_twin.CredentialStore) as (ours, ref):
        assert ours.remove_token("absent") is ref.remove_token("absent") is False
        yield compare("remove_token on an absent key, record in a memory file system, stand-in cipher",
                      "CredentialStore.remove_token('absent'): load, look-up, False", removals(ours, "absent"),
                      "the same method in Python", removals(ref, "absent"),
                      PYTHON_GOAL, s.rounds, s.batch_ns)


def bench_link_cycle(s: Settings, scratch: Path) -> Iterator[Result]:
    ours = skills_linker()
    if ours is None:
        return
    central = scratch / "central" / "pdf-tools"
    (central / "data").mkdir(parents=True)
    (central / "data" / "VERSION.json").write_text('{"version": "1.0.0"}')
    tools = scratch / "tool" / "skills"
    tools.mkdir(parents=True)

    def cycle(linker):
        def run():
            result = linker.link("pdf-tools", central, tools)
            valid = linker.is_link_valid(result.link_path, central)
            linker.unlink(result.link_path)
            return valid

        return run

    central_s, tools_s, link_s = str(central), str(tools), str(tools / "pdf-tools")

    def bare():
        os.symlink(central_s, link_s)
        valid = os.path.islink(link_s) and os.readlink(link_s) == central_s
        os.unlink(link_s)
        return valid

    def missing(test, path):
        try:
            test(path)
        except FileNotFoundError:
            return True
        return False

    # Every directory from the tool's skills directory up to the root, as link compares each with the skill.
    tools_up = [tools_s]
    while os.path.dirname(tools_up[-1]) != tools_up[-1]:
        tools_up.append(os.path.dirname(tools_up[-1]))

    # The system calls that the three methods' own steps make (link's resolutions of both directories and its
    # identity tests, path tests, mkdir, is_link_valid's resolutions, unlink's owner and mode tests of the
    # directories above the link), each made once, directly, on text paths.
    def same_calls():
        os.path.realpath(tools_s)
        os.path.realpath(central_s)
        os.stat(central_s)
        for directory in tools_up:
            os.stat(directory)
        assert missing(os.lstat, link_s)
        assert missing(os.stat, link_s) and missing(os.lstat, link_s)
        try:
            os.mkdir(tools_s)
        except FileExistsError:
            os.stat(tools_s)
        os.symlink(central_s, link_s)
        os.stat(link_s)
        os.lstat(link_s)
        valid = os.path.realpath(link_s) == os.path.realpath(central_s)
        os.stat(link_s)
        os.lstat(link_s)
        # unlink's look at who may change the directories above the link, before it removes it.
        os.path.realpath(tools_s)
        for directory in tools_up:
            os.stat(directory)
        os.unlink(link_s)
        return valid

    assert cycle(ours)() and cycle(linker_twin.SkillsLinker())() and bare() and same_calls()
    yield compare("link, is_link_valid, unlink on real directories (floor)",
                  "SkillsLinker().link(...); .is_link_valid(...); .unlink(...)", loop(cycle(ours)),
                  "bare os.symlink, os.path.islink + os.readlink, os.unlink", loop(bare),
                  FLOOR_GOAL, s.rounds, s.batch_ns)
    yield compare("link, is_link_valid, unlink on real directories (the methods' own system calls)",
                  "SkillsLinker().link(...); .is_link_valid(...); .unlink(...)", loop(cycle(ours)),
                  "os.path.realpath x5, os.stat/lstat tests (every directory up to the root, twice), mkdir, symlink, unlink",
                  loop(same_calls), FLOOR_GOAL, s.rounds, s.batch_ns)
    yield compare("link, is_link_valid, unlink on real directories (Python)",
                  "SkillsLinker().link(...); .is_link_valid(...); .unlink(...)", loop(cycle(ours)),
                  "the same methods written in Python (pathlib tests, mkdir, resolve)",
                  loop(cycle(linker_twin.SkillsLinker())), PYTHON_GOAL, s.rounds, s.batch_ns)


def record_of(entries: int) -> dict:
    return {
        "session_id": "sess-1",
        "email": "alice@example.com",
        "session_expires_at": "2026-12-31T00:00:00+00:00",
        "tokens": {
            f"system-{i:05d}": {"jwt": JWT, "expires_at": "2026-12-31T00:00:00+00:00", "saved_at": 1797000000}
            for i in range(entries)
        },
    }


def bench_growth_save_token(s: Settings, scratch: Path) -> Iterator[Result]:
    sizes = (10, 1_000) if s.quick else (10, 1_000, 10_000)
    for entries in sizes:
        ours, ref = stores(scratch / str(entries))
        ours._save(record_of(entries))
        # An entry that exists already, so that the record keeps its size from call to call.
        key = "system-00000"
        large = entries >= 10_000
        yield compare(f"save_token on a record of {entries:,} token entries",
                      "CredentialStore(base_dir).save_token(...)", loop(lambda: ours.save_token(key, JWT, 3600)),
                      "the same steps in Python", loop(lambda: ref.save_token(key, JWT, 3600)),
                      PYTHON_GOAL, max(5, s.rounds // 2) if large else s.rounds, s.batch_ns)
        assert len(ours.load()["tokens"]) == len(ref.load()["tokens"]) == entries


class RefusingOS:
    """The real os, except that it refuses symbolic links as Windows does for an account without the right."""

    def __getattr__(self, name):
        return getattr(os, name)

    @staticmethod
    def symlink(src, dst, target_is_directory=False, *, dir_fd=None):
        raise OSError(errno.EPERM, "A required privilege is not held by the client", str(dst))


def make_tree(root: Path, files: int) -> None:
    """`files` small files, 100 to a directory, each directory with a __pycache__ and a stray .pyo."""
    body = ("# skill module\n" + "x = 1\n" * 80).encode()
    for i in range(files):
        package = root / f"pkg{i // 100:03d}"
        if i % 100 == 0:
            (package / "__pycache__").mkdir(parents=True)
            (package / "__pycache__" / "mod.cpython-310.pyc").write_bytes(body)
            (package / "old.pyo").write_bytes(body)
        (package / f"mod{i % 100:02d}.py").write_bytes(body)


def copies(copy: Callable[[Path, Path], object], source: Path, scratch: Path, tag: str) -> Runner:
    """Copies `source` n times, each to a new destination; only the copies are timed, not the removals."""
    count = [0]

    def run(n: int) -> int:
        total = 0
        for _ in range(n):
            count[0] += 1
            destination = scratch / f"{tag}-{count[0]}"
            start = time.perf_counter_ns()
            copy(source, destination)
            total += time.perf_counter_ns() - start
            shutil.rmtree(destination)
        return total

    return run


def bench_copy_fallback(s: Settings, scratch: Path) -> Iterator[Result]:
    ours = skills_linker()
    if ours is None:
        return
    real_os = linker_module.os
    linker_module.os = RefusingOS()
    try:
        for files in (100,) if s.quick else (100, 10_000):
            source = scratch / f"skill-{files}"
            make_tree(source, files)
            probe = scratch / "probe"
            assert ours._create_windows_link(source, probe) == "copy_fallback"
            assert not probe.is_symlink() and not list(probe.rglob("__pycache__")) and not list(probe.rglob("*.py[co]"))
            shutil.rmtree(probe)
            large = files >= 10_000
            yield compare(f"copy fallback on a tree of {files:,} files (floor)",
                          "SkillsLinker()._create_windows_link(...) with symbolic links refused",
                          copies(ours._create_windows_link, source, scratch, "ours"),
                          "shutil.copytree(..., ignore=shutil.ignore_patterns(...)) alone",
                          copies(lambda src, dst: shutil.copytree(
                              src, dst, ignore=shutil.ignore_patterns("__pycache__", "*.pyc", "*.pyo")),
                              source, scratch, "ref"),
                          FLOOR_GOAL, 11 if large else s.rounds, batch=1 if large else (2 if s.quick else 5))
    finally:
        linker_module.os = real_os


def raising_calls(op: Callable[[], object], error: type) -> Runner:
    def run(n: int) -> int:
        start = time.perf_counter_ns()
        for _ in range(n):
            try:
                op()
            except error:
                pass
        return time.perf_counter_ns() - start

    return run


def bench_error_path(s: Settings, scratch: Path) -> Iterator[Result]:
    """An exception raised inside our methods and leaving them: the traceback entries each one adds are the
    cost on top of the work before the failure."""
    ours = skills_linker()
    if ours is None:
        return
    ref = linker_twin.SkillsLinker()
    central = scratch / "central" / "pdf-tools"
    central.mkdir(parents=True)
    tools = scratch / "tool" / "skills"
    tools.mkdir(parents=True)

    def invalid_name(linker):
        return lambda: linker.link("a/b", central, tools)

    yield compare("link with an invalid skill name: ValueError out of one method",
                  "SkillsLinker().link('a/b', ...)", raising_calls(invalid_name(ours), ValueError),
                  "the same method written in Python", raising_calls(invalid_name(ref), ValueError),
                  PYTHON_GOAL, s.rounds, s.batch_ns)

    def refused(linker):
        return lambda: linker.link("pdf-tools", central, tools)

    real_os = linker_module.os
    linker_module.os = linker_twin.os = RefusingOS()
    try:
        yield compare("link with symbolic links refused: OSError out of _create_link and link",
                      "SkillsLinker().link(...), os.symlink raising", raising_calls(refused(ours), OSError),
                      "the same methods written in Python", raising_calls(refused(ref), OSError),
                      PYTHON_GOAL, s.rounds, s.batch_ns)
    finally:
        linker_module.os = real_os
        linker_twin.os = os


def bench_startup(s: Settings, scratch: Path) -> Iterator[Result]:
    """The cold import in fresh interpreters (bench/startup.py): here the ratio is that of the median times."""
    import startup

    results: List[Result] = []

    def emit(name: str, ours: str, ref: str, ours_times: List[float], ref_times: List[float]) -> None:
        ratio, q1, q3, fastest = startup.summary(ours_times, ref_times)
        goal = CONTROL if name.endswith("control") else REFERENCE if name.endswith("floor") else PYTHON_GOAL
        results.append(Result(name, ours, ref, goal, statistics.median(ours_times), statistics.median(ref_times),
                              ratio, fastest, q1, q3, len(ours_times), 1))
        report(results[-1])

    startup.run_all(7 if s.quick else 25, emit)
    yield from results


def bench_control(s: Settings, scratch: Path) -> Iterator[Result]:
    """The Python twin's remove_token against a second copy of the same module: how far this lands from 1.00
    is what the method itself gets wrong on this machine, the yardstick for ratios close to 1.00."""
    copy = types.ModuleType("lockbox_twin_copy")
    copy.__file__ = lockbox_twin.__file__
    source = Path(lockbox_twin.__file__).read_text(encoding="utf-8")
    exec(compile(source, lockbox_twin.__file__, "exec"), copy.__dict__)
    with stores_on_memory(scratch, lockbox_twin.CredentialStore, copy.CredentialStore) as (first, second):
        yield compare("remove_token in Python against a copy of itself",
                      "the Python twin's remove_token('absent')", removals(first, "absent"),
                      "the same code, loaded again as another module", removals(second, "absent"),
                      CONTROL, s.rounds, s.batch_ns)


BENCHMARKS = {
    "keyring_call": (bench_keyring_call, "_keyring_call with a function that returns at once"),
    "save_load": (bench_save_load, "save_token then load on a file store with the real cipher"),
    "save": (bench_save, "_save to the file, on disk and on memory, and against the steps without the directory sync"),
    "type_check": (bench_type_check, "a method call that fails its type test"),
    "base_dir": (bench_base_dir, "the base_dir property, a call with nothing to hide its cost behind"),
    "remove_token": (bench_remove_token, "remove_token on an absent key, on memory with a stand-in cipher"),
    "link_cycle": (bench_link_cycle, "link, is_link_valid, unlink against the bare os calls"),
    "growth_save_token": (bench_growth_save_token, "save_token on records of 10, 1,000 and 10,000 entries"),
    "copy_fallback": (bench_copy_fallback, "the copy fallback on trees of 100 and 10,000 files"),
    "error_path": (bench_error_path, "an exception leaving one of our methods, and leaving two nested ones"),
    "startup": (bench_startup, "the cold import of each module, and of both, against its Python twin"),
    "control": (bench_control, "the Python twin against itself: the method's own error, for ratios near 1.00"),
}


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", help="run only benchmarks whose names contain one of these")
    parser.add_argument("--quick", action="store_true", help="small sizes and few rounds (a smoke run)")
    parser.add_argument("--rounds", type=int, help="alternating rounds for cheap operations")
    parser.add_argument("--list", action="store_true", help="list the benchmarks and exit")
    args = parser.parse_args(argv)

    if args.list:
        for name, (_, about) in BENCHMARKS.items():
            print(f"{name:20} {about}")
        return 0
    chosen = [n for n in BENCHMARKS if not args.names or any(word in n for word in args.names)]
    if not chosen:
        parser.error(f"no benchmark matches {' '.join(args.names)}; --list shows them")

    settings = Settings(quick=args.quick, rounds=args.rounds or (9 if args.quick else 41),
                        batch_ns=(3 if args.quick else 10) * 1_000_000)
    print(f"tarvik benchmarks: CPython {platform.python_version()} on {platform.system()} {platform.machine()}, "
          f"{os.cpu_count()} CPUs; {'quick run' if args.quick else 'full run'}")
    print("Times are per call, medians over the rounds; ratio = ours / reference, the median of the per-round ratios.")
    started = time.monotonic()
    results: List[Result] = []
    for name in chosen:
        run, about = BENCHMARKS[name]
        print(f"\n[{name}] {about}", flush=True)
        with tempfile.TemporaryDirectory(prefix=f"tarvik-bench-{name}-") as scratch:
            results.extend(run(settings, Path(scratch)))

    print(f"\nSummary ({time.monotonic() - started:.0f} s):")
    for r in results:
        verdict = "ctrl" if r.control else "ref " if not r.judged else "ok  " if r.meets else "MISS"
        goal = f"goal <= {r.goal:.2f}" if r.judged else f"{'no goal':12}"
        print(f"  {verdict} {r.ratio:6.3f} ({goal})  {r.name}")
    judged = [r for r in results if r.judged]
    missed = [r for r in judged if not r.meets]
    print(f"{len(judged) - len(missed)} of {len(judged)} ratios meet the goal.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
