"""One process saves the credential record in a loop while another loads it, as two tool runs at once do (a login
while another command reads): prints how many saves failed and how many loads found nothing.

    python bench/two_processes.py [--seconds 3] [--runs 3]

On Windows a reader holds the file against being replaced while it reads; the store waits that out.
"""

import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

LOADER = """
import json, sys
from pathlib import Path
from tarvik.auth.storage.lockbox import CredentialStore

store, stop = CredentialStore(Path(sys.argv[1])), Path(sys.argv[2])
counts = {"loads": 0, "none": 0, "failed": 0}
print("ready", flush=True)
while not stop.exists():
    try:
        counts["none"] += store.load() is None
        counts["loads"] += 1
    except Exception:
        counts["failed"] += 1
print(json.dumps(counts), flush=True)
"""


def run(seconds):
    from tarvik.auth.storage.lockbox import CredentialStore

    with tempfile.TemporaryDirectory() as workdir:
        store = CredentialStore(Path(workdir) / "store")
        store._save({"n": 0})
        stop = Path(workdir) / "stop"
        loader = subprocess.Popen(
            [sys.executable, "-c", LOADER, str(store.base_dir), str(stop)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            loader.stdout.readline()
            saves = failed = 0
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                try:
                    store._save({"n": saves})
                    saves += 1
                except OSError:
                    failed += 1
            stop.touch()
            counts = json.loads(loader.communicate(timeout=60)[0])
        finally:
            loader.kill()
    return {"saves": saves + failed, "failed saves": failed, **counts}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    for _ in range(args.runs):
        print(json.dumps(run(args.seconds)), flush=True)


if __name__ == "__main__":
    main()
