"""The README's first command: the demo walks through the store beside a real Secret Service, its hung keyring
included, and ends cleanly."""

import subprocess
import sys
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


@pytest.mark.skipif(not DEMO.exists(), reason="the demo is not where the tests are")
def test_the_demo_runs_beside_a_real_secret_service(secret_service, tmp_path):
    env = secret_service._daemons.child_env()
    env["TMPDIR"] = str(tmp_path)
    done = subprocess.run([sys.executable, str(DEMO)], env=env, capture_output=True, text=True, timeout=120)

    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    out = done.stdout
    assert "back-end: keyring.backends.SecretService" in out
    assert "- cache the deploy JWT: refused, nothing written (TimeoutError: " in out
    after_hang = out.split("(the keyring answers again: the login it holds is whole)", 1)[1]
    assert after_hang.splitlines()[1:3] == ["- load the record: keyring", "    {"]
    assert '"session_id": "sess-bob-1"' in after_hang.split("- cache the deploy JWT again", 1)[0]
