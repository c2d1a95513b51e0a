"""Each function of ours has the signature of every copy made of it by hand: its Python twin in bench/twins/
(which the benchmarks measure ours against) and its test copy in core_support.py. The functions are found in
the modules themselves, so that one added without its copies fails here as well as a copy that drifts."""

import dataclasses
import importlib
import inspect
from pathlib import Path

import pytest
from core_support import LINKER_FUNCTIONS, LINKER_TWIN, LOCKBOX_FUNCTIONS, LOCKBOX_TWIN, make_twin, resolve

from tarvik.auth.storage import lockbox
from tarvik.skills.link import linker

BENCH = Path(__file__).resolve().parents[2] / "bench"
# module: (its bench twin, as bench/ imports it; its test copy; the paths the introspection tests go through)
COPIES = {
    lockbox: ("twins.lockbox_twin", LOCKBOX_TWIN, LOCKBOX_FUNCTIONS),
    linker: ("twins.linker_twin", LINKER_TWIN, LINKER_FUNCTIONS),
}


def functions_of(module):
    """The paths (for `resolve`) of the functions the module defines: its own, its classes' and their
    properties' accessors."""
    paths = []
    for name, value in vars(module).items():
        if getattr(value, "__module__", None) != module.__name__:
            continue  # imported
        if inspect.isroutine(value):
            paths.append(name)
        elif isinstance(value, type):
            for attr, member in vars(value).items():
                if isinstance(member, property):
                    paths += [f"{name}.{attr}.{a}" for a in ("fget", "fset", "fdel") if getattr(member, a)]
                elif isinstance(member, (staticmethod, classmethod)):
                    paths.append(f"{name}.{attr}.__func__")
                elif inspect.isroutine(member):
                    paths.append(f"{name}.{attr}")
    return paths


def described(function):
    """Everything of a signature, the annotations as the text they are stored as, and the defaults by repr (so
    that False and 0 differ)."""

    def shown(value):
        return "(none)" if value is inspect.Parameter.empty else repr(value)

    signature = inspect.signature(function)
    parameters = [
        (p.name, p.kind.description, shown(p.default), shown(p.annotation)) for p in signature.parameters.values()
    ]
    return parameters, shown(signature.return_annotation)


def written_by_us(module, path):
    """Not one of the methods dataclass writes: those follow the fields, which their bench twins show."""
    owner = vars(module).get(path.partition(".")[0])
    return not (isinstance(owner, type) and dataclasses.is_dataclass(owner))


CASES = [(module, path) for module in COPIES for path in functions_of(module)]
IDS = [f"{module.__name__.rpartition('.')[2]}:{path}" for module, path in CASES]
COPIED = [(case, id) for case, id in zip(CASES, IDS) if written_by_us(*case)]


@pytest.fixture(scope="module")
def bench_twins():
    """The twins imported as bench/run.py imports them: from its own directory on the path."""
    if not BENCH.is_dir():
        pytest.skip("no bench/ beside the tests (a source distribution leaves it out)")
    with pytest.MonkeyPatch.context() as patch:
        patch.syspath_prepend(str(BENCH))
        yield {module: importlib.import_module(COPIES[module][0]) for module in COPIES}


def copy_of(namespace, path, where):
    try:
        return resolve(namespace, path)
    except (KeyError, AttributeError):
        pytest.fail(f"{path} has no copy in {where}")


@pytest.mark.parametrize(("module", "path"), CASES, ids=IDS)
def test_bench_twin_has_our_signature(bench_twins, module, path):
    twin = copy_of(bench_twins[module], path, COPIES[module][0])
    assert described(twin) == described(resolve(module, path))


@pytest.mark.parametrize(("module", "path"), [case for case, _ in COPIED], ids=[id for _, id in COPIED])
def test_test_copy_has_our_signature(module, path):
    copy = copy_of(make_twin(module, COPIES[module][1]), path, "core_support.py")
    assert described(copy) == described(resolve(module, path))


@pytest.mark.parametrize("module", COPIES, ids=lambda module: module.__name__)
def test_bench_twin_holds_no_method_we_lack(bench_twins, module):
    # A twin's module-level helpers are steps that ours takes in C++; its classes must be ours exactly.
    ours = [p for p in functions_of(module) if "." in p]
    assert [p for p in functions_of(bench_twins[module]) if "." in p] == ours


@pytest.mark.parametrize("module", COPIES, ids=lambda module: module.__name__)
def test_test_copies_hold_what_we_write(module):
    # The test copies, and the list the introspection tests go through: what we write ourselves, no more.
    written = [p for p in functions_of(module) if written_by_us(module, p)]
    copies = make_twin(module, COPIES[module][1])
    assert [p for p in functions_of(copies) if written_by_us(module, p)] == COPIES[module][2] == written
