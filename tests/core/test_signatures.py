"""Each function of ours is declared once, by its FunctionDef; every copy made of it by hand is checked here
against the module's own function, and a failure names the copy that differs: the stub (what a user's type
checker and editor read), the Python twin in bench/twins/ (which the benchmarks measure ours against, and which
carries the docstrings too), the test copy in core_support.py and its lists of paths. The functions are found
in the modules themselves, so that one added without its copies fails here as well as a copy that drifts, and
one a stub declares that the module lacks (a class-member entry forgotten) fails once, with every other test
skipped (see the root conftest)."""

import importlib
import inspect
from pathlib import Path

import pytest
from core_support import LINKER_FUNCTIONS, LINKER_TWIN, LOCKBOX_FUNCTIONS, LOCKBOX_TWIN, UNDOCUMENTED, make_twin
from core_support import resolve
from declarations import STUB_ONLY, STUB_SPELLINGS, Stub, as_stubbed, described, fields_of, functions_of
from declarations import written_by_us

from tarvik.auth.storage import lockbox
from tarvik.skills.link import linker

REPOSITORY = Path(__file__).resolve().parents[2]
BENCH = REPOSITORY / "bench"
# module: (its stub in the sources, its bench twin as bench/ imports it, its test copy's name, the test copy and
# the paths the introspection tests go through)
COPIES = {
    lockbox: ("src/lockbox/lockbox.pyi", "twins.lockbox_twin", "LOCKBOX_TWIN", LOCKBOX_TWIN, LOCKBOX_FUNCTIONS),
    linker: ("src/linker/linker.pyi", "twins.linker_twin", "LINKER_TWIN", LINKER_TWIN, LINKER_FUNCTIONS),
}
CASES = [(module, path) for module in COPIES for path in functions_of(module)]
IDS = [f"{module.__name__.rpartition('.')[2]}:{path}" for module, path in CASES]


@pytest.fixture(scope="module")
def bench_twins():
    """The twins imported as bench/run.py imports them: from its own directory on the path; None without
    bench/ beside the tests (a source distribution leaves it out)."""
    if not BENCH.is_dir():
        yield dict.fromkeys(COPIES)
        return
    with pytest.MonkeyPatch.context() as patch:
        patch.syspath_prepend(str(BENCH))
        yield {module: importlib.import_module(COPIES[module][1]) for module in COPIES}


def differences(ours, theirs):
    """How a copy's description differs from ours, parameter by parameter, in words."""
    if theirs == ours:
        return []
    (ours_params, ours_return), (their_params, their_return) = ours, theirs
    found = []
    if [p[0] for p in their_params] != [p[0] for p in ours_params]:
        found.append(f"parameters {[p[0] for p in their_params]}, ours {[p[0] for p in ours_params]}")
    else:
        for mine, other in zip(ours_params, their_params):
            for what, a, b in zip(("kind", "default", "annotation"), mine[1:], other[1:]):
                if a != b:
                    found.append(f"parameter {mine[0]}: {what} {b}, ours {a}")
    if their_return != ours_return:
        found.append(f"return annotation {their_return}, ours {ours_return}")
    return found


def copies_of(module, path, twin):
    """(where, the copy's description or None when it has none) for each copy made of the function at path."""
    stub_source, twin_name, copy_name, test_copy, _ = COPIES[module]
    copies = []
    if written_by_us(module, path):  # dataclass writes the rest, from the fields (see test_stub_declares_fields)
        copies.append((stub_source, Stub(module).functions.get(path)))
        copies.append((f"core_support.py {copy_name}", described_or_none(make_twin(module, test_copy), path)))
    if twin is not None:
        copies.append((f"bench/{twin_name.replace('.', '/')}.py", described_or_none(twin, path)))
    return copies


def described_or_none(namespace, path):
    try:
        return described(resolve(namespace, path))
    except (KeyError, AttributeError):
        return None


