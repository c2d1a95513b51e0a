"""What tools/check-published checks on the publishing route, and what it reads from our configuration.

Usage:
  published.py test-requires [PLATFORM] the dependency groups cibuildwheel's test step installs (test-groups),
                                        one requirement a line, each marker judged for PLATFORM (a value of
                                        sys.platform; default this machine's) and left out
  published.py floors                   the test groups ask for each package of the metadata (dependencies,
                                        extras) what the metadata asks
  published.py at-floors                each test requirement of this machine is installed at its floor: the
                                        release it names (38 for >=38: 38.0.4 is at the floor, 39 is not)
  published.py test-command PROJECT     cibuildwheel's test-command, {project} and {package} made PROJECT
  published.py sdist SDIST TRACKED      the source distribution holds exactly the tracked files (TRACKED: a
                                        file that lists them, one a line) of what builds and tests the modules
  published.py same-modules WHEEL WHEEL the two wheels hold the same extension modules, byte for byte
  published.py identifiers PLATFORM     cibuildwheel's --print-build-identifiers output (standard input) has
                                        CPython 3.10 to 3.15 for every architecture we configure for PLATFORM
"""

import re
import sys
import tarfile
import zipfile
from pathlib import Path

try:
    import tomllib
except ImportError:  # 3.10: the build back-end brings tomli, and pip carries a copy
    try:
        import tomli as tomllib
    except ImportError:
        from pip._vendor import tomli as tomllib
try:
    from packaging.requirements import Requirement
    from packaging.version import Version
except ImportError:  # an interpreter with nothing but pip
    from pip._vendor.packaging.requirements import Requirement
    from pip._vendor.packaging.version import Version

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"
# What builds and tests the modules: the top-level files and the directories the source distribution carries.
SHIPPED_FILES = {"pyproject.toml", "CMakeLists.txt", "README.md"}
SHIPPED_DIRECTORIES = ("src/", "cmake/", "host/", "tests/", "examples/")
GENERATED = {"PKG-INFO"}  # written by the build back-end
VERSIONS = [f"cp3{minor}" for minor in range(10, 16)]
# cibuildwheel's identifier for a platform and an architecture of its configuration (we build no musllinux).
IDENTIFIER_SUFFIXES = {
    "linux": lambda arch: f"manylinux_{arch}",
    "macos": lambda arch: f"macosx_{arch}",
    "windows": lambda arch: {"x86": "win32", "AMD64": "win_amd64", "ARM64": "win_arm64"}[arch],
}


def pyproject():
    return tomllib.loads(PYPROJECT.read_text(encoding="utf-8"))


def cibuildwheel_config():
    return pyproject()["tool"]["cibuildwheel"]


def test_requirements():
    groups = pyproject()["dependency-groups"]
    return [Requirement(r) for name in cibuildwheel_config()["test-groups"] for r in groups[name]]


def test_requires(platform=sys.platform):
    for requirement in test_requirements():
        if requirement.marker is None or requirement.marker.evaluate({"sys_platform": platform}):
            requirement.marker = None
            print(requirement)
    return 0


def floors():
    project = pyproject()["project"]
    metadata = [*project["dependencies"], *(r for extra in project["optional-dependencies"].values() for r in extra)]
    wanted = {Requirement(r).name.lower(): Requirement(r).specifier for r in metadata}
    differing = [
        f"{r.name}: the tests ask {r.specifier}, the metadata {wanted[r.name.lower()]}"
        for r in test_requirements()
        if r.name.lower() in wanted and r.specifier != wanted[r.name.lower()]
    ]
    print(*differing or ["the test groups and the metadata ask the same floors"], sep="\n")
    return "the tests and the metadata must agree on floors" if differing else 0


def test_command(project):
    print(cibuildwheel_config()["test-command"].replace("{project}", project).replace("{package}", project))
    return 0


def sdist(archive, tracked_list):
    tracked = Path(tracked_list).read_text(encoding="utf-8").splitlines()
    expected = {n for n in tracked if n in SHIPPED_FILES or n.startswith(SHIPPED_DIRECTORIES)} | GENERATED
    with tarfile.open(archive) as source:
        members = [m.name for m in source.getmembers() if m.isfile()]
    top = {name.partition("/")[0] for name in members}
    if len(top) != 1:
        return f"{archive}: one top directory expected, found {sorted(top)}"
    held = {name.partition("/")[2] for name in members}
    extra, missing = sorted(held - expected), sorted(expected - held)
    print(f"{Path(archive).name}: {len(held)} files")
    if extra:
        print("not ours to ship:", *extra, sep="\n  ")
    if missing:
        print("missing (tracked, and not named in pyproject.toml's sdist.include):", *missing, sep="\n  ")
    return "the source distribution must hold exactly what builds and tests the modules" if extra or missing else 0


def same_modules(first, second):
    def modules(wheel):
        with zipfile.ZipFile(wheel) as archive:
            return {n: archive.read(n) for n in archive.namelist() if re.search(r"\.(so|pyd)$", n)}

    one, other = modules(first), modules(second)
    if sorted(one) != sorted(other) or len(one) != 2:
        return f"the wheels hold different modules: {sorted(one)} and {sorted(other)}"
    differing = []
    for name in sorted(one):
        a, b = one[name], other[name]
        if a == b:
            print(f"{name}: {len(a)} bytes, identical")
        else:
            first = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
            differing.append(name)
            print(f"{name}: {len(a)} and {len(b)} bytes, differing from byte {first} on")
    return f"not reproducible: {', '.join(differing)}" if differing else 0


def identifiers(platform):
    found = set(sys.stdin.read().split())
    archs = cibuildwheel_config()[platform]["archs"]
    wanted = [f"{version}-{IDENTIFIER_SUFFIXES[platform](arch)}" for arch in archs for version in VERSIONS]
    missing = [identifier for identifier in wanted if identifier not in found]
    print(f"{platform} ({', '.join(archs)}): {len(found)} identifiers: {' '.join(sorted(found))}")
    return f"{platform}: cibuildwheel would not build {', '.join(missing)}" if missing else 0


def at_floors():
    from importlib.metadata import PackageNotFoundError, version

    wrong = []
    for requirement in test_requirements():
        if requirement.marker is not None and not requirement.marker.evaluate():
            continue
        floor = next((Version(s.version) for s in requirement.specifier if s.operator == ">="), None)
        try:
            found = Version(version(requirement.name))
        except PackageNotFoundError:
            wrong.append(f"{requirement}: not installed")
            continue
        at = floor is not None and found.release[: len(floor.release)] == floor.release
        print(f"{requirement}: {found}{'' if at else ' (not the floor)'}")
        if not at:
            wrong.append(f"{requirement}: {found} installed")
    return f"not at the floors: {'; '.join(wrong)}" if wrong else 0


COMMANDS = {
    "test-requires": test_requires,
    "floors": floors,
    "at-floors": at_floors,
    "test-command": test_command,
    "sdist": sdist,
    "same-modules": same_modules,
    "identifiers": identifiers,
}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        sys.exit(__doc__)
    sys.exit(COMMANDS[sys.argv[1]](*sys.argv[2:]))
