import os
import sys
from pathlib import Path

import pytest
from hypothesis.configuration import set_hypothesis_home_dir
from platform_support import DirectoryLinks, Junctions

# The host's stand-ins (tarvik.config, tarvik.auth.storage.crypto) come from host/ when no .pth file put
# them on the path already, as in a wheel's test run (cibuildwheel's test step: the installed wheel, pytest
# started outside the tree). The interpreters that tests start inherit them through PYTHONPATH.
try:
    import tarvik.config  # noqa: F401
except ImportError:
    HOST = str(Path(__file__).resolve().parent.parent / "host")
    sys.path.append(HOST)
    os.environ["PYTHONPATH"] = os.pathsep.join([*filter(None, [os.environ.get("PYTHONPATH")]), HOST])


@pytest.fixture(scope="session", autouse=True)
def hypothesis_storage(tmp_path_factory):
    """Hypothesis keeps what it writes (its example database, its caches) in pytest's temporary directory,
    not in the directory the suite runs from, which may be an unpacked source tree."""
    set_hypothesis_home_dir(tmp_path_factory.mktemp("hypothesis"))


@pytest.fixture(scope="session")
def directory_links(tmp_path_factory):
    """Whether the platform makes a real directory link here (see DirectoryLinks)."""
    return DirectoryLinks(tmp_path_factory.mktemp("directory-links"))


@pytest.fixture
def real_directory_links(directory_links):
    """For a test that needs the platform to make real directory (and file) symbolic links: skips where it
    does not, with the platform's reason."""
    if not directory_links.made:
        pytest.skip(directory_links.why_not())
    return directory_links


@pytest.fixture(scope="session")
def junctions(tmp_path_factory):
    """Whether the file system makes a junction here (see Junctions); Windows only."""
    return Junctions(tmp_path_factory.mktemp("junctions"))


def pytest_collection_modifyitems(config, items):
    """A function that a stub declares and its module lacks (an entry of a class's members forgotten) fails the
    one test that names it; every other test would only fail or error for want of it, and is skipped."""
    from declarations import missing_members

    try:
        from tarvik.auth.storage import lockbox
        from tarvik.skills.link import linker
    except ImportError:
        return  # the tests that import them say so
    missing = [f"{module.__name__}: {path}" for module in (lockbox, linker) for path in missing_members(module)]
    if not missing:
        return
    skip = pytest.mark.skip(reason=f"the modules lack what their stubs declare: {', '.join(missing)}")
    for item in items:
        if getattr(item, "originalname", None) != "test_copies_hold_our_functions_and_no_more":
            item.add_marker(skip)