@pytest.mark.parametrize(("module", "path"), CASES, ids=IDS)
def test_every_copy_has_our_signature(bench_twins, module, path):
    ours = described(resolve(module, path))
    found = []
    for where, theirs in copies_of(module, path, bench_twins[module]):
        expected = as_stubbed(path, ours) if where.endswith(".pyi") else ours
        if theirs is None:
            found.append(f"{where}: no {path}")
        found += [f"{where}: {path}, {d}" for d in differences(expected, theirs or expected)]
    assert not found, "\n".join(found)


@pytest.mark.parametrize(("module", "path"), CASES, ids=IDS)
def test_bench_twin_has_our_docstring(bench_twins, module, path):
    if bench_twins[module] is None:
        pytest.skip("no bench/ beside the tests (a source distribution leaves it out)")
    twin, ours = resolve(bench_twins[module], path).__doc__, resolve(module, path).__doc__
    # From 3.13 the compiler strips a docstring's indentation, and ours keeps the text as written.
    cleaned = [inspect.cleandoc(doc) if doc is not None else None for doc in (twin, ours)]
    assert cleaned[0] == cleaned[1], f"bench/twins: {path}'s docstring differs"


@pytest.mark.parametrize("module", COPIES, ids=lambda module: module.__name__)
def test_copies_hold_our_functions_and_no_more(bench_twins, module):
    # A twin's module-level helpers are steps that ours takes in C++; its classes must be ours exactly.
    stub_source, twin_name, copy_name, test_copy, paths = COPIES[module]
    ours = functions_of(module)
    written = [p for p in ours if written_by_us(module, p)]
    copied = [p for p in functions_of(make_twin(module, test_copy)) if written_by_us(module, p)]
    held = {
        stub_source: (list(Stub(module).functions), written),
        f"core_support.py {copy_name}": (copied, written),
        f"core_support.py {copy_name.replace('TWIN', 'FUNCTIONS')}": (paths, written),
    }
    if bench_twins[module] is not None:
        held[f"bench/{twin_name.replace('.', '/')}.py"] = (
            [p for p in functions_of(bench_twins[module]) if "." in p], [p for p in ours if "." in p]
        )
    found = []
    for where, (theirs, expected) in held.items():
        ours_lacks, copy_lacks = [p for p in theirs if p not in expected], [p for p in expected if p not in theirs]
        if ours_lacks:
            found.append(f"{where} holds {ours_lacks}, which the module lacks (a class's members entry forgotten?)")
        if copy_lacks:
            found.append(f"{where} lacks {copy_lacks}")
        if not ours_lacks and not copy_lacks and theirs != expected:
            found.append(f"{where} holds them in another order: {theirs}, the module {expected}")
    assert not found, "\n".join(found)


def test_undocumented_lists_the_functions_without_docstring():
    without = {p for p in LOCKBOX_FUNCTIONS if resolve(lockbox, p).__doc__ is None}
    assert UNDOCUMENTED == without, "core_support.py UNDOCUMENTED differs"


@pytest.mark.parametrize("module", COPIES, ids=lambda module: module.__name__)
def test_stub_declares_fields(module):
    stub = Stub(module)
    for name, fields in stub.fields.items():
        assert fields == fields_of(vars(module)[name]), f"{COPIES[module][0]}: {name}'s fields differ"


@pytest.mark.parametrize("module", COPIES, ids=lambda module: module.__name__)
def test_installed_stub_is_the_sources(module):
    # make setup installs a stub again when it changes; a stub edited since shows here.
    source = REPOSITORY / COPIES[module][0]
    if not source.exists():
        pytest.skip("no sources beside the tests")
    assert Stub(module).path.read_text(encoding="utf-8") == source.read_text(encoding="utf-8"), (
        f"{source.relative_to(REPOSITORY)} changed since it was installed: make setup"
    )


def test_stub_spelling_rules_are_all_used():
    # A rule no stub needs any longer is dropped, so that the list stays the whole of what a stub may say
    # otherwise than the module.
    stub_text = "".join(Stub(module).path.read_text(encoding="utf-8") for module in COPIES)
    assert [s for s in STUB_SPELLINGS if s not in stub_text] == []
    assert [t for texts in STUB_ONLY.values() for t in texts.values() if t not in stub_text] == []
