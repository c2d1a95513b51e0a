import os
import stat
import subprocess
import sys

import pytest
from cryptography.exceptions import InvalidTag

from platform_support import shown_mode

import tarvik.auth.storage.crypto as crypto_module
from tarvik.auth.storage.crypto import Crypto

TEXTS = ["", "hunter2", "pässwörd ✓ 🔑", "x" * 10_000]


@pytest.fixture
def key_path(tmp_path):
    return tmp_path / "config" / "key"


@pytest.mark.parametrize("text", TEXTS)
def test_round_trip_across_objects(key_path, text):
    data = Crypto(key_path).encrypt(text)
    assert Crypto(key_path).decrypt(data) == text
    # A fresh nonce each time: equal plaintexts must not give equal ciphertexts.
    assert Crypto(key_path).encrypt(text) != data


def test_key_file_is_private_and_32_bytes(key_path):
    Crypto(key_path).encrypt("create the key")
    assert stat.S_IMODE(key_path.stat().st_mode) == shown_mode(0o600)
    assert len(key_path.read_bytes()) == 32


def test_processes_racing_to_create_the_key_agree_on_it(key_path):
    script = (
        "import sys; from pathlib import Path;"
        "from tarvik.auth.storage.crypto import Crypto;"
        "print(Crypto(Path(sys.argv[1])).encrypt(sys.argv[2]).hex())"
    )
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", script, str(key_path), f"secret {i}"],
            stdout=subprocess.PIPE,
            text=True,
        )
        for i in range(4)
    ]
    outputs = [p.communicate(timeout=60)[0] for p in procs]
    assert [p.returncode for p in procs] == [0] * 4
    crypto = Crypto(key_path)
    assert [crypto.decrypt(bytes.fromhex(out)) for out in outputs] == [
        f"secret {i}" for i in range(4)
    ]


def _flip(i):
    def flip(data):
        ba = bytearray(data)
        ba[i] ^= 0x01
        return bytes(ba)

    return flip


@pytest.mark.parametrize(
    "tamper",
    [
        pytest.param(_flip(0), id="nonce"),
        pytest.param(_flip(14), id="ciphertext"),
        pytest.param(_flip(-1), id="tag"),
        pytest.param(lambda d: d[:-1], id="truncated"),
        pytest.param(lambda d: d[:27], id="shorter-than-nonce-and-tag"),
        pytest.param(lambda d: b"", id="empty"),
    ],
)
def test_altered_data_is_rejected(key_path, tamper):
    crypto = Crypto(key_path)
    data = crypto.encrypt("top secret")
    with pytest.raises(InvalidTag):
        crypto.decrypt(tamper(data))


def test_replaced_key_file_is_rejected(key_path):
    data = Crypto(key_path).encrypt("top secret")
    key_path.write_bytes(os.urandom(32))
    with pytest.raises(InvalidTag):
        Crypto(key_path).decrypt(data)


class WatchedOs:
    """The stand-in's `os` with its syncs and its placing of the key listed in order, each with the names the
    key's directory held at that moment; `failing` names a call that raises."""

    def __init__(self, directory, failing=None):
        self.directory, self.failing, self.seen, self.dirs = directory, failing, [], set()

    def __getattr__(self, name):
        real = getattr(os, name)
        if name not in ("open", "write", "fsync", "link", "rename", "close"):
            return real

        def watched(*args):
            if name == "fsync":
                what = "directory" if args[0] in self.dirs else "file"
                self.seen.append((f"fsync {what}", sorted(p.name for p in self.directory.iterdir())))
                if name == self.failing:
                    raise OSError(5, "fsync failed")
            elif name in ("link", "rename"):
                self.seen.append(("place", sorted(p.name for p in self.directory.iterdir())))
            result = real(*args)
            if name == "open" and os.path.isdir(args[0]):
                self.dirs.add(result)
            elif name == "close":
                self.dirs.discard(args[0])
            return result

        return watched


def test_the_key_is_on_disk_before_its_name(key_path, monkeypatch):
    key_path.parent.mkdir()
    watched = WatchedOs(key_path.parent)
    monkeypatch.setattr(crypto_module, "os", watched)
    Crypto(key_path).encrypt("create the key")
    steps = [step for step, _ in watched.seen]
    # Synced under a name of its own, put in place whole, then the name made durable (POSIX), the spare gone.
    expected = ["fsync file", "place"] + ([] if sys.platform == "win32" else ["fsync directory"])
    assert steps == expected
    # Until it is placed, the key stands only under a hidden temporary name.
    (placed_beside,) = watched.seen[1][1]
    assert placed_beside.startswith(f".{key_path.name}.") and placed_beside.endswith(".tmp")
    assert [p.name for p in key_path.parent.iterdir()] == [key_path.name]
    assert len(key_path.read_bytes()) == 32


def test_a_key_that_could_not_be_synced_is_not_put_in_place(key_path, monkeypatch):
    key_path.parent.mkdir()
    monkeypatch.setattr(crypto_module, "os", WatchedOs(key_path.parent, failing="fsync"))
    with pytest.raises(OSError):
        Crypto(key_path).encrypt("create the key")
    assert list(key_path.parent.iterdir()) == []
    monkeypatch.undo()
    assert Crypto(key_path).decrypt(Crypto(key_path).encrypt("later")) == "later"
