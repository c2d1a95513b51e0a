import sys
from pathlib import Path

# The host's stand-ins (tarvik.config, tarvik.auth.storage.crypto) come from host/ when no .pth file put
# them on the path already, as in a wheel's test run.
try:
    import tarvik.config  # noqa: F401
except ImportError:
    sys.path.append(str(Path(__file__).resolve().parent.parent / "host"))
