"""A thread the interpreter ends at exit while it runs one of our functions ends as it would in Python code:
the process exits normally. (Where threads end by unwinding their stack, an unwinding that no C++ frame of
ours lets through terminates the process instead.)"""

import os
import subprocess
import sys
import textwrap

import pytest

# The worker of an abandoned keyring call wakes up while the interpreter tears the modules down.
WAKES_AT_EXIT = """
import threading, time
import tarvik.auth.storage.lockbox as lockbox

released = threading.Event()

class ReleaseAtExit:
    def __del__(self):
        released.set()
        time.sleep(0.5)  # the woken worker meets the exiting interpreter meanwhile

lockbox._KEYRING_TIMEOUT = 0.05
print(lockbox._keyring_call(released.wait)[1], flush=True)
keep = ReleaseAtExit()
"""


# AddressSanitizer's runtime loses track of a thread's stack when the thread is ended by unwinding it, and stops
# the process with a CHECK failure of its own.
@pytest.mark.skipif(bool(os.environ.get("TARVIK_SANITIZED")), reason="not followable under AddressSanitizer")
def test_abandoned_worker_waking_at_exit_lets_the_process_exit():
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(WAKES_AT_EXIT)], capture_output=True, text=True, timeout=120
    )
    assert (done.returncode, done.stdout) == (0, "timeout\n"), done.stderr
