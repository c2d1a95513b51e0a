"""The host tool's per-user configuration directory.

``TARVIK_CONFIG_DIR`` overrides it, so tests and demos never touch the real one.
"""

import os
from pathlib import Path

CONFIG_DIR = Path(
    os.environ.get("TARVIK_CONFIG_DIR") or Path.home() / ".config" / "tarvik"
).expanduser()
