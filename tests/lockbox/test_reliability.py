"""No credential is ever lost: concurrent readers and failing writes, in separate processes."""

import json
import subprocess
import sys
import textwrap

import pytest
from lockbox_support import leftovers

from tarvik.auth.storage import lockbox

RUN_SECONDS = 2.0
MAX_ROUNDS = 20_000
# Big enough that writing the file takes a while, so that a reader has a chance to meet a write under way.
PAD_SIZE = 200_000

WRITER = """
import sys, time
from tarvik.auth.storage.lockbox import CredentialStore
store = CredentialStore(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
deadline = time.monotonic() + float(sys.argv[2])
rounds = 0
while rounds < int(sys.argv[3]) and time.monotonic() < deadline:
    rounds += 1
    store._save({"round": rounds, "pad": "x" * int(sys.argv[4])})
print(rounds)
"""

# A reader that loads in a tight loop, or with a pause between loads. On Windows the reader's open handle keeps
# the writer from replacing the file, and a writer gives up after a second of waiting: there the reader pauses as
# real ones do. Under Wine, whose file calls are slow, a tight loop holds the file nearly all the time.
READER_PAUSE = 0.01 if sys.platform == "win32" else 0.0

READER = """
import json, sys, time
from tarvik.auth.storage.lockbox import CredentialStore
store = CredentialStore(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
deadline = time.monotonic() + float(sys.argv[2])
pause = float(sys.argv[4])
loads, rounds_seen, missing = 0, set(), 0
while loads < int(sys.argv[3]) and time.monotonic() < deadline:
    if loads and pause:
        time.sleep(pause)
    loads += 1
    record = store.load()
    if record is None or not store._path.exists():
        missing += 1
    else:
        rounds_seen.add(record["round"])
print(json.dumps({"loads": loads, "missing": missing, "rounds_seen": len(rounds_seen)}))
"""


def start(script, *args):
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


# Both loops start their clocks together, once both processes are ready: a start that took longer than the
# other's whole run (a loaded machine, Wine) would leave nothing to overlap.
def go(*procs):
    for proc in procs:
        assert proc.stdout.readline() == "ready\n"
    for proc in procs:
        proc.stdin.write("go\n")
        proc.stdin.flush()


def finish(proc):
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (0, "")
    return json.loads(out)


def test_reader_never_meets_a_partial_record(tmp_path):
    store = lockbox.CredentialStore(tmp_path)
    store._save({"round": 0, "pad": "x" * PAD_SIZE})
    writer = start(WRITER, tmp_path, RUN_SECONDS, MAX_ROUNDS, PAD_SIZE)
    reader = start(READER, tmp_path, RUN_SECONDS, MAX_ROUNDS, READER_PAUSE)
    go(writer, reader)
    written, read = finish(writer), finish(reader)
    assert read["missing"] == 0
    # The two loops did overlap: the reader saw the record change.
    assert written > 1 and read["rounds_seen"] > 1
    assert store.load() == {"round": written, "pad": "x" * PAD_SIZE}
    assert leftovers(tmp_path) == []


SIZE_LIMITED_SAVE = """
import errno, resource, signal, sys
from tarvik.auth.storage.lockbox import CredentialStore
store = CredentialStore(sys.argv[1])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # so that the write fails with EFBIG instead of killing us
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.RLIM_INFINITY))
try:
    store._save({"too": "big" * 100_000})
except OSError as e:
    print(errno.errorcode[e.errno])
"""


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX resource limits")
def test_save_failing_part_way_keeps_the_previous_record(tmp_path):
    store = lockbox.CredentialStore(tmp_path)
    previous = {"session_id": "s1", "tokens": {"billing": {"jwt": "j", "expires_at": "x", "saved_at": 1}}}
    store._save(previous)
    old = store._path.read_bytes()
    done = subprocess.run(
        [sys.executable, "-c", SIZE_LIMITED_SAVE, str(tmp_path), "4096"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "EFBIG\n", "")
    assert store._path.read_bytes() == old
    assert store.load() == previous
    assert leftovers(tmp_path) == []
