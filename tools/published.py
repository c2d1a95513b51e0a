"""What tools/check-published checks on the publishing route, and what it reads from our configuration.

Usage:
  published.py test-requires            cibuildwheel's test-requires, one a line
  published.py test-command PROJECT     cibuildwheel's test-command, {project} and {package} made PROJECT
"""

import sys
from pathlib import Path

try:
    import tomllib
except ImportError:  # 3.10: the build back-end brings tomli
    import tomli as tomllib

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"


def cibuildwheel_config():
    return tomllib.loads(PYPROJECT.read_text(encoding="utf-8"))["tool"]["cibuildwheel"]


def test_requires():
    print(*cibuildwheel_config()["test-requires"], sep="\n")
    return 0


def test_command(project):
    print(cibuildwheel_config()["test-command"].replace("{project}", project).replace("{package}", project))
    return 0


COMMANDS = {
    "test-requires": test_requires,
    "test-command": test_command,
}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        sys.exit(__doc__)
    sys.exit(COMMANDS[sys.argv[1]](*sys.argv[2:]))
