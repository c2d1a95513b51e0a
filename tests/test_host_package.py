"""A host whose own `tarvik` package is a regular package (with `__init__.py` files), run from its source tree,
as the README's "How a host uses them" lays it out: our modules join it through `pkgutil.extend_path`. The
host's tree is built here and the child interpreter is given its path alone, with the directories that hold our
modules, so the test depends on nothing else's set-up."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tarvik.auth.storage.lockbox as lockbox
import tarvik.skills.link.linker as linker

EXTEND_PATH = """\
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
"""

HOST_FILES = {
    "tarvik/config.py": """\
        from pathlib import Path

        CONFIG_DIR = Path(__file__).resolve().parents[2] / "config"
        """,
    "tarvik/auth/storage/crypto.py": """\
        class Crypto:
            def __init__(self, key_path):
                self.key_path = key_path
        """,
    # The host's command: `python -m tarvik.cli` from the source tree puts the tree first on the path.
    "tarvik/cli.py": """\
        import json
        import sys
        from pathlib import Path

        import tarvik.auth.storage.crypto
        import tarvik.config
        from tarvik.auth.storage.lockbox import CredentialStore
        from tarvik.skills.link.linker import SkillsLinker

        work = Path(sys.argv[1]).resolve()
        lockbox = sys.modules["tarvik.auth.storage.lockbox"]
        print(json.dumps({
            "hosts_crypto": lockbox.Crypto is tarvik.auth.storage.crypto.Crypto,
            "hosts_config_dir": CredentialStore().base_dir == tarvik.config.CONFIG_DIR == work / "config",
            "linker": SkillsLinker().is_link_valid(work / "tools" / "pdf-tools", work / "store" / "pdf-tools"),
        }))
        """,
}

PACKAGES = ["tarvik", "tarvik/auth", "tarvik/auth/storage", "tarvik/skills", "tarvik/skills/link"]


def portion_root(module, dotted):
    """The directory on the path that holds `module`'s part of the `tarvik` package."""
    return str(Path(module.__file__).resolve().parents[dotted.count(".")])


@pytest.mark.parametrize("extended", [True, False], ids=["extend_path", "plain-init"])
def test_a_host_package_from_its_source_tree_imports_both_modules(tmp_path, extended):
    source = tmp_path / "src"
    for package in PACKAGES:
        (source / package).mkdir(parents=True, exist_ok=True)
        (source / package / "__init__.py").write_text(EXTEND_PATH if extended else "")
    for name, text in HOST_FILES.items():
        (source / name).write_text(textwrap.dedent(text))
    ours = dict.fromkeys([portion_root(lockbox, lockbox.__name__), portion_root(linker, linker.__name__)])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(ours)}

    done = subprocess.run([sys.executable, "-m", "tarvik.cli", str(tmp_path)], cwd=source, env=env,
                          capture_output=True, text=True, timeout=60)

    if extended:
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout) == {"hosts_crypto": True, "hosts_config_dir": True, "linker": False}
    else:
        # What a host meets without the lines: its regular package hides ours.
        assert done.returncode != 0
        assert "ModuleNotFoundError: No module named 'tarvik.auth.storage.lockbox'" in done.stderr
