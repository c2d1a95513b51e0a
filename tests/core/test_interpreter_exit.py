"""A thread the interpreter ends at exit while it runs one of our functions ends as it would in Python code:
the process exits normally. (Where threads end by unwinding their stack, an unwinding that a C++ frame of ours
catches and rethrows, or does not let through, terminates the process instead, and one that releases or
restores the interpreter's objects on its way out meets an interpreter that the thread no longer holds.)"""

import os
import subprocess
import sys
import textwrap

import pytest

# Something that the interpreter's teardown releases: a daemon thread blocked on it wakes while the interpreter
# tears the modules down, and is ended. What such a thread calls gets globals of its own: a frame of it would
# keep this script's globals, and with them the object whose teardown releases the thread, alive.
RELEASED_AT_EXIT = """
import os, sys, threading, time, types
from pathlib import Path
import tarvik.auth.storage.lockbox as lockbox

released = threading.Event()
entered = threading.Event()

class ReleaseAtExit:
    def __del__(self):
        released.set()
        time.sleep(0.5)  # the woken thread meets the exiting interpreter meanwhile

keep = ReleaseAtExit()

stand_ins = {"released": released, "entered": entered}
exec(
    "def block(*args):\\n    entered.set()\\n    released.wait()\\n"
    "def fail(*args):\\n    raise OSError('keyring locked')\\n",
    stand_ins,
)
block, fail = stand_ins["block"], stand_ins["fail"]
"""

# The worker of an abandoned keyring call.
ABANDONED_KEYRING_CALL = """
lockbox._KEYRING_TIMEOUT = 0.05
print(lockbox._keyring_call(released.wait)[1], flush=True)
"""

# A daemon thread writing the credential file, between writing the bytes and closing the file: the write's
# clean-up on failure must not run, and its temporary objects stay where they are (the test's own directory,
# sys.argv[1]).
ENDED_WHILE_SAVING = """
lockbox.os = types.SimpleNamespace(**{**vars(os), "fsync": block})
store = lockbox.CredentialStore(Path(sys.argv[1]))
threading.Thread(target=store._save, args=({"session_id": "s"},), daemon=True).start()
entered.wait()
print("ended", flush=True)
"""

# A daemon thread logging a keyring failure, that failure the exception being handled meanwhile: the exception
# handled before it is not restored.
ENDED_WHILE_HANDLING = """
lockbox.keyring = types.SimpleNamespace(get_password=fail, errors=lockbox.keyring.errors)
lockbox._logger = types.SimpleNamespace(debug=block)
store = lockbox.CredentialStore(Path(sys.argv[1]))
store._use_keyring = True
threading.Thread(target=store.load, daemon=True).start()
entered.wait()
print("ended", flush=True)
"""


# AddressSanitizer's runtime loses track of a thread's stack when the thread is ended by unwinding it, and stops
# the process with a CHECK failure of its own.
@pytest.mark.skipif(bool(os.environ.get("TARVIK_SANITIZED")), reason="not followable under AddressSanitizer")
@pytest.mark.parametrize(
    "program, printed",
    [
        (ABANDONED_KEYRING_CALL, "timeout\n"),
        (ENDED_WHILE_SAVING, "ended\n"),
        (ENDED_WHILE_HANDLING, "ended\n"),
    ],
    ids=["abandoned keyring call", "saving", "handling a keyring failure"],
)
def test_thread_ended_at_exit_lets_the_process_exit(program, printed, tmp_path):
    source = textwrap.dedent(RELEASED_AT_EXIT) + textwrap.dedent(program)
    done = subprocess.run([sys.executable, "-c", source, str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, printed), done.stderr
